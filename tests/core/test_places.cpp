/*
 * Table-driven checks on turning free-text places into French department codes, then into regions,
 * and on using those regions to tell whether an offer lies outside the places a user wants. An
 * empty optional means "not located" throughout, and the filter then lets the offer through rather
 * than reject it. The last table covers offer_department, which reads more ways of writing a place
 * than department does.
 */
#include "veltora/places.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

namespace veltora::places {
namespace {

using std::nullopt;

// Counts the codes twice, once as listed and once as a set. A department put in two regions would
// raise the total above the set's size, so both being 101 shows there is no duplicate.
TEST(PlacesTables, EveryDepartmentBelongsToExactlyOneRegion) {
  std::set<std::string_view> codes;
  std::size_t total = 0;
  for (const auto& r : REGIONS) {
    for (auto code : r.codes) {
      codes.insert(code);
      ++total;
      EXPECT_EQ(region_of(code), r.name) << code;
    }
  }
  EXPECT_EQ(REGIONS.size(), 18u);
  EXPECT_EQ(total, 101u);
  EXPECT_EQ(codes.size(), 101u);
  // Corsica is listed as 2A and 2B, so "20" belongs to no region.
  EXPECT_EQ(region_of("20"), nullopt);
  EXPECT_EQ(region_of("975"), nullopt);
  // An ASSERT, because the lines below index up to 16. The keys are folded names with hyphens
  // turned into spaces, while the apostrophe stays.
  ASSERT_EQ(REGION_BY_NAME.size(), 18u);
  EXPECT_EQ(REGION_BY_NAME[0].first, "ile de france");
  EXPECT_EQ(REGION_BY_NAME[12].first, "provence alpes cote d'azur");
  EXPECT_EQ(REGION_BY_NAME[16].first, "la reunion");
  EXPECT_EQ(CITIES.size(), 48u);
}

// Accents and case go, and each run of white space, tabs and no-break spaces included, becomes one
// space, with none left at the ends. Hyphens are kept.
TEST(PlacesFold, DecomposesLowersAndSqueezes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Île-de-France ", "ile-de-france"},
      {"Provence-Alpes-Côte d'Azur", "provence-alpes-cote d'azur"},
      {"SAINT\t\tÉTIENNE\n", "saint etienne"},
      {"Orléans\u00a0 Centre", "orleans centre"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
  EXPECT_EQ(fold(std::optional<std::string>()), "");
}

// A code counts at the end, after a dash or in brackets, or when it stands alone; "2a" comes back
// as "2A". A leading postcode gives its first two digits, so 75015 yields 75, but 20000 and 97400
// yield nothing because 20 and 97 are no departments. City names must match in full, hyphens
// included: "Aix en Provence" isn't found, nor is "Paris 15e".
TEST(PlacesDepartment, CodesPostcodesAndCities) {
  struct Case {
    const char* place;
    std::optional<std::string> department;
  } cases[] = {
      {"Bordeaux - 33", "33"},
      {"Bordeaux-33", "33"},
      {"Lyon (69)", "69"},
      {"Lyon 3e (69)", "69"},
      {"33", "33"},
      {"Ajaccio (2a)", "2A"},
      {"Bastia (2B) ", "2B"},
      {"Saint-Denis (974)", "974"},
      {"Mamoudzou (976)", "976"},
      {"Saint-Pierre (975)", nullopt},
      {"75015 Paris", "75"},
      {"Toulouse (31) - 31000", "31"},
      {"Nice (06)", "06"},
      {"Paris", "75"},
      {"Paris, Île-de-France", "75"},
      {"Aix-en-Provence", "13"},
      {"Aix en Provence", nullopt},
      {"Paris 15e", nullopt},
      {"Paris 75", nullopt},
      {"13 - Marseille", nullopt},
      {"20000 Ajaccio", nullopt},
      {"97400 Saint-Denis", nullopt},
      {"Saint-Denis", "93"},
      {"  ORLÉANS ", "45"},
      {"La Défense (Puteaux)", "92"},
      {"", nullopt},
      {"   ", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(department(c.place), c.department) << c.place;
}

// A department decides first; failing that, a region's name is looked for inside the text, as in
// "Région Auvergne-Rhône-Alpes". Hauts-de-Seine names a department, not a region, and has no code,
// so it gives nothing. The typographic apostrophe doesn't match the straight one of the table.
TEST(PlacesRegion, ByDepartmentThenByName) {
  struct Case {
    const char* place;
    std::optional<std::string> region;
  } cases[] = {
      {"Bordeaux - 33", "Nouvelle-Aquitaine"},
      {"Ajaccio (2A)", "Corse"},
      {"Saint-Denis (974)", "La Réunion"},
      {"Île-de-France", "Île-de-France"},
      {"Corse-du-Sud", "Corse"},
      {"Grande-Bretagne", "Bretagne"},
      {"Hauts-de-Seine", nullopt},
      {"Provence-Alpes-Côte d'Azur", "Provence-Alpes-Côte d'Azur"},
      {"Provence-Alpes-Côte d\u2019Azur", nullopt},
      {"Région Auvergne-Rhône-Alpes", "Auvergne-Rhône-Alpes"},
      {"Centre-Val de Loire", "Centre-Val de Loire"},
      // An unknown postcode gives no department, but the region's name still counts.
      {"20000 Corse", "Corse"},
  };
  for (const auto& c : cases) EXPECT_EQ(region(c.place), c.region) << c.place;
}

Json prefs(Json places, std::optional<std::string> remote = nullopt) {
  Json p = Json::object();
  // A null leaves the key out, so that missing places and an empty array can be tested apart.
  if (!places.is_null()) p["places"] = std::move(places);
  if (remote) p["remote"] = *remote;
  return p;
}

// One place that can't be located switches the whole filter off, since an offer there could not be
// recognised. Paris and Versailles fall in the same region and give a single entry. Remote "full"
// also switches it off, "hybrid" doesn't.
TEST(PlacesAllowedRegions, FilterOnlyWhenEveryPlaceIsLocated) {
  using Set = std::set<std::string>;
  EXPECT_EQ(allowed_regions(prefs({"Paris (75)", "Lyon (69)"})), (Set{"Île-de-France", "Auvergne-Rhône-Alpes"}));
  EXPECT_EQ(allowed_regions(prefs({"Paris (75)", "Versailles"})), (Set{"Île-de-France"}));
  EXPECT_EQ(allowed_regions(prefs({"Paris (75)", "Quelque part"})), nullopt);
  EXPECT_EQ(allowed_regions(prefs({"Paris (75)", "France entière"})), nullopt);
  EXPECT_EQ(allowed_regions(prefs(Json::array())), nullopt);
  EXPECT_EQ(allowed_regions(prefs(Json())), nullopt);
  EXPECT_EQ(allowed_regions(prefs({"Paris (75)"}, "full")), nullopt);
  EXPECT_EQ(allowed_regions(prefs({"Paris (75)"}, "hybrid")), (Set{"Île-de-France"}));
  EXPECT_EQ(allowed_regions(Json::object()), nullopt);
}

// The reason quotes the location trimmed, its region, and the wanted places joined by commas.
// Remote work named in either the title or the location lifts the filter, whatever the case or
// accents, but the hyphenated "télé-travail" isn't recognised. A location that is missing, empty
// or not located gives no reason.
TEST(PlacesOutside, ReasonOnlyForALocatedOfferInAnotherRegion) {
  const Json paris = prefs({"Paris (75)"});
  struct Case {
    std::optional<std::string> location, title;
    std::optional<std::string> reason;
  } cases[] = {
      {"Bordeaux - 33", "Comptable",
       "Lieu : Bordeaux - 33 (Nouvelle-Aquitaine), hors de tes zones de recherche (Paris (75))"},
      {"  Lille (59) ", nullopt, "Lieu : Lille (59) (Hauts-de-France), hors de tes zones de recherche (Paris (75))"},
      {"Bordeaux - 33", "Comptable en télétravail", nullopt},
      {"Bordeaux - 33", "Comptable TELETRAVAIL", nullopt},
      {"Bordeaux (Remote)", "Comptable", nullopt},
      {"Bordeaux - 33", "Poste à distance", nullopt},
      {"Bordeaux - 33", "Technicien terrain 100 % du temps", nullopt},
      {"Bordeaux - 33", "Comptable télé-travail",
       "Lieu : Bordeaux - 33 (Nouvelle-Aquitaine), hors de tes zones de "
       "recherche (Paris (75))"},
      {"Versailles", "Comptable", nullopt},
      {"Paris 15e", "Comptable", nullopt},
      {nullopt, "Comptable", nullopt},
      {"", "Comptable", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(outside(c.location, c.title, paris), c.reason) << c.location.value_or("-");

  // One wanted place in the offer's region is enough, here Bordeaux beside Paris.
  EXPECT_EQ(outside("Bordeaux - 33", "Comptable", prefs({"Paris (75)", "Bordeaux"})), nullopt);
  EXPECT_EQ(outside("Bordeaux - 33", "Comptable", prefs({"Paris (75)"}, "full")), nullopt);
  EXPECT_EQ(outside("Lyon (69)", "Comptable", prefs({"Paris (75)", "Rennes (35)"})),
            "Lieu : Lyon (69) (Auvergne-Rhône-Alpes), hors de tes zones de recherche (Paris (75), Rennes (35))");
}

}  // namespace
}  // namespace veltora::places

namespace veltora::places {
namespace {

// The places of offers as the services and alert mails write them.
TEST(PlacesOfferDepartment, LocatesEachSourcesWriting) {
  // Unlike department, this accepts a leading code ("17 - ..."), a department's name ("Lille,
  // Nord" is 59), a postcode in brackets (69003 is 69) and the typographic apostrophe. A region
  // alone can't settle on one department and gives nothing. Names match as whole words, so
  // "Nordheim" isn't Nord.
  struct Case {
    std::string place;
    std::optional<std::string> department;
  } cases[] = {
      {"8ème Arrondissement, Paris", "75"},
      {"75 - Paris 8e Arrondissement", "75"},
      {"Paris, Île-de-France, France", "75"},
      {"Lille, Nord", "59"},
      {"Massy, Palaiseau", "91"},
      {"Puy-de-Dôme, Auvergne-Rhône-Alpes", "63"},
      {"17 - Saint-Pierre-d'Oléron", "17"},
      {"35 - Rennes", "35"},
      {"974 - Saint-Pierre", "974"},
      {"2A - Ajaccio", "2A"},
      {"Val-d\u2019Oise, Île-de-France", "95"},
      {"Lyon 3e (69003)", "69"},
      {"Nantes (44)", "44"},
      {"", nullopt},
      {"France", nullopt},
      {"Île-de-France", nullopt},
      {"Télétravail", nullopt},
      {"Lyon (télétravail)", nullopt},
      {"Saint-Malo", nullopt},
      {"98 - Nouméa", nullopt},
      {"Nordheim", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(offer_department(c.place), c.department) << c.place;
}

}  // namespace
}  // namespace veltora::places

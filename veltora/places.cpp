/*
 * Turns free place texts into department codes and regions, and builds the reason to discard an
 * offer whose region the chosen places do not cover. A text goes first through department(), which
 * reads a code, a postcode or a known city, then through a search for a region's name. outside()
 * compares that result with the set from allowed_regions(), and a text that stays unlocated on
 * either side gives no reason. offer_department() stands apart from this filter and also knows
 * department names. Table keys matched against input must be spelled the way fold() or name_key()
 * writes them.
 */
#include "veltora/places.hpp"

#include "veltora/regex.hpp"
#include "veltora/text.hpp"


#include <algorithm>
#include <map>

namespace veltora::places {

// Codes are text so that "01" keeps its zero and "2A" fits. The table must stay above
// REGION_BY_NAME, which is filled from it at start-up, in order of definition.
const std::vector<Region> REGIONS = {
    {"Île-de-France", {"75", "77", "78", "91", "92", "93", "94", "95"}},
    {"Auvergne-Rhône-Alpes", {"01", "03", "07", "15", "26", "38", "42", "43", "63", "69", "73", "74"}},
    {"Bourgogne-Franche-Comté", {"21", "25", "39", "58", "70", "71", "89", "90"}},
    {"Bretagne", {"22", "29", "35", "56"}},
    {"Centre-Val de Loire", {"18", "28", "36", "37", "41", "45"}},
    {"Corse", {"2A", "2B"}},
    {"Grand Est", {"08", "10", "51", "52", "54", "55", "57", "67", "68", "88"}},
    {"Hauts-de-France", {"02", "59", "60", "62", "80"}},
    {"Normandie", {"14", "27", "50", "61", "76"}},
    {"Nouvelle-Aquitaine", {"16", "17", "19", "23", "24", "33", "40", "47", "64", "79", "86", "87"}},
    {"Occitanie", {"09", "11", "12", "30", "31", "32", "34", "46", "48", "65", "66", "81", "82"}},
    {"Pays de la Loire", {"44", "49", "53", "72", "85"}},
    {"Provence-Alpes-Côte d'Azur", {"04", "05", "06", "13", "83", "84"}},
    {"Guadeloupe", {"971"}},
    {"Martinique", {"972"}},
    {"Guyane", {"973"}},
    {"La Réunion", {"974"}},
    {"Mayotte", {"976"}},
};

// Each code must also stand in REGIONS, because region() dereferences the result of region_of()
// unchecked. Keys keep their hyphens, as fold() does.
const std::vector<std::pair<std::string_view, std::string_view>> CITIES = {
    {"paris", "75"},
    {"marseille", "13"},
    {"aix-en-provence", "13"},
    {"lyon", "69"},
    {"toulouse", "31"},
    {"nice", "06"},
    {"nantes", "44"},
    {"montpellier", "34"},
    {"strasbourg", "67"},
    {"bordeaux", "33"},
    {"lille", "59"},
    {"rennes", "35"},
    {"reims", "51"},
    {"toulon", "83"},
    {"grenoble", "38"},
    {"dijon", "21"},
    {"angers", "49"},
    {"nimes", "30"},
    {"clermont-ferrand", "63"},
    {"le mans", "72"},
    {"brest", "29"},
    {"tours", "37"},
    {"amiens", "80"},
    {"limoges", "87"},
    {"annecy", "74"},
    {"metz", "57"},
    {"rouen", "76"},
    {"caen", "14"},
    {"orleans", "45"},
    {"nancy", "54"},
    {"perpignan", "66"},
    {"besancon", "25"},
    {"la rochelle", "17"},
    {"boulogne-billancourt", "92"},
    {"nanterre", "92"},
    {"courbevoie", "92"},
    {"puteaux", "92"},
    {"levallois-perret", "92"},
    {"issy-les-moulineaux", "92"},
    {"neuilly-sur-seine", "92"},
    {"la defense", "92"},
    {"saint-denis", "93"},
    {"montreuil", "93"},
    {"creteil", "94"},
    {"versailles", "78"},
    {"massy", "91"},
    {"evry", "91"},
    {"cergy", "95"},
};

namespace {

// Built on the first call, so it does not depend on start-up order beyond REGIONS itself.
// std::less<> lets region_of() search with a string_view without making a string.
const std::map<std::string, std::string_view, std::less<>>& region_table() {
  static const auto table = [] {
    std::map<std::string, std::string_view, std::less<>> t;
    for (const auto& r : REGIONS)
      for (auto code : r.codes) t.emplace(std::string(code), r.name);
    return t;
  }();
  return table;
}

std::string hyphens_to_blanks(std::string s) {
  std::replace(s.begin(), s.end(), '-', ' ');
  return s;
}

// A code at the very end (after "(", after "-" and blanks, or alone), else a postcode
// anywhere; the leftmost match of the two wins.
const regex::Regex& dep_code() {
  // Group 1 holds a department code, group 2 a whole postcode: "Lyon (69)" fills the first with
  // 69, "69003 Lyon" the second with 69003. Two closing digits count only after "(", "-" or the
  // start, so "Paris 12" is not read as department 12.
  static const regex::Regex re(R"((?:(?:\(|-\s*|^)(2A|2B|97[1-6]|\d{2})\)?\s*$)|\b(\d{5})\b)", true);
  return re;
}

const regex::Regex& remote_pattern() {
  // Searched in the text as given, not folded, hence the accented and plain letter pairs.
  static const regex::Regex re(R"(t[ée]l[ée]travail|remote|[àa] distance|100\s*%)", true);
  return re;
}

// Finds a region's name anywhere in the text, the first in REGIONS order winning. Both sides have
// hyphens as blanks, so "Région Grand-Est" matches "grand est".
std::optional<std::string_view> region_named(std::string_view text) {
  const std::string folded = hyphens_to_blanks(fold(text));
  for (const auto& [key, name] : REGION_BY_NAME)
    if (folded.find(key) != std::string::npos) return name;
  return std::nullopt;
}

// A place that is not a string is used as its JSON text: the number 69 becomes "69", which
// department() reads as a code standing alone.
std::string place_text(const Json& place) { return place.is_string() ? place.get<std::string>() : json::dump(place); }

// A missing or malformed list gives no places, which allowed_regions() takes as no filter.
std::vector<std::string> preference_places(const Json& preferences) {
  std::vector<std::string> out;
  if (!preferences.is_object()) return out;
  auto it = preferences.find("places");
  if (it == preferences.end() || !it->is_array()) return out;
  for (const auto& p : *it) out.push_back(place_text(p));
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string_view>> REGION_BY_NAME = [] {
  std::vector<std::pair<std::string, std::string_view>> out;
  for (const auto& r : REGIONS) out.emplace_back(hyphens_to_blanks(fold(r.name)), r.name);
  return out;
}();

std::optional<std::string_view> region_of(std::string_view code) {
  const auto& t = region_table();
  auto it = t.find(code);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::string fold(std::string_view input) {
  // The engine's folding, its runs of white space as one blank, trimmed.
  const std::string folded = text::fold(input);
  std::string out;
  out.reserve(folded.size());
  bool blank = false;
  // Walks by code point, so a multi-byte character is copied whole. A blank is only noted, then
  // written before the next visible character: "Le   Mans" gives "le mans", and leading or
  // trailing blanks are not written.
  for (std::size_t pos = 0; pos < folded.size();) {
    const std::size_t at = pos;
    if (text::is_space(text::next_code_point(folded, pos))) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.append(folded, at, pos - at);
  }
  return out;
}

bool mentions_remote(std::string_view text) { return remote_pattern().search(text); }

std::optional<std::string> department(std::string_view place) {
  const std::string trimmed = text::trim(place);
  if (trimmed.empty()) return std::nullopt;
  if (auto m = dep_code().find(trimmed)) {
    // A postcode counts by its first two digits: 69003 gives 69.
    std::string code(m->matched(1) ? m->group(trimmed, 1) : m->group(trimmed, 2).substr(0, 2));
    // The region table is keyed in capitals, so "2a" has to become "2A" before the lookup.
    for (char& c : code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (region_of(code)) return code;
    // A code that no region has ends the search, without trying the city: "Paris (99)" gives none.
    return std::nullopt;
  }
  // Tries each piece between commas and opening brackets: "Lyon, France" gives "lyon", then
  // "france". A piece must equal a city's key, so a city name inside a longer name does not count.
  // A closing comma leaves an empty last piece, which matches nothing.
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find_first_of(",(", start);
    if (end == std::string::npos) end = trimmed.size();
    const std::string piece = fold(std::string_view(trimmed).substr(start, end - start));
    for (const auto& [city, code] : CITIES)
      if (piece == city) return std::string(code);
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// The departments by name, folded, hyphens as blanks.
const std::vector<std::pair<std::string_view, std::string_view>> DEPARTMENT_NAMES = {
    {"ain", "01"}, {"aisne", "02"}, {"allier", "03"}, {"alpes de haute provence", "04"}, {"hautes alpes", "05"},
    {"alpes maritimes", "06"}, {"ardeche", "07"}, {"ardennes", "08"}, {"ariege", "09"}, {"aube", "10"},
    {"aude", "11"}, {"aveyron", "12"}, {"bouches du rhone", "13"}, {"calvados", "14"}, {"cantal", "15"},
    {"charente", "16"}, {"charente maritime", "17"}, {"cher", "18"}, {"correze", "19"}, {"corse du sud", "2A"},
    {"haute corse", "2B"}, {"cote d'or", "21"}, {"cotes d'armor", "22"}, {"creuse", "23"}, {"dordogne", "24"},
    {"doubs", "25"}, {"drome", "26"}, {"eure", "27"}, {"eure et loir", "28"}, {"finistere", "29"},
    {"gard", "30"}, {"haute garonne", "31"}, {"gers", "32"}, {"gironde", "33"}, {"herault", "34"},
    {"ille et vilaine", "35"}, {"indre", "36"}, {"indre et loire", "37"}, {"isere", "38"}, {"jura", "39"},
    {"landes", "40"}, {"loir et cher", "41"}, {"loire", "42"}, {"haute loire", "43"}, {"loire atlantique", "44"},
    {"loiret", "45"}, {"lot", "46"}, {"lot et garonne", "47"}, {"lozere", "48"}, {"maine et loire", "49"},
    {"manche", "50"}, {"marne", "51"}, {"haute marne", "52"}, {"mayenne", "53"}, {"meurthe et moselle", "54"},
    {"meuse", "55"}, {"morbihan", "56"}, {"moselle", "57"}, {"nievre", "58"}, {"nord", "59"},
    {"oise", "60"}, {"orne", "61"}, {"pas de calais", "62"}, {"puy de dome", "63"}, {"pyrenees atlantiques", "64"},
    {"hautes pyrenees", "65"}, {"pyrenees orientales", "66"}, {"bas rhin", "67"}, {"haut rhin", "68"},
    {"rhone", "69"}, {"haute saone", "70"}, {"saone et loire", "71"}, {"sarthe", "72"}, {"savoie", "73"},
    {"haute savoie", "74"}, {"paris", "75"}, {"seine maritime", "76"}, {"seine et marne", "77"},
    {"yvelines", "78"}, {"deux sevres", "79"}, {"somme", "80"}, {"tarn", "81"}, {"tarn et garonne", "82"},
    {"var", "83"}, {"vaucluse", "84"}, {"vendee", "85"}, {"vienne", "86"}, {"haute vienne", "87"},
    {"vosges", "88"}, {"yonne", "89"}, {"territoire de belfort", "90"}, {"essonne", "91"},
    {"hauts de seine", "92"}, {"seine saint denis", "93"}, {"val de marne", "94"}, {"val d'oise", "95"},
    {"guadeloupe", "971"}, {"martinique", "972"}, {"guyane", "973"}, {"la reunion", "974"}, {"mayotte", "976"},
};

// France Travail's "NN - Commune".
const regex::Regex& leading_code() {
  // The blank after the hyphen is required, so a hyphen inside a name does not make the digits
  // before it a code.
  static const regex::Regex re(R"(^(2A|2B|97[1-6]|\d{2})\s*-\s)", true);
  return re;
}

// Brings a piece to the spelling of DEPARTMENT_NAMES. The typographic apostrophe takes three bytes
// in UTF-8, hence the 3: "Val-d’Oise" becomes "val d'oise".
std::string name_key(std::string_view piece) {
  std::string s = hyphens_to_blanks(fold(piece));
  for (std::size_t at; (at = s.find("\u2019")) != std::string::npos;) s.replace(at, 3, "'");
  return s;
}

}  // namespace

std::optional<std::string> offer_department(std::string_view place) {
  const std::string trimmed = text::trim(place);
  // Remote work is ruled out before any code is read, so "Télétravail (75)" gives none rather than
  // 75.
  if (trimmed.empty() || mentions_remote(trimmed)) return std::nullopt;
  if (auto m = leading_code().find(trimmed)) {
    std::string code(m->group(trimmed, 1));
    for (char& c : code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // Unlike in department(), an unknown code here does not end the search: the later steps still
    // get the text.
    if (region_of(code)) return code;
  }
  if (auto code = department(trimmed)) return code;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find_first_of(",(", start);
    if (end == std::string::npos) end = trimmed.size();
    const std::string piece = name_key(std::string_view(trimmed).substr(start, end - start));
    // Compared whole because names contain one another: "Pays de la Loire" must not count as the
    // department "loire", 42.
    for (const auto& [name, code] : DEPARTMENT_NAMES)
      if (piece == name) return std::string(code);
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> region(std::string_view place) {
  // The inner dereference relies on department() giving only codes found in REGIONS. The
  // department goes before the region's name, so a code wins over a region written beside it.
  if (auto code = department(place)) return std::string(*region_of(*code));
  if (auto name = region_named(place)) return std::string(*name);
  return std::nullopt;
}

// One place that cannot be located lifts the filter for all of them: "Lyon (69)" with an unknown
// village gives none, since an offer near that village could not be judged. Places in the same
// region merge, so "Lyon (69)" and "Grenoble (38)" give one entry.
std::optional<std::set<std::string>> allowed_regions(const Json& preferences) {
  const std::vector<std::string> places = preference_places(preferences);
  if (places.empty()) return std::nullopt;
  if (preferences.is_object()) {
    auto remote = preferences.find("remote");
    if (remote != preferences.end() && remote->is_string() && remote->get<std::string>() == "full") return std::nullopt;
  }
  std::set<std::string> out;
  for (const auto& place : places) {
    if (fold(place).starts_with("france")) return std::nullopt;
    auto r = region(place);
    if (!r) return std::nullopt;
    out.insert(*r);
  }
  return out;
}

// With "Lyon (69)" chosen, an offer at "Paris (75)" is found in Île-de-France, which is not in the
// allowed set, and gets a reason. One at "Grenoble (38)" shares Lyon's region and gets none,
// whatever the distance.
std::optional<std::string> outside(const std::optional<std::string>& location, const std::optional<std::string>& title,
                                   const Json& preferences) {
  auto allowed = allowed_regions(preferences);
  if (!allowed || !location || location->empty()) return std::nullopt;
  // The title counts too, as an offer may name an office as its location and mention remote work
  // only there.
  if (mentions_remote(*location + " " + title.value_or(""))) return std::nullopt;
  auto found = region(*location);
  if (!found || allowed->contains(*found)) return std::nullopt;
  // The reason lists the places as the user wrote them, not the regions they were turned into.
  std::string joined;
  for (const auto& p : preference_places(preferences)) joined += (joined.empty() ? "" : ", ") + p;
  return "Lieu : " + text::trim(*location) + " (" + *found + "), hors de tes zones de recherche (" + joined + ")";
}

}  // namespace veltora::places

/*
 * Checks how the Adzuna source pages through its searches, reports bad answers and turns one JSON
 * item into an offer. A network test first picks a route with direct() or relayed(), registers
 * answers on stub_ and fills config_, and only then reads the stream from fetch(config_). It
 * compares the offers with the requests the stub recorded, the waits in pauses_ and the captured
 * log lines. The parsing tests need no server: they give hand-built JSON to salary_text,
 * contract_text and parse_offer and compare exact French text.
 */
#include "veltora/sources/adzuna.hpp"

#include "support/sources_fixture.hpp"
#include "veltora/account.hpp"
#include "veltora/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltora::sources::adzuna {
namespace {

using test::Fields;
using test::StubRequest;
using test::StubResponse;

// The three credentials differ from each other, so an expectation on a parameter or header cannot
// pass with the wrong one.
constexpr const char* APP_ID = "id-SECRET-77";
constexpr const char* APP_KEY = "key-SECRET-99";
constexpr const char* SESSION = "tok-SECRET-SESSION";

// The markup, the "&amp;" and the accents are there on purpose: parse_offer is expected to turn
// this title into "Développeur C++ & Rust". The item has no salary keys, so a test that needs a
// salary adds its own.
Json item(const std::string& id) {
  return Json{{"id", id},
              {"title", "<strong>Développeur</strong> C++ &amp; Rust"},
              {"redirect_url", "https://www.adzuna.fr/land/ad/" + id},
              {"company", {{"display_name", "ACME Lyon"}}},
              {"location", {{"display_name", "Lyon, Rhône"}}},
              {"description", "<p>Poste en CDI</p>"},
              {"created", "2026-03-01T10:00:00Z"},
              {"contract_type", "permanent"}};
}

// A page of n items named "<prefix><i>".
Json page(const std::string& prefix, int n, std::optional<long long> count) {
  Json results = Json::array();
  for (int i = 0; i < n; ++i) results.push_back(item(prefix + std::to_string(i)));
  Json body{{"results", results}};
  // Without a count the key is left out rather than set to null, which is what the "chef" search
  // below relies on.
  if (count) body["count"] = *count;
  return body;
}

// Distance can be given without a place, so that a test can show it is then not sent.
config::Search search(std::string keywords, std::optional<std::string> location = std::nullopt,
                      std::optional<long long> distance = std::nullopt) {
  config::Search s;
  s.keywords = std::move(keywords);
  s.location = std::move(location);
  s.distance_km = distance;
  return s;
}

std::vector<std::string> ids(const std::vector<models::Offer>& offers) {
  std::vector<std::string> out;
  for (const auto& o : offers) out.push_back(o.source_id);
  return out;
}

// Order and repeats are kept, so comparing the result also checks the order of the query
// parameters.
std::vector<std::string> names(const Fields& params) {
  std::vector<std::string> out;
  for (const auto& [k, v] : params) out.push_back(k);
  return out;
}

class AdzunaTest : public veltora::testing::SourcesTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base one has to be called by hand.
    SourcesTest::SetUp();
    secrets_ = {APP_ID, APP_KEY, SESSION};
  }
  void direct() {
    // The address ends with "/" while the tests expect request paths with a single slash, so
    // joining must not double it.
    use_dotenv({{"VELTORA_ADZUNA_URL", stub_->url() + "/"}, {"ADZUNA_APP_ID", APP_ID}, {"ADZUNA_APP_KEY", APP_KEY}});
  }
  void relayed() {
    // Adzuna's own address and keys are set as well, to show that the relay address takes
    // precedence. A request sent to the ".invalid" host would never reach the stub.
    use_dotenv({{"VELTORA_API_URL", stub_->url()},
                {"VELTORA_ADZUNA_URL", "https://unused.invalid"},
                {"ADZUNA_APP_ID", APP_ID},
                {"ADZUNA_APP_KEY", APP_KEY}});
  }
  config::Config config_;
};

TEST_F(AdzunaTest, RelayPagesFiftyAtATimeUpToTheLimit) {
  relayed();
  account::save(SESSION, "moi@example.fr");
  stub_->on("GET", "/adzuna/search/*", [](const StubRequest& r) {
    // The page number from the path goes into the item ids, so "p2-0" is the first item of page 2
    // and a mix-up of pages shows at once.
    const std::string n = r.path.substr(std::string("/adzuna/search/").size());
    return StubResponse::json(page("p" + n + "-", 50, 500));
  });
  config_.max_days_old = 7;
  // With pages of 50, a limit of 120 needs three requests: 50 + 50 + 20. The last offer is
  // therefore "p3-19", and the other 30 items of page 3 are not given out.
  config_.adzuna = Json{{"max_results", 120}};
  config_.searches = {search("développeur C++", "Lyon", 20)};

  OfferStream stream = fetch(config_);
  EXPECT_EQ(stub_->count(), 0u);  // nothing before the first offer is asked for
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source_id, "p1-0");
  // The first page came first; later ones may already be read ahead.
  ASSERT_GE(stub_->count(), 1u);
  EXPECT_EQ(stub_->requests().front().path, "/adzuna/search/1");
  auto offers = drain(stream);
  // The offer already taken is put back in front so that the indexes below count from the start of
  // the search.
  offers.insert(offers.begin(), *first);

  ASSERT_EQ(offers.size(), 120u);
  EXPECT_EQ(offers[49].source_id, "p1-49");
  EXPECT_EQ(offers[50].source_id, "p2-0");
  EXPECT_EQ(offers[119].source_id, "p3-19");
  // Each offer's stored text, made from the answer's bytes, is its item's stored form.
  for (const auto& o : {offers[0], offers[119]}) {
    ASSERT_TRUE(o.raw_text) << o.source_id;
    EXPECT_EQ(*o.raw_text, json::dump_spaced(item(o.source_id))) << o.source_id;
  }
  const auto got = stub_->requests();
  // The stub announces 500 results, so it is the limit of 120 that stops the search after the
  // third page.
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, "/adzuna/search/" + std::to_string(i + 1));
    EXPECT_EQ(got[i].params(), (Fields{{"what", "développeur C++"},
                                       {"results_per_page", "50"},
                                       {"max_days_old", "7"},
                                       {"sort_by", "date"},
                                       {"where", "Lyon"},
                                       {"distance", "20"}}));
    EXPECT_EQ(got[i].header("Authorization"), std::string("Bearer ") + SESSION);
    EXPECT_EQ(got[i].header("Accept"), "application/json");
  }
  // 0.5 s before each further page, and before the limit test that ends the search.
  EXPECT_EQ(pauses_, (std::vector<double>{0.5, 0.5, 0.5}));
  const auto info = out_->lines("INFO", "veltora.sources.adzuna");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_TRUE(info[0].ends_with(": Adzuna « développeur C++ » : page 1, 50 / 500")) << info[0];
  // The log counts whole pages as they are read, hence 150 here although only 120 offers come out.
  EXPECT_TRUE(info[2].ends_with(": Adzuna « développeur C++ » : page 3, 150 / 500")) << info[2];
}

TEST_F(AdzunaTest, DirectQueriesInOrderAndEachSearchEndsOnItsOwnRule) {
  direct();
  stub_->on("GET", "/v1/api/jobs/fr/search/*", [](const StubRequest& r) {
    // Each search word selects an answer that ends its search for a different reason: the count of
    // 50 is reached, there is no count to justify a second page, the second page is short (10
    // items), or the answer has no "results", which means no offers and not an error.
    const std::string what = r.param("what").value_or("");
    const bool second_page = r.path.ends_with("/2");
    if (what == "data") return StubResponse::json(page("d", 50, 50));      // count reached
    if (what == "chef") return StubResponse::json(page("c", 50, std::nullopt));  // no count
    if (what == "soudeur") return StubResponse::json(second_page ? page("s2-", 10, 500) : page("s1-", 50, 500));
    return StubResponse::json(Json::object());  // no results at all
  });
  config_.max_days_old = 3;
  config_.searches = {search("data"), search("chef", "Paris"), search("soudeur", std::nullopt, 10), search("rien")};
  auto offers = drain(fetch(config_));
  // "data" and "chef" give one page each, "soudeur" gives 50 + 10, and "rien" gives nothing. That
  // makes five requests in all.
  EXPECT_EQ(offers.size(), 50u + 50u + 60u);

  const auto got = stub_->requests();
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::string> base = {"app_id", "app_key", "what", "results_per_page", "max_days_old", "sort_by"};
  std::vector<std::string> with_where = base;
  with_where.push_back("where");
  EXPECT_EQ(got[0].path, "/v1/api/jobs/fr/search/1");
  EXPECT_EQ(got[0].param("app_id"), APP_ID);
  EXPECT_EQ(got[0].param("app_key"), APP_KEY);
  EXPECT_EQ(got[0].param("max_days_old"), "3");
  EXPECT_EQ(names(got[0].params()), base);
  EXPECT_EQ(names(got[1].params()), with_where);  // "distance" only beside "where"
  EXPECT_EQ(got[1].param("where"), "Paris");
  // This search has a distance of 10 but no place, so neither parameter is sent.
  EXPECT_EQ(names(got[2].params()), base);
  EXPECT_EQ(got[3].path, "/v1/api/jobs/fr/search/2");
  EXPECT_EQ(got[4].param("what"), "rien");
  EXPECT_FALSE(got[0].has_header("Authorization"));
  // Only "soudeur" asks for a second page; moving on to the next search adds no pause.
  EXPECT_EQ(pauses_, (std::vector<double>{0.5}));
}

TEST_F(AdzunaTest, MissingKeyOrSessionFailsAtTheFirstOfferWithoutAnyRequest) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool signed_in;
    std::string message;
  };
  const std::string url = stub_->url();
  // A value of blanks counts as missing, and ADZUNA_APP_ID is reported before ADZUNA_APP_KEY. In
  // the last case both keys are present, but the relay needs a session and the keys do not replace
  // it.
  const std::vector<Case> cases = {
      {{{"VELTORA_ADZUNA_URL", url}}, false,
       "Variable d'environnement manquante : ADZUNA_APP_ID (voir .env.example)"},
      {{{"VELTORA_ADZUNA_URL", url}, {"ADZUNA_APP_ID", "  "}, {"ADZUNA_APP_KEY", APP_KEY}}, false,
       "Variable d'environnement manquante : ADZUNA_APP_ID (voir .env.example)"},
      {{{"VELTORA_ADZUNA_URL", url}, {"ADZUNA_APP_ID", APP_ID}}, false,
       "Variable d'environnement manquante : ADZUNA_APP_KEY (voir .env.example)"},
      {{{"VELTORA_API_URL", url}, {"ADZUNA_APP_ID", APP_ID}, {"ADZUNA_APP_KEY", APP_KEY}}, false,
       "Session expirée : reconnecte-toi"},
  };
  config_.searches = {search("data")};
  for (const auto& c : cases) {
    use_dotenv(c.env);
    OfferStream stream = fetch(config_);  // never fails itself
    EXPECT_EQ(error_of<OperationError>([&] { stream.next(); }), c.message);
  }
  EXPECT_EQ(stub_->count(), 0u);
}

TEST_F(AdzunaTest, NoSearchRequestWithALimitOfZero) {
  direct();
  // Zero is a real limit and not "no limit": both searches end before their first request.
  config_.adzuna = Json{{"max_results", 0}};
  config_.searches = {search("data"), search("chef")};
  EXPECT_TRUE(drain(fetch(config_)).empty());
  EXPECT_EQ(stub_->count(), 0u);
}

TEST_F(AdzunaTest, BadItemsAreSkippedWithAWarningBadAnswersEndThePass) {
  direct();
  // After the two insertions the page holds g0, an item without id, g1 and an item with a bad
  // date. These four raw items match the count of 4, so no second page is asked for.
  Json mixed = page("g", 2, 4);
  Json no_id = item("x");
  no_id.erase("id");
  Json bad_date = item("y");
  bad_date["created"] = "hier";
  mixed["results"].insert(mixed["results"].begin() + 1, no_id);
  mixed["results"].push_back(bad_date);
  stub_->on("GET", "/v1/api/jobs/fr/search/1", StubResponse::json(mixed));
  config_.searches = {search("dev")};
  auto offers = drain(fetch(config_));
  EXPECT_EQ(ids(offers), (std::vector<std::string>{"g0", "g1"}));
  const auto warnings = out_->lines("WARNING", "veltora.sources.adzuna");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].ends_with(": Adzuna « dev » : offre sans « id », ignorée")) << warnings[0];
  // The unreadable value is quoted as JSON, which is why the quotation marks are part of the
  // message.
  EXPECT_TRUE(warnings[1].ends_with(": Adzuna « dev » : offre à la date illisible « created » : \"hier\", ignorée"))
      << warnings[1];

  // A second page that is not the expected JSON ends the pass; the first page's offers are out.
  const std::string second = "GET " + stub_->url("/v1/api/jobs/fr/search/2") + " : réponse inattendue (";
  struct Case {
    StubResponse answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {StubResponse::text("<html>maintenance</html>"), second + "pas du JSON)"},
      {StubResponse::json(Json::array({1, 2})), second + "pas un objet JSON)"},
      {StubResponse::json({{"results", "none"}}), second + "« results » n'est pas une liste)"},
      {StubResponse::json({{"results", Json::array()}, {"count", "many"}}), second + "« count » n'est pas un nombre)"},
      {StubResponse::json({{"error", "quota"}}, 403), "GET " + stub_->url("/v1/api/jobs/fr/search/2") +
                                                          " : HTTP 403 Forbidden"},
  };
  for (const auto& c : cases) {
    stub_->reset();
    // A full first page with a count of 500 forces the request for page 2, where the answer under
    // test waits.
    stub_->on("GET", "/v1/api/jobs/fr/search/1", StubResponse::json(page("a", 50, 500)));
    stub_->on("GET", "/v1/api/jobs/fr/search/2", c.answer);
    std::optional<std::string> error;
    // The message of the failure lands in error while the offers read before it are still
    // returned, so both can be checked.
    auto got = drain(fetch(config_), &error);
    EXPECT_EQ(got.size(), 50u) << c.message;
    EXPECT_EQ(error, c.message);
  }
}

TEST(AdzunaParse, SalaryTable) {
  struct Case {
    Json fields;
    std::optional<std::string> text;
  };
  // Bounds that are zero, null, absent or text count as unknown; equal bounds give one amount.
  // Groups of three digits are joined by U+202F, a narrow no-break space. Rounding is half to
  // even: 35000.5 gives 35 000 and 45001.5 gives 45 002.
  const std::vector<Case> cases = {
      {{{"salary_min", 35000}, {"salary_max", 45000}}, "35\u202f000 – 45\u202f000 €/an"},
      {{{"salary_min", 40000}, {"salary_max", 40000}}, "40\u202f000 €/an"},
      {{{"salary_max", 52000}, {"salary_is_predicted", "1"}}, "52\u202f000 €/an (estimé par Adzuna)"},
      {{{"salary_min", 0}}, std::nullopt},
      {{{"salary_min", nullptr}, {"salary_max", 0}}, std::nullopt},
      {Json::object(), std::nullopt},
      {{{"salary_min", 35000.5}, {"salary_max", 45001.5}}, "35\u202f000 – 45\u202f002 €/an"},  // halves to even
      {{{"salary_min", 0}, {"salary_max", 30000.4}}, "30\u202f000 €/an"},
      {{{"salary_min", 28000}, {"salary_is_predicted", 1}}, "28\u202f000 €/an"},  // only the text "1"
      {{{"salary_min", 28000}, {"salary_is_predicted", "0"}}, "28\u202f000 €/an"},
      {{{"salary_min", "35000"}}, std::nullopt},
      {{{"salary_min", 950}, {"salary_max", 1250000}}, "950 – 1\u202f250\u202f000 €/an"},
  };
  for (const auto& c : cases) EXPECT_EQ(salary_text(c.fields), c.text) << c.fields.dump();
}

TEST(AdzunaParse, ContractTable) {
  struct Case {
    Json fields;
    std::optional<std::string> text;
  };
  // An unknown word is dropped without hiding the other field: "freelance" with "full_time" still
  // gives "temps plein".
  const std::vector<Case> cases = {
      {{{"contract_type", "permanent"}, {"contract_time", "part_time"}}, "CDI, temps partiel"},
      {{{"contract_type", "freelance"}, {"contract_time", "full_time"}}, "temps plein"},
      {{{"contract_type", "contract"}}, "CDD / contrat"},
      {{{"contract_time", "night"}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(contract_text(c.fields), c.text) << c.fields.dump();
}

TEST(AdzunaParse, OfferFieldsAndRequiredOnes) {
  Json it = item("ignored");
  // The id arrives as a number too large for 32 signed bits and must come out as the same digits
  // in text.
  it["id"] = 4012345678LL;
  it["salary_min"] = 30000;
  models::Offer o = parse_offer(it);
  EXPECT_EQ(o.source, "adzuna");
  EXPECT_EQ(o.source_id, "4012345678");
  EXPECT_EQ(o.title, "Développeur C++ & Rust");
  EXPECT_EQ(o.url, "https://www.adzuna.fr/land/ad/ignored");
  EXPECT_EQ(o.company, "ACME Lyon");
  EXPECT_EQ(o.location, "Lyon, Rhône");
  EXPECT_EQ(o.description, "Poste en CDI");
  EXPECT_EQ(o.contract_type, "CDI");
  EXPECT_EQ(o.salary, "30\u202f000 €/an");
  ASSERT_TRUE(o.published_at);
  EXPECT_EQ(o.published_at->isoformat(), "2026-03-01T10:00:00+00:00");
  EXPECT_FALSE(o.via);
  EXPECT_EQ(o.raw, it);

  // Names hold character references as the titles do, and no markup.
  it["company"] = {{"display_name", "Temporis Experts &amp; Cadres"}};
  it["location"] = {{"display_name", "Saint-Pierre-d&#039;Oléron, Charente-Maritime"}};
  models::Offer named = parse_offer(it);
  EXPECT_EQ(named.company, "Temporis Experts & Cadres");
  EXPECT_EQ(named.location, "Saint-Pierre-d'Oléron, Charente-Maritime");

  // Only "id" and "redirect_url" are required. A missing title becomes an empty string, while the
  // other missing fields stay empty optionals.
  Json bare{{"id", "7"}, {"redirect_url", "https://www.adzuna.fr/land/ad/7"}};
  models::Offer b = parse_offer(bare);
  EXPECT_EQ(b.title, "");
  EXPECT_FALSE(b.company || b.location || b.description || b.contract_type || b.salary || b.published_at);

  struct Bad {
    Json item;
    std::string message;
  };
  // Both helpers start from a complete item, so the one changed key is the only possible cause of
  // the error.
  auto without = [](const char* key) {
    Json j = item("1");
    j.erase(key);
    return j;
  };
  auto with = [](const char* key, Json v) {
    Json j = item("1");
    j[key] = std::move(v);
    return j;
  };
  // A null id is treated like a missing one. The rejected date is printed as JSON, so text appears
  // in quotes and a number without them.
  const std::vector<Bad> bad = {
      {without("id"), "offre sans « id »"},
      {with("id", nullptr), "offre sans « id »"},
      {without("redirect_url"), "offre sans « redirect_url »"},
      {with("redirect_url", "javascript:alert(1)"), "offre dont « redirect_url » n'est pas une adresse web"},
      {with("created", "01/03/2026"), "offre à la date illisible « created » : \"01/03/2026\""},
      {with("created", 1772000000), "offre à la date illisible « created » : 1772000000"},
      {Json("offre"), "offre qui n'est pas un objet JSON"},
  };
  for (const auto& c : bad) {
    try {
      parse_offer(c.item);
      // ADD_FAILURE records the missing exception and lets the remaining cases run, whereas FAIL
      // would leave the test.
      ADD_FAILURE() << c.item.dump();
    } catch (const AnswerError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace veltora::sources::adzuna

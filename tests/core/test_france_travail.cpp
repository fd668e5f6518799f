/*
 * Drives the offer source against a local stub that plays both the login and the search service,
 * then checks its query and parsing helpers on plain values. The fixture points both service
 * addresses at the stub and registers a token answer; a test adds the search answers, drains the
 * stream that fetch returns and compares offers, request order, pauses and log lines. Registered
 * answers and recorded requests stay on the stub for the whole test, so a test that runs fetch in
 * a loop compares counts with those taken before or resets the stub.
 */
#include "veltora/sources/france_travail.hpp"

#include "support/sources_fixture.hpp"
#include "veltora/errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace veltora::sources::france_travail {
namespace {

using test::Fields;
using test::StubRequest;
using test::StubResponse;

constexpr const char* CLIENT_ID = "PAR_veltora_SECRET-ID";
constexpr const char* CLIENT_SECRET = "cs-SECRET-0042";
constexpr const char* TOKEN = "ft-SECRET-TOKEN";
// Holds the path alone. The realm travels in the query string and is checked through params().
constexpr const char* TOKEN_PATH_Q = "/connexion/oauth2/access_token";
constexpr const char* SEARCH = "/partenaire/offresdemploi/v2/offres/search";

// A complete search result. The blanks and newline around the title are there for parse_offer to
// trim, and there is no "origineOffre", so the offer's address falls back on the service's own
// page.
Json item(const std::string& id) {
  return Json{{"id", id},
              {"intitule", "  Comptable H/F \n"},
              {"description", "Tenue de la comptabilité."},
              {"dateCreation", "2026-03-02T08:15:00.000Z"},
              {"lieuTravail", {{"libelle", "69 - LYON 03"}}},
              {"entreprise", {{"nom", "CABINET DURAND"}}},
              {"typeContrat", "CDI"},
              {"typeContratLibelle", "Contrat à durée indéterminée"},
              {"salaire", {{"libelle", "Annuel de 32000,00 Euros à 36000,00 Euros"}}}};
}

config::Search search(std::string keywords) {
  config::Search s;
  s.keywords = std::move(keywords);
  return s;
}

class FranceTravailTest : public veltora::testing::SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    secrets_ = {CLIENT_SECRET, TOKEN};
    // The API address ends with a slash and SEARCH begins with one, so these tests also cover the
    // joining of the two.
    use_dotenv({{"VELTORA_FT_LOGIN_URL", stub_->url()},
                {"VELTORA_FT_API_URL", stub_->url() + "/"},
                {"FRANCE_TRAVAIL_CLIENT_ID", CLIENT_ID},
                {"FRANCE_TRAVAIL_CLIENT_SECRET", CLIENT_SECRET}});
    // Serves the tests that don't care about the login. A test that calls stub_->reset() must
    // register a token answer again.
    stub_->on("POST", TOKEN_PATH_Q,
              StubResponse::json({{"access_token", TOKEN}, {"token_type", "Bearer"}, {"expires_in", 1499}}));
  }

  // The search answers: `count(start, end)` offers for each range, `total` in Content-Range.
  void answer_ranges(std::function<int(long long, long long)> count, std::optional<long long> total) {
    // count and total are captured by value because the handler runs long after answer_ranges has
    // returned.
    stub_->on("GET", SEARCH, [count, total](const StubRequest& r) {
      // "150-299" gives start 150 and end 299. A request without a range leaves an empty string,
      // on which std::stoll throws, so the parameter is required here.
      const std::string range = r.param("range").value_or("");
      const long long start = std::stoll(range.substr(0, range.find('-')));
      const long long end = std::stoll(range.substr(range.find('-') + 1));
      const int n = count(start, end);
      // A negative count stands for "nothing found": status 204 without a body, unlike a count of
      // 0, which answers an empty list.
      if (n < 0) return StubResponse::status_only(204);
      Json results = Json::array();
      // The id is the keywords and the offer's position in the whole search, so the first offer of
      // range 150-299 for "paie" is "paie-150". That lets a test see gaps or repeats between
      // ranges.
      for (int i = 0; i < n; ++i) results.push_back(item(r.param("motsCles").value_or("") + "-" + std::to_string(start + i)));
      StubResponse resp = StubResponse::json({{"resultats", results}}, 206);
      // Without a total there is no Content-Range header, and fetch has to stop on a short range,
      // a 204 or its limit.
      if (total) resp.with_header("Content-Range", "offres " + range + "/" + std::to_string(*total));
      return resp;
    });
  }

  // The ranges asked for, in the order of the requests and across all searches made since the stub
  // was last reset. A request without the parameter shows as "?" rather than vanishing from the
  // list.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : stub_->requests("GET", SEARCH)) out.push_back(r.param("range").value_or("?"));
    return out;
  }

  config::Config config_;
};

// Both ends of a range are included, so 0-149 holds 149 - 0 + 1 = 150 offers.
const auto FULL = [](long long start, long long end) { return static_cast<int>(end - start + 1); };

TEST_F(FranceTravailTest, OneTokenThenRangesOfOneHundredFifty) {
  // With full ranges and a total of 1000, neither a short range nor the total can end a search.
  // What stops each one at 300 offers is the default limit, as max_results is not set.
  answer_ranges(FULL, 1000);
  config_.max_days_old = 7;
  config_.searches = {search("comptable"), search("paie")};
  OfferStream stream = fetch(config_);
  // fetch only prepares the stream: even the token is not requested until the first offer is asked
  // for.
  EXPECT_EQ(stub_->count(), 0u);
  auto offers = drain(stream);
  // Two searches of 300 offers each. The stream runs them one after the other, so the last offer
  // is number 299 of the second.
  EXPECT_EQ(offers.size(), 600u);
  EXPECT_EQ(offers.front().source_id, "comptable-0");
  EXPECT_EQ(offers.back().source_id, "paie-299");
  // Each offer's stored text is made from the answer's own bytes, the parsed item not kept.
  for (const auto& o : {offers.front(), offers.back()}) {
    ASSERT_TRUE(o.raw_text) << o.source_id;
    EXPECT_EQ(*o.raw_text, json::dump_spaced(item(o.source_id))) << o.source_id;
    // parse_offer called directly does fill raw, as OfferFieldsAndFallbacks checks; an offer from
    // the stream carries raw_text in its place.
    EXPECT_TRUE(o.raw.is_null()) << o.source_id;
  }

  const auto tokens = stub_->requests("POST", TOKEN_PATH_Q);
  // One token serves both searches.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].params(), (Fields{{"realm", "/partenaire"}}));
  EXPECT_EQ(tokens[0].form(), (Fields{{"grant_type", "client_credentials"},
                                      {"client_id", CLIENT_ID},
                                      {"client_secret", CLIENT_SECRET},
                                      {"scope", "api_offresdemploiv2 o2dsoffre"}}));
  EXPECT_EQ(tokens[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(stub_->requests().at(0).method, "POST");  // the token comes first

  // The second search starts again at 0: positions count within a search, not over the whole
  // stream.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"0-149", "150-299", "0-149", "150-299"}));
  for (const auto& r : stub_->requests("GET", SEARCH)) {
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  const auto first = stub_->requests("GET", SEARCH).at(0);
  // Fields compare in order, so this pins the sequence of the parameters as well as their values.
  EXPECT_EQ(first.params(),
            (Fields{{"motsCles", "comptable"}, {"sort", "1"}, {"publieeDepuis", "7"}, {"range", "0-149"}}));
  // Four requests and four pauses: one follows each range here, the last of each search included,
  // because the limit is tested after the pause.
  EXPECT_EQ(pauses_, (std::vector<double>{0.4, 0.4, 0.4, 0.4}));
  const auto info = out_->lines("INFO", "veltora.sources.france_travail");
  // One line for each range. The second of the first search shows the range and, after the slash,
  // the total read from Content-Range.
  ASSERT_EQ(info.size(), 4u);
  EXPECT_TRUE(info[1].ends_with(": France Travail « comptable » : 150-299 / 1000")) << info[1];
}

TEST_F(FranceTravailTest, RangeTable) {
  // One way for a search to end, with the exact ranges, offers and pauses it should take.
  struct Case {
    std::string name;
    std::optional<long long> max_results;
    std::function<int(long long, long long)> count;  // -1: answer 204
    std::optional<long long> total;
    std::vector<std::string> ranges;
    std::size_t offers;
    std::size_t pauses;  // 0.4 s each, also before the limit test that ends the search
  };
  // Limit 200 cuts the second range to 150-199, and both ranges are followed by a pause. A total
  // of 150 is reached by 0-149, which ends the search before any pause. In the short range case
  // 150-299 brings 20 offers instead of 150, so 150 + 20 = 170 offers with a pause after the first
  // range only. Limit 0 asks for no range at all.
  const std::vector<Case> cases = {
      {"limit 200", 200, FULL, 1000, {"0-149", "150-199"}, 200, 2},
      {"204 on the first range", std::nullopt, [](long long, long long) { return -1; }, std::nullopt, {"0-149"}, 0, 0},
      {"total reached", std::nullopt, FULL, 150, {"0-149"}, 150, 0},
      {"a short range", 1000, [](long long s, long long) { return s == 0 ? 150 : 20; }, std::nullopt,
       {"0-149", "150-299"}, 170, 1},
      {"limit 0: the token only", 0, FULL, std::nullopt, {}, 0, 0},
  };
  config_.searches = {search("paie")};
  for (const auto& c : cases) {
    answer_ranges(c.count, c.total);
    // Without a limit in the case the settings object is empty, which leaves the default limit in
    // force.
    config_.france_travail = c.max_results ? Json{{"max_results", *c.max_results}} : Json::object();
    // The stub keeps the requests of the earlier cases, so both counts are noted before the run
    // and only what comes after them is judged.
    const std::size_t before = stub_->count("POST", TOKEN_PATH_Q);
    const std::size_t searched = stub_->count("GET", SEARCH);
    pauses_.clear();
    auto offers = drain(fetch(config_));
    EXPECT_EQ(offers.size(), c.offers) << c.name;
    auto all = ranges();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(searched), all.end()), c.ranges) << c.name;
    // Each call of fetch gets its own token, even with limit 0, where no search follows.
    EXPECT_EQ(stub_->count("POST", TOKEN_PATH_Q), before + 1) << c.name;
    EXPECT_EQ(pauses_.size(), c.pauses) << c.name;
  }
}

TEST_F(FranceTravailTest, LimitIsCappedAtTheLastStartIndex) {
  // No total is given and the ranges are full, so the cap alone can end this search.
  answer_ranges(FULL, std::nullopt);
  config_.france_travail = Json{{"max_results", 5000}};
  config_.searches = {search("paie")};
  auto offers = drain(fetch(config_));
  // A range may start at 3000 at the latest, which makes 3000 + 150 = 3150 offers the most one
  // search can give. That is 21 ranges of 150, and the 5000 asked for is cut down to it.
  EXPECT_EQ(offers.size(), 3150u);
  const auto got = ranges();
  ASSERT_EQ(got.size(), 21u);
  EXPECT_EQ(got.back(), "3000-3149");
}

TEST_F(FranceTravailTest, FailuresKeepTheOffersAlreadyHandedOut) {
  config_.searches = {search("paie")};
  // 600 is above the default limit, so that the third range, 300-449, is really requested and can
  // fail.
  config_.france_travail = Json{{"max_results", 600}};
  stub_->reset();
  // The answer has no type and no lifetime: "access_token" is all that fetch needs from it.
  stub_->on("POST", TOKEN_PATH_Q, StubResponse::json({{"access_token", TOKEN}}));
  stub_->on("GET", SEARCH, [](const StubRequest& r) {
    const std::string range = r.param("range").value_or("");
    if (range == "300-449") return StubResponse::json({{"message", "Bad range"}}, 400);
    Json results = Json::array();
    for (int i = 0; i < 150; ++i) results.push_back(item(range + "-" + std::to_string(i)));
    return StubResponse::json({{"resultats", results}}, 206);
  });
  std::optional<std::string> error;
  // drain puts the failure's text into error and returns the offers read before it, here the two
  // ranges that succeeded: 2 x 150 = 300.
  auto offers = drain(fetch(config_), &error);
  EXPECT_EQ(offers.size(), 300u);
  // The message names the method, the address without its query and the status. The "Bad range"
  // text of the answer's body is not part of it.
  EXPECT_EQ(error, "GET " + stub_->url(SEARCH) + " : HTTP 400 Bad Request");

  // A login that cannot succeed. An empty env means the complete one, full_env below.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    StubResponse token_answer;
    std::string message;
    std::size_t token_requests;
  };
  const std::string token_at = "POST " + stub_->url(TOKEN_PATH_Q) + " : ";
  // The first two cases lack a client setting and fail before any request, hence 0 token requests.
  // The other three send the token request and fail on its answer: a refusal, JSON without the
  // token, and text that is not JSON. That text holds the token, and the exact message expected
  // shows that it is not quoted.
  const std::vector<Case> cases = {
      {{{"VELTORA_FT_LOGIN_URL", stub_->url()}, {"FRANCE_TRAVAIL_CLIENT_SECRET", CLIENT_SECRET}},
       StubResponse::json({}),
       "Variable d'environnement manquante : FRANCE_TRAVAIL_CLIENT_ID (voir .env.example)",
       0},
      {{{"VELTORA_FT_LOGIN_URL", stub_->url()}, {"FRANCE_TRAVAIL_CLIENT_ID", CLIENT_ID}},
       StubResponse::json({}),
       "Variable d'environnement manquante : FRANCE_TRAVAIL_CLIENT_SECRET (voir .env.example)",
       0},
      {{}, StubResponse::json({{"error", "invalid_client"}}, 401), token_at + "HTTP 401 Unauthorized", 1},
      {{}, StubResponse::json({{"token_type", "Bearer"}}), token_at + "réponse inattendue (« access_token » absent)", 1},
      {{}, StubResponse::text(std::string("access_token=") + TOKEN), token_at + "réponse inattendue (pas du JSON)", 1},
  };
  const auto full_env = std::vector<std::pair<std::string, std::string>>{
      {"VELTORA_FT_LOGIN_URL", stub_->url()},
      {"VELTORA_FT_API_URL", stub_->url()},
      {"FRANCE_TRAVAIL_CLIENT_ID", CLIENT_ID},
      {"FRANCE_TRAVAIL_CLIENT_SECRET", CLIENT_SECRET}};
  for (const auto& c : cases) {
    stub_->reset();
    stub_->on("POST", TOKEN_PATH_Q, c.token_answer);
    use_dotenv(c.env.empty() ? full_env : c.env);
    // Outside the try block on purpose: fetch must not throw by itself, the error belongs to the
    // first next().
    OfferStream stream = fetch(config_);
    try {
      stream.next();
      ADD_FAILURE() << c.message;
    } catch (const std::exception& e) {
      errors_.emplace_back(e.what());
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(stub_->count("POST", TOKEN_PATH_Q), c.token_requests) << c.message;
    // Without a token no search may be sent.
    EXPECT_EQ(stub_->count("GET", SEARCH), 0u);
  }
}

// A search answer of another shape ends the stream, naming the request without its query.
TEST_F(FranceTravailTest, UnexpectedSearchAnswers) {
  config_.searches = {search("paie")};
  const std::string at = "GET " + stub_->url(SEARCH) + " : réponse inattendue (";
  // All three carry the success status 206, so it is the body that gets them refused: no JSON,
  // JSON that is a list, and an object whose "resultats" is itself an object.
  const std::vector<std::pair<StubResponse, std::string>> cases = {
      {StubResponse::text("<html>maintenance</html>", 206), at + "pas du JSON)"},
      {StubResponse::json(Json::array({item("1")}), 206), at + "pas un objet JSON)"},
      {StubResponse::json({{"resultats", {{"id", "1"}}}}, 206), at + "« resultats » n'est pas une liste)"},
  };
  for (const auto& [answer, message] : cases) {
    stub_->set("GET", SEARCH, answer);
    std::optional<std::string> error;
    EXPECT_TRUE(drain(fetch(config_), &error).empty()) << message;
    EXPECT_EQ(error, message);
  }
}

TEST(FranceTravailQuery, SearchParamsTable) {
  auto s = [](std::optional<std::string> commune, std::optional<std::string> departement,
              std::optional<long long> distance, std::optional<std::string> location = std::nullopt) {
    config::Search x;
    x.keywords = "chef de projet";
    x.commune = std::move(commune);
    x.departement = std::move(departement);
    x.distance_km = distance;
    x.location = std::move(location);
    return x;
  };
  using Codes = std::optional<std::vector<std::string>>;
  struct Case {
    config::Search search;
    long long max_days_old;
    Codes codes;
    Fields expected_tail;  // after motsCles and sort
  };
  // The age is rounded up to a step among 1, 3, 7, 14 and 31 days: 4 gives 7 and 0 gives 1, while
  // 45 is held at 31. A commune wins over a departement, and the distance is sent only with a
  // commune. A location given as free text adds nothing to the query, and an empty list of
  // contract codes drops the parameter instead of sending it empty.
  const std::vector<Case> cases = {
      {s({}, {}, {}), 3, {}, {{"publieeDepuis", "3"}}},
      {s({}, {}, {}), 4, {}, {{"publieeDepuis", "7"}}},
      {s({}, {}, {}), 0, {}, {{"publieeDepuis", "1"}}},
      {s({}, {}, {}), 14, {}, {{"publieeDepuis", "14"}}},
      {s({}, {}, {}), 31, {}, {{"publieeDepuis", "31"}}},
      {s({}, {}, {}), 45, {}, {{"publieeDepuis", "31"}}},
      {s("69123", "69", 20), 3, {}, {{"publieeDepuis", "3"}, {"commune", "69123"}, {"distance", "20"}}},
      {s({}, "69", 20), 3, {}, {{"publieeDepuis", "3"}, {"departement", "69"}}},
      {s({}, {}, 20, "Lyon"), 3, {}, {{"publieeDepuis", "3"}}},
      {s({}, "2A", {}), 3, Codes{{"CDI", "CDD"}}, {{"publieeDepuis", "3"}, {"departement", "2A"}, {"typeContrat", "CDI,CDD"}}},
      {s({}, {}, {}), 3, Codes{std::vector<std::string>{}}, {{"publieeDepuis", "3"}}},
  };
  for (const auto& c : cases) {
    Fields expected{{"motsCles", "chef de projet"}, {"sort", "1"}};
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(search_params(c.search, c.max_days_old, c.codes), expected) << c.max_days_old;
  }

  config::Config cfg;
  // No setting means no filter, told apart from a list by an empty optional. A single string is
  // accepted as a list of one.
  EXPECT_FALSE(contract_types(cfg));
  cfg.france_travail = Json{{"contract_types", Json::array({"CDI", "MIS"})}};
  EXPECT_EQ(contract_types(cfg), (std::vector<std::string>{"CDI", "MIS"}));
  cfg.france_travail = Json{{"contract_types", "CDD"}};
  EXPECT_EQ(contract_types(cfg), (std::vector<std::string>{"CDD"}));
}

TEST(FranceTravailParse, OfferFieldsAndFallbacks) {
  models::Offer o = parse_offer(item("201ABCD"));
  EXPECT_EQ(o.source, "france_travail");
  EXPECT_EQ(o.source_id, "201ABCD");
  EXPECT_EQ(o.title, "Comptable H/F");
  EXPECT_EQ(o.url, "https://candidat.francetravail.fr/offres/recherche/detail/201ABCD");
  EXPECT_EQ(o.company, "CABINET DURAND");
  EXPECT_EQ(o.location, "69 - LYON 03");
  EXPECT_EQ(o.description, "Tenue de la comptabilité.");
  EXPECT_EQ(o.contract_type, "Contrat à durée indéterminée");
  EXPECT_EQ(o.salary, "Annuel de 32000,00 Euros à 36000,00 Euros");
  ASSERT_TRUE(o.published_at);
  // The "Z" of the service becomes an explicit +00:00 offset, and the zero milliseconds are not
  // shown.
  EXPECT_EQ(o.published_at->isoformat(), "2026-03-02T08:15:00+00:00");
  // raw keeps the item untouched, blanks around the title included.
  EXPECT_EQ(o.raw, item("201ABCD"));

  struct Case {
    Json changes;
    std::string url;
    std::optional<std::string> contract;
    std::optional<std::string> salary;
  };
  const std::string own = "https://candidat.francetravail.fr/offres/recherche/detail/1";
  // Each field has its order of choice. The address is the partner's, unless it is empty or a
  // javascript: one, then the service's own page. The contract is the label, then the code, then
  // none. The salary is the label, then the comment, then none. Null and an empty string count as
  // missing alike.
  const std::vector<Case> cases = {
      {{{"origineOffre", {{"urlOrigine", "https://www.hellowork.com/fr-fr/emplois/1.html"}}}},
       "https://www.hellowork.com/fr-fr/emplois/1.html", "Contrat à durée indéterminée",
       "Annuel de 32000,00 Euros à 36000,00 Euros"},
      {{{"origineOffre", {{"urlOrigine", ""}}}, {"typeContratLibelle", nullptr}}, own, "CDI",
       "Annuel de 32000,00 Euros à 36000,00 Euros"},
      {{{"origineOffre", {{"urlOrigine", "javascript:alert(1)"}}}, {"typeContratLibelle", ""}, {"typeContrat", nullptr}},
       own, std::nullopt, "Annuel de 32000,00 Euros à 36000,00 Euros"},
      {{{"salaire", {{"commentaire", "Selon profil"}}}}, own, "Contrat à durée indéterminée", "Selon profil"},
      {{{"salaire", {{"libelle", ""}, {"commentaire", "Selon profil"}}}}, own, "Contrat à durée indéterminée",
       "Selon profil"},
      {{{"salaire", Json::object()}}, own, "Contrat à durée indéterminée", std::nullopt},
  };
  for (const auto& c : cases) {
    Json it = item("1");
    // Replaces whole top-level values and does not merge them: a "salaire" given with only a
    // comment loses the label that item() had put there.
    for (auto kv = c.changes.begin(); kv != c.changes.end(); ++kv) it[kv.key()] = kv.value();
    models::Offer x = parse_offer(it);
    EXPECT_EQ(x.url, c.url) << c.changes.dump();
    EXPECT_EQ(x.contract_type, c.contract) << c.changes.dump();
    EXPECT_EQ(x.salary, c.salary) << c.changes.dump();
  }

  // An identifier cannot move the offer page elsewhere on the site.
  EXPECT_EQ(offer_url("../../x?y"), "https://candidat.francetravail.fr/offres/recherche/detail/..%2F..%2Fx%3Fy");
  Json bare{{"id", "2"}};
  // The id is the one field an offer cannot do without. A missing title becomes an empty string,
  // while the other fields stay unset.
  models::Offer b = parse_offer(bare);
  EXPECT_EQ(b.title, "");
  EXPECT_FALSE(b.company || b.location || b.description || b.contract_type || b.salary || b.published_at);

  Json no_id = item("1");
  no_id.erase("id");
  Json bad_date = item("1");
  bad_date["dateCreation"] = "le 2 mars";
  // A date that is present but unreadable is an error, whereas the bare item above shows that a
  // missing one is accepted.
  for (const auto& [bad, message] : std::vector<std::pair<Json, std::string>>{
           {no_id, "offre sans « id »"},
           {bad_date, "offre à la date illisible « dateCreation » : \"le 2 mars\""},
           {Json::array(), "offre qui n'est pas un objet JSON"}}) {
    try {
      parse_offer(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const AnswerError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

TEST(FranceTravailParse, CharacterReferencesAreDecodedNotStripped) {
  // Partner offers come with their texts escaped once; real markup never comes.
  Json it = item("1");
  // Trimming must come after decoding: the final &nbsp; is first turned into a no-break space and
  // then cut off like any other blank.
  it["intitule"] = "Administrateur Système &amp; Cloud - H/F&nbsp;";
  it["entreprise"] = {{"nom", "Temporis Experts &amp; Cadres"}};
  // Decoding is done once. "&amp;amp;" becomes "&amp;" and not "&", and the decoded <b> stays as
  // text. The no-break space inside the sentence is kept, unlike one at the end of a title.
  it["description"] = "En tant qu&#039;organisateur,&nbsp;tu g&eacute;res\nles &lt;b&gt;stocks&lt;/b&gt; &amp;amp; la caisse.";
  it["lieuTravail"] = {{"libelle", "17 - Saint-Pierre-d&#39;Oléron"}};
  it["salaire"] = {{"commentaire", "Selon profil &amp; expérience"}};
  models::Offer o = parse_offer(it);
  EXPECT_EQ(o.title, "Administrateur Système & Cloud - H/F");
  EXPECT_EQ(o.company, "Temporis Experts & Cadres");
  EXPECT_EQ(o.description, "En tant qu'organisateur,\u00a0tu géres\nles <b>stocks</b> &amp; la caisse.");
  EXPECT_EQ(o.location, "17 - Saint-Pierre-d'Oléron");
  EXPECT_EQ(o.salary, "Selon profil & expérience");
  EXPECT_EQ(o.raw, it) << "the item stays as the service wrote it";
  // A bare "&" is text too.
  it["entreprise"] = {{"nom", "R&D Conseil & Associés"}};
  EXPECT_EQ(parse_offer(it).company, "R&D Conseil & Associés");
}

TEST(FranceTravailParse, TotalOfContentRange) {
  // The total is what follows the last slash, so "a/b/12" gives 12. Blanks around it are allowed,
  // but the rest must be a whole number: "12x", "*" and an empty end give nothing. A number too
  // large for long long gives nothing as well, rather than an exception or a wrong value.
  const std::vector<std::pair<std::optional<std::string>, std::optional<long long>>> cases = {
      {"offres 0-149/1234", 1234},
      {"0-149/150", 150},
      {"a/b/12", 12},
      {"offres 0-149/ 99 ", 99},
      {"offres 0-149/*", std::nullopt},
      {"offres 0-149", std::nullopt},
      {"0-149/", std::nullopt},
      {"0-149/12x", std::nullopt},
      {"0-149/99999999999999999999999", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(total(header), expected) << header.value_or("<none>");
}

}  // namespace
}  // namespace veltora::sources::france_travail

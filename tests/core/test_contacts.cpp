#include "veltora/contacts.hpp"

#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/account.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/codec.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/gmail_alerts.hpp"
#include "veltora/store/offers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace veltora::contacts {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::CliRun;
using veltora::testing::write_text;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* KEY = "sk-ant-CONTACT-KEY-1";

Json text_block(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }

Json answer(Json content, const std::string& stop = "end_turn",
            Json usage = {{"input_tokens", 1000}, {"output_tokens", 100}}) {
  return Json{{"id", "msg_01"},     {"type", "message"},   {"role", "assistant"}, {"model", "m"},
              {"content", content}, {"stop_reason", stop}, {"usage", usage}};
}

// A final answer holding one result object (fields not given stay empty).
Json final_answer(const Json& fields, Json usage = {{"input_tokens", 1000}, {"output_tokens", 100}}) {
  Json r = Json::object();
  for (std::string_view f : FIELDS) r[std::string(f)] = fields.value(std::string(f), "");
  return answer(Json::array({text_block("Voici le résultat :\n" + r.dump())}), "end_turn", std::move(usage));
}

const Json OVERLOADED = {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}};
const Json BAD_KEY = {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}};

// The "Intitulé : " line of the offer text a request carries.
std::string title_of(const StubRequest& r) {
  const std::string text = r.json()["messages"][0]["content"].get<std::string>();
  const auto start = text.find("Intitulé : ") + std::string("Intitulé : ").size();
  return text.substr(start, text.find('\n', start) - start);
}

struct Offer {
  std::string title;
  std::optional<std::string> company = "Acme";
  std::string status = "new";
  std::optional<std::string> verdict = "postuler";
  std::optional<int> score = 80;
  int days_ago = 0;
  std::optional<std::string> description = std::nullopt;
  std::optional<long long> duplicate_of = std::nullopt;
  std::optional<std::string> checked = std::nullopt;
  std::optional<std::string> location = "Lyon";
};

class ContactsTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    log::set_level(log::Level::info);
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
    stub_ = std::make_unique<HttpStub>();
    use_dotenv({{"ANTHROPIC_BASE_URL", stub_->url()}, {"ANTHROPIC_API_KEY", KEY}});
    db_ = db::connect(db_path());
  }

  void TearDown() override {
    stub_.reset();
    db_.close();
    log::set_sink(nullptr);
    log::set_level(log::Level::warning);
    for (const auto& line : lines_) EXPECT_EQ(line.find(KEY), std::string::npos) << line;
    HomeTest::TearDown();
  }

  fs::path db_path() const { return home_ / "data" / "veltora.db"; }

  config::Config cfg() const {
    config::Config c;
    c.db_path = db_path();
    c.contacts = settings_;
    return c;
  }

  long long add(const Offer& o) {
    db_.execute(
        "INSERT INTO offers (source, source_id, title, company, location, description, url, fetched_at, status, "
        "verdict, score, duplicate_of, contact_checked_at) VALUES ('adzuna', ?, ?, ?, ?, ?, ?, datetime('now', ?), ?, "
        "?, ?, ?, ?)",
        {"id-" + std::to_string(++counter_), o.title, o.company, o.location, o.description,
         "https://emploi.example/" + std::to_string(counter_), "-" + std::to_string(o.days_ago) + " days", o.status,
         o.verdict, o.score, o.duplicate_of, o.checked});
    const long long id = db_.last_insert_rowid();
    db_.commit();
    return id;
  }

  db::Row offer_row(long long id) { return *db_.query_one(store::offers::CONTACT_OFFER_SQL + " WHERE o.id = ?", {id}); }
  db::Row offer(long long id) { return *db_.query_one("SELECT * FROM offers WHERE id = ?", {id}); }
  std::optional<db::Row> company(const std::string& key) {
    return db_.query_one("SELECT * FROM companies WHERE key = ?", {key});
  }
  long long count(const std::string& sql) { return *db_.query_one(sql)->integer("n"); }

  // Answers each request by the offer title it carries.
  void answer_by_title(std::map<std::string, StubResponse> replies) {
    stub_->on("POST", "/v1/messages", [replies = std::move(replies)](const StubRequest& r) {
      auto it = replies.find(title_of(r));
      return it != replies.end() ? it->second : StubResponse::json(OVERLOADED, 529);
    });
  }

  std::vector<std::string> titles_requested() {
    std::vector<std::string> out;
    for (const auto& r : stub_->requests("POST", "/v1/messages")) out.push_back(title_of(r));
    return out;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  Json settings_ = Json{{"concurrency", 1}};
  std::unique_ptr<HttpStub> stub_;
  db::Db db_;
  int counter_ = 0;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

// --- the answer --------------------------------------------------------------------------

TEST(ContactsParse, FieldsAreTrimmedTextAndOnlyWebAddressesStay) {
  struct Case {
    Json given;
    Json expected;  // fields not named are empty
  };
  const std::vector<Case> cases = {
      {{{"employer", "  Acme SA "}, {"intermediary", nullptr}, {"note", 0}}, {{"employer", "Acme SA"}}},
      {{{"employer", false}, {"note", 42}}, {{"note", "42"}}},
      // websites: kept with a scheme, completed when they look like a host, else dropped
      {{{"website", "acme.fr"}}, {{"website", "https://acme.fr"}}},
      {{{"website", "www.acme-group.fr/carrieres?x=1"}}, {{"website", "https://www.acme-group.fr/carrieres?x=1"}}},
      {{{"website", "HTTP://Acme.fr"}}, {{"website", "HTTP://Acme.fr"}}},
      {{{"website", "httpx://acme.fr"}}, {}},
      {{{"website", "javascript:alert(1)"}}, {}},
      {{{"website", "file:///etc/passwd"}}, {}},
      {{{"website", "//acme.fr"}}, {}},
      {{{"website", "moi@acme.fr"}}, {}},
      {{{"website", "localhost"}}, {}},
      {{{"website", "acme.fr onclick=x"}}, {}},
      // careers pages and sources are never completed
      {{{"careers_url", "jobs.acme.fr"}}, {}},
      {{{"careers_url", "https://jobs.acme.fr/offres"}}, {{"careers_url", "https://jobs.acme.fr/offres"}}},
      {{{"careers_url", "javascript:alert(1)"}}, {}},
      {{{"email_source", "https://acme.fr/mentions-legales"}}, {{"email_source", "https://acme.fr/mentions-legales"}}},
      {{{"email_source", "httpx:acme.fr"}}, {}},
      // an address needs its form and a web page as source
      {{{"email", "recrutement@acme.fr"}, {"email_source", "https://acme.fr/contact"}},
       {{"email", "recrutement@acme.fr"}, {"email_source", "https://acme.fr/contact"}}},
      {{{"email", "recrutement@acme.fr"}, {"email_source", "acme.fr/contact"}}, {}},
      {{{"email", "recrutement@acme.fr"}, {"email_source", "httpx://acme.fr"}}, {}},
      {{{"email", "recrutement@acme.fr"}}, {}},
      {{{"email", "recrutement(at)acme.fr"}, {"email_source", "https://acme.fr"}}, {}},
      {{{"email", "rh@acme"}, {"email_source", "https://acme.fr"}}, {}},
      {{{"email", "Écrire à rh@acme.fr"}, {"email_source", "https://acme.fr"}}, {}},
  };
  for (const auto& c : cases) {
    Result expected;
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) expected[it.key()] = it.value().get<std::string>();
    EXPECT_EQ(parse_result(c.given.dump()).to_json(), expected.to_json()) << c.given.dump();
  }
}

TEST(ContactsParse, TheObjectIsTakenBetweenTheFirstAndLastBrace) {
  EXPECT_EQ(parse_result("J'ai trouvé : {\"employer\": \"Acme\", \"note\": \"ok {x}\"} Bonne chance !").to_json(),
            (Json{{"employer", "Acme"}, {"intermediary", ""}, {"website", ""}, {"careers_url", ""}, {"email", ""},
                  {"email_source", ""}, {"note", "ok {x}"}}));
  for (const char* text : {"Aucun résultat.", "} puis {", "{ sans fin"}) {
    try {
      parse_result(text);
      ADD_FAILURE() << text;
    } catch (const LLMError& e) {
      EXPECT_STREQ(e.what(), "réponse sans JSON") << text;
    }
  }
  EXPECT_THROW(parse_result("{employer: Acme}"), InputError);
}

// --- offer text and store ------------------------------------------------------------------

TEST_F(ContactsTest, OfferTextCarriesTheLongestDescriptionCutInCodePoints) {
  std::string longest;
  for (int i = 0; i < 6000; ++i) longest += "é";
  const long long id = add({.title = "Développeuse C++", .company = std::nullopt, .description = "courte",
                            .location = std::nullopt});
  add({.title = "Développeuse C++", .description = longest, .duplicate_of = id});
  add({.title = "Développeuse C++", .description = "moyenne", .duplicate_of = id});

  const std::string text = format_offer(offer_row(id));
  const std::string head =
      "Intitulé : Développeuse C++\nEntreprise affichée : non précisée\nLieu : non précisé\nLien de l'offre : "
      "https://emploi.example/1\n\nDescription :\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size()), longest.substr(0, 5000 * std::string("é").size()));

  const long long bare = add({.title = "Chef de projet", .company = "Acme", .location = "Paris"});
  EXPECT_EQ(format_offer(offer_row(bare)),
            "Intitulé : Chef de projet\nEntreprise affichée : Acme\nLieu : Paris\nLien de l'offre : "
            "https://emploi.example/4");
}

TEST_F(ContactsTest, SavedResultsKeepKnownFieldsAndMarkIntermediaries) {
  const long long first = add({.title = "Dev", .company = "ACME"});
  Result full;
  full.employer = "Acme";
  full.website = "https://acme.fr";
  full.careers_url = "https://acme.fr/jobs";
  full.email = "rh@acme.fr";
  full.email_source = "https://acme.fr/contact";
  full.note = "Formulaire en ligne";
  save(db_, offer_row(first), full);
  db_.commit();

  // A later search that finds less keeps what is known, but its note (even empty) replaces.
  const long long second = add({.title = "Dev 2", .company = "Acme S.A."});
  Result less;
  less.employer = "ACME";
  less.email_source = "https://acme.fr/autre";
  save(db_, offer_row(second), less);
  db_.commit();
  auto row = company("acme");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("name"), "ACME");
  EXPECT_EQ(row->str("website"), "https://acme.fr");
  EXPECT_EQ(row->str("careers_url"), "https://acme.fr/jobs");
  EXPECT_EQ(row->str("email"), "rh@acme.fr");
  EXPECT_EQ(row->str("email_source"), "https://acme.fr/contact");
  EXPECT_EQ(row->str("note"), "");
  EXPECT_EQ(row->integer("is_intermediary"), 0);
  EXPECT_EQ(offer(second).str("company_key"), "acme");
  EXPECT_EQ(offer(second).str("employer"), "ACME");
  EXPECT_TRUE(offer(second).is_null("intermediary"));
  EXPECT_EQ(offer(second).str("contact_checked_at").size(), 19u);

  // A board with no named client: the board's row is marked, its offers are searched again.
  const long long board = add({.title = "Data", .company = "Free-Work"});
  Result unnamed;
  unnamed.intermediary = "Free-Work";
  unnamed.website = "https://free-work.com";
  save(db_, offer_row(board), unnamed);
  db_.commit();
  EXPECT_EQ(company("free work")->integer("is_intermediary"), 1);
  EXPECT_EQ(company("free work")->str("website"), "https://free-work.com");
  EXPECT_EQ(offer(board).str("company_key"), "free work");
  EXPECT_TRUE(offer(board).is_null("employer"));
  EXPECT_EQ(offer(board).str("intermediary"), "Free-Work");
  const long long board2 = add({.title = "Data 2", .company = "FREE WORK"});
  EXPECT_FALSE(reuse_known(db_, offer_row(board2)));
  EXPECT_TRUE(offer(board2).is_null("contact_checked_at"));

  // A firm recruiting for a named client: the firm is marked, the offer goes to the client.
  const long long firm = add({.title = "Comptable", .company = "Hays"});
  Result client;
  client.employer = "Boulangeries Martin";
  client.intermediary = "Hays";
  save(db_, offer_row(firm), client);
  db_.commit();
  EXPECT_EQ(company("hays")->integer("is_intermediary"), 1);
  EXPECT_EQ(company("hays")->str("name"), "Hays");
  EXPECT_EQ(company("boulangeries martin")->integer("is_intermediary"), 0);
  EXPECT_EQ(offer(firm).str("company_key"), "boulangeries martin");
  // ... and stays marked when a later search names it as the employer.
  Result itself;
  itself.employer = "Hays";
  save(db_, offer_row(firm), itself);
  db_.commit();
  EXPECT_EQ(company("hays")->integer("is_intermediary"), 1);

  // Reuse attaches to a known employer and leaves the intermediary alone.
  const long long later = add({.title = "Dev 3", .company = "acme"});
  db_.execute("UPDATE offers SET intermediary = 'Indeed' WHERE id = ?", {later});
  EXPECT_TRUE(reuse_known(db_, offer_row(later)));
  db_.commit();
  EXPECT_EQ(offer(later).str("employer"), "ACME");
  EXPECT_EQ(offer(later).str("company_key"), "acme");
  EXPECT_EQ(offer(later).str("intermediary"), "Indeed");
  EXPECT_FALSE(offer(later).is_null("contact_checked_at"));

  // Nothing to key on: the offer is marked searched without a company.
  const long long nameless = add({.title = "Anonyme", .company = std::nullopt});
  save(db_, offer_row(nameless), Result{});
  db_.commit();
  EXPECT_TRUE(offer(nameless).is_null("company_key"));
  EXPECT_FALSE(offer(nameless).is_null("contact_checked_at"));
  EXPECT_EQ(company_of(db_, nameless),
            (Json{{"employer", nullptr}, {"intermediary", nullptr}, {"contact_checked_at", offer(nameless).str("contact_checked_at")},
                  {"name", nullptr}, {"website", nullptr}, {"careers_url", nullptr}, {"email", nullptr},
                  {"email_source", nullptr}, {"note", nullptr}, {"is_intermediary", nullptr}}));
  EXPECT_EQ(company_of(db_, 9999), Json::object());
}

// --- one offer -----------------------------------------------------------------------------

TEST_F(ContactsTest, LookupContinuesAPausedTurnAndRecordsEachAnswer) {
  settings_ = {{"model", "claude-sonnet-5-5"}, {"effort", "medium"}, {"max_searches", 2}, {"max_fetches", 5}};
  const long long id = add({.title = "Développeuse", .company = "Acme", .description = "Poste à Lyon."});
  const Json paused_content = Json::array(
      {text_block("Je cherche le site."),
       Json{{"type", "server_tool_use"}, {"id", "srvtoolu_1"}, {"name", "web_search"},
            {"input", {{"query", "Acme Lyon"}}}},
       Json{{"type", "web_search_tool_result"}, {"tool_use_id", "srvtoolu_1"},
            {"content", Json::array({Json{{"type", "web_search_result"}, {"url", "https://acme.fr"},
                                          {"title", "Acme"}, {"page_age", nullptr}}})}},
       Json{{"type", "text"}, {"text", "Suite"}, {"citations", nullptr}}});
  stub_->on("POST", "/v1/messages",
            StubResponse::json(answer(paused_content, "pause_turn",
                                      {{"input_tokens", 1000},
                                       {"output_tokens", 100},
                                       {"server_tool_use", {{"web_search_requests", 1}}}})));
  stub_->on("POST", "/v1/messages",
            StubResponse::json(final_answer({{"employer", "Acme"},
                                             {"website", "acme.fr"},
                                             {"careers_url", "jobs.acme.fr"},
                                             {"email", "recrutement@acme.fr"},
                                             {"email_source", "https://acme.fr/contact"},
                                             {"note", "Réponse rapide"}},
                                            {{"input_tokens", 2000},
                                             {"output_tokens", 234},
                                             {"cache_read_input_tokens", 500}})));

  const LookupResult got = lookup(cfg(), id);

  const auto requests = stub_->requests("POST", "/v1/messages");
  ASSERT_EQ(requests.size(), 2u);
  const Json first = requests[0].json();
  EXPECT_EQ(requests[0].query, "");
  EXPECT_FALSE(requests[0].has_header("anthropic-beta"));
  EXPECT_EQ(first["model"], "claude-sonnet-5-5");
  EXPECT_EQ(first["max_tokens"], 4000);
  EXPECT_FALSE(first.contains("fallbacks"));
  EXPECT_EQ(first["output_config"], (Json{{"effort", "medium"}}));
  EXPECT_EQ(first["system"], Json::array({Json{{"type", "text"},
                                              {"text", INSTRUCTIONS},
                                              {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_EQ(first["tools"],
            Json::array({Json{{"type", "web_search_20250305"},
                              {"name", "web_search"},
                              {"max_uses", 2},
                              {"user_location", {{"type", "approximate"}, {"country", "FR"}}}},
                         Json{{"type", "web_fetch_20250910"},
                              {"name", "web_fetch"},
                              {"max_uses", 5},
                              {"max_content_tokens", 8000}}}));
  EXPECT_EQ(first["messages"], Json::array({Json{{"role", "user"}, {"content", format_offer(offer_row(id))}}}));

  // The continuation: same parameters, the paused content sent back without its empty fields.
  Json second = requests[1].json();
  Json sent_back = paused_content;
  sent_back[2]["content"][0].erase("page_age");
  sent_back[3].erase("citations");
  EXPECT_EQ(second["messages"], Json::array({first["messages"][0], Json{{"role", "assistant"}, {"content", sent_back}}}));
  second.erase("messages");
  Json first_rest = first;
  first_rest.erase("messages");
  EXPECT_EQ(second, first_rest);

  // One usage row per answer; the run's cost is their sum, shown to 4 decimals.
  auto usage = db_.query("SELECT * FROM llm_usage ORDER BY id");
  ASSERT_EQ(usage.size(), 2u);
  for (const auto& u : usage) {
    EXPECT_EQ(u.str("task"), "contact");
    EXPECT_EQ(u.integer("offer_id"), id);
    EXPECT_EQ(u.str("model"), "claude-sonnet-5-5");
  }
  EXPECT_NEAR(*usage[0].real("cost_usd"), 0.013, 1e-12);
  EXPECT_NEAR(*usage[1].real("cost_usd"), 0.00644, 1e-12);
  EXPECT_EQ(usage[1].integer("cache_read"), 500);
  EXPECT_DOUBLE_EQ(got.cost_usd, 0.0194);

  EXPECT_EQ(got.company, (Json{{"employer", "Acme"},
                               {"intermediary", nullptr},
                               {"contact_checked_at", offer(id).str("contact_checked_at")},
                               {"name", "Acme"},
                               {"website", "https://acme.fr"},
                               {"careers_url", ""},
                               {"email", "recrutement@acme.fr"},
                               {"email_source", "https://acme.fr/contact"},
                               {"note", "Réponse rapide"},
                               {"is_intermediary", 0}}));
  EXPECT_EQ(offer(id).str("company_key"), "acme");
}

TEST_F(ContactsTest, LookupStopsAfterFourRequestsAndParsesTheLastAnswer) {
  const long long id = add({.title = "Dev"});
  for (int i = 0; i < 3; ++i)
    stub_->on("POST", "/v1/messages", StubResponse::json(answer(Json::array({text_block("...")}), "pause_turn")));
  stub_->on("POST", "/v1/messages",
            StubResponse::json(answer(Json::array({text_block("{\"employer\": \"Acme\"}")}), "pause_turn")));
  stub_->on("POST", "/v1/messages", StubResponse::json(final_answer({{"employer", "Trop tard"}})));

  const LookupResult got = lookup(cfg(), id);
  EXPECT_EQ(got.company["employer"], "Acme");
  const auto requests = stub_->requests("POST", "/v1/messages");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].json()["messages"].size(), 4u);
  EXPECT_EQ(count("SELECT count(*) AS n FROM llm_usage"), 4);
}

TEST_F(ContactsTest, LookupFailuresWriteNothing) {
  const long long id = add({.title = "Dev"});
  struct Case {
    std::vector<StubResponse> replies;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({{StubResponse::json(answer(Json::array({text_block("...")}), "pause_turn")),
                    StubResponse::json(answer(Json::array({text_block("Je ne peux pas.")}), "refusal"))},
                   "refus du modèle"});
  cases.push_back({{StubResponse::json(answer(Json::array({text_block("Rien trouvé.")})))}, "réponse sans JSON"});
  cases.push_back({{StubResponse::json(answer(Json::array({text_block("{employer}")})))}, "InputError"});
  cases.push_back({{StubResponse::json(OVERLOADED, 529)}, "Erreur de l'API Anthropic (HTTP 529 overloaded_error) : Overloaded"});
  cases.push_back({{StubResponse::json(BAD_KEY, 401)}, std::string(AUTH_MESSAGE)});
  for (auto& c : cases) {
    stub_->reset();
    for (auto& r : c.replies) stub_->on("POST", "/v1/messages", r);
    try {
      lookup(cfg(), id, nullptr, true);
      ADD_FAILURE() << c.message;
    } catch (const LLMError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const InputError&) {
      EXPECT_EQ("InputError", c.message);
    } catch (const OperationError& e) {
      EXPECT_EQ(e.what(), c.message);
    } catch (const llm::AuthenticationError& e) {
      ADD_FAILURE() << "authentication error not turned into the user message: " << e.what();
    } catch (const llm::ApiError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(count("SELECT count(*) AS n FROM llm_usage"), 0) << c.message;
    EXPECT_EQ(count("SELECT count(*) AS n FROM companies"), 0) << c.message;
    EXPECT_TRUE(offer(id).is_null("contact_checked_at")) << c.message;
  }

  stub_->reset();
  try {
    lookup(cfg(), 4242);
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "offre introuvable");
  }
  EXPECT_EQ(stub_->count(), 0u);
}

TEST_F(ContactsTest, LookupReusesAKnownCompanyUnlessForced) {
  const long long first = add({.title = "Dev", .company = "Acme"});
  stub_->on("POST", "/v1/messages", StubResponse::json(final_answer({{"employer", "Acme"}, {"website", "https://acme.fr"}})));
  lookup(cfg(), first);
  ASSERT_EQ(stub_->count(), 1u);

  const long long second = add({.title = "Dev 2", .company = "ACME"});
  const LookupResult reused = lookup(cfg(), second);
  EXPECT_EQ(stub_->count(), 1u);
  EXPECT_EQ(reused.cost_usd, 0.0);
  EXPECT_EQ(reused.company["website"], "https://acme.fr");
  EXPECT_EQ(reused.company["employer"], "Acme");

  const LookupResult forced = lookup(cfg(), second, nullptr, true);
  EXPECT_EQ(stub_->count(), 2u);
  EXPECT_GT(forced.cost_usd, 0.0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM llm_usage WHERE offer_id = " + std::to_string(second)), 1);
}

TEST_F(ContactsTest, AnOfferFromAHelloWorkAlertSendsItsPageNeverTheRecipientsAddress) {
  // HelloWork's click links carry the recipient's address before the offer page they open.
  const std::string address = "camille.martin@example.fr";
  const std::string carried = address + "\U0001FAA2https://www.hellowork.com/fr-fr/emplois/78325445.html"
                                        "?utm_source=alerte&utm_medium=email&utm_campaign=alerte_quotidienne";
  const std::string click = "https://emails.hellowork.com/clic/0b7f3c1e-5d2a-4c8e-9a61-2f4d8e7c1b90/3/9f8e7d6c5b4a/" +
                            codec::base64url_encode(carried);
  const std::string mail =
      "<html><body><table class=\"offer\"><tr><td><a href=\"" + click +
      "\">Assistant ressources humaines H/F</a><p>Groupe Iris · Lyon 3e</p><p>CDI</p>"
      "<a href=\"#\" style=\"color:#fff\">Voir l'offre</a></td></tr></table></body></html>";
  const auto offers = sources::alerts::extract_offers(mail, models::DateTime::parse("2026-03-12T08:15:00+00:00"),
                                                     std::string("18d2f0a1b2c3d4e5"));
  ASSERT_EQ(offers.size(), 1u);
  store::offers::upsert(db_, offers[0]);
  db_.commit();
  const long long id = *db_.query_one("SELECT id FROM offers WHERE source = 'hellowork'")->integer("id");
  stub_->on("POST", "/v1/messages", StubResponse::json(final_answer({{"employer", "Groupe Iris"}})));

  lookup(cfg(), id);

  const auto sent = stub_->requests("POST", "/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].json()["messages"][0]["content"].get<std::string>(),
              HasSubstr("Lien de l'offre : https://www.hellowork.com/fr-fr/emplois/78325445.html"));
  // Neither the address nor the link that carries it, in any form.
  for (const std::string& secret : {address, std::string("emails.hellowork.com"), codec::base64url_encode(carried)})
    EXPECT_EQ(sent[0].raw().find(secret), std::string::npos) << secret;
  const db::Row stored = offer(id);
  for (const char* column : {"url", "title", "company", "location", "raw", "via", "source_id"})
    EXPECT_EQ(stored.str(column).find("camille.martin"), std::string::npos) << column;
}

TEST_F(ContactsTest, RelayedSearchesCarryTheirTask) {
  use_dotenv({{"VELTORA_API_URL", stub_->url()}, {"ANTHROPIC_API_KEY", KEY}});
  account::save("tok-session-contact", "moi@example.fr");
  const long long id = add({.title = "Dev"});
  stub_->on("POST", "/anthropic/v1/messages", StubResponse::json(final_answer({{"employer", "Acme"}})));
  lookup(cfg(), id);
  const auto sent = stub_->requests("POST", "/anthropic/v1/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Veltora-Task"), "contact");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-session-contact");
}

TEST_F(ContactsTest, TwoSearchesOfOneCompanyAtOnceBothStore) {
  const long long a = add({.title = "Dev A", .company = "Acme"});
  const long long b = add({.title = "Dev B", .company = "ACME"});
  Result first, second;
  first.employer = "Acme";
  first.website = "https://acme.fr";
  second.employer = "ACME";
  second.email = "rh@acme.fr";
  second.email_source = "https://acme.fr/contact";

  // The first write is not committed yet when the second one starts on its own connection.
  db::Db one = db::connect(db_path());
  save(one, offer_row(a), first);
  std::string failure;
  std::thread other([&] {
    try {
      db::Db two = db::connect(db_path());
      save(two, *two.query_one(store::offers::CONTACT_OFFER_SQL + " WHERE o.id = ?", {b}), second);
      two.commit();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  std::this_thread::sleep_for(100ms);  // lets the other write reach the store's lock
  one.commit();
  other.join();

  EXPECT_EQ(failure, "");
  auto row = company("acme");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("name"), "ACME");
  EXPECT_EQ(row->str("website"), "https://acme.fr");
  EXPECT_EQ(row->str("email"), "rh@acme.fr");
  EXPECT_EQ(offer(a).str("company_key"), "acme");
  EXPECT_EQ(offer(b).str("company_key"), "acme");
}

// --- the run -------------------------------------------------------------------------------

TEST_F(ContactsTest, RunSelectsApplicationsFirstThenGoodRecentOffersWithinItsLimit) {
  settings_ = {{"concurrency", 1}, {"max_per_run", 2}, {"min_score", 55}};
  add({.title = "entretien", .company = "Alpha", .status = "interview", .verdict = "ecarter", .score = 10});
  add({.title = "candidature", .company = "Beta", .status = "applied", .verdict = std::nullopt, .score = std::nullopt});
  add({.title = "proposition", .company = "Omega", .status = "offer", .score = 50});
  add({.title = "bonne", .company = "Gamma", .score = 90});
  add({.title = "spontanee", .company = "Delta", .verdict = "spontanee", .score = 55});
  const long long canonical = add({.title = "canonique", .company = "Zeta", .score = 70});
  // never selected:
  add({.title = "trop basse", .company = "Epsilon", .score = 54});
  add({.title = "ecartee", .company = "Eta", .verdict = "ecarter", .score = 95});
  add({.title = "sans verdict", .company = "Theta", .verdict = std::nullopt, .score = 95});
  add({.title = "refusee", .company = "Iota", .status = "rejected", .score = 99});
  add({.title = "abandonnee", .company = "Kappa", .status = "dismissed", .score = 99});
  add({.title = "ancienne", .company = "Lambda", .score = 95, .days_ago = 15});
  add({.title = "doublon", .company = "Mu", .score = 99, .duplicate_of = canonical});
  add({.title = "deja vue", .company = "Nu", .score = 99, .checked = "2026-01-01 00:00:00"});
  stub_->on("POST", "/v1/messages", [](const StubRequest& r) {
    return StubResponse::json(final_answer({{"employer", "Société " + title_of(r)}}));
  });

  ContactsSummary s = run(cfg(), nullptr, 0);  // 0: the configured maximum
  EXPECT_EQ(s.checked, 2);
  EXPECT_THAT(titles_requested(), ElementsAre("proposition", "entretien"));
  s = run(cfg(), nullptr, 3);
  EXPECT_EQ(s.checked, 3);
  EXPECT_THAT(titles_requested(), ElementsAre("proposition", "entretien", "candidature", "bonne", "canonique"));
  s = run(cfg());
  EXPECT_EQ(s.checked, 1);
  s = run(cfg());
  EXPECT_EQ(s.checked, 0);
  EXPECT_THAT(titles_requested(),
              ElementsAre("proposition", "entretien", "candidature", "bonne", "canonique", "spontanee"));
  EXPECT_EQ(s.errors.size(), 0u);
}

TEST_F(ContactsTest, RunSearchesEachCompanyOnceAndBoardsEachTime) {
  settings_ = {{"concurrency", 3}};
  add({.title = "acme 1", .company = "Acme", .score = 90});
  add({.title = "acme 2", .company = "ACME", .score = 80});
  add({.title = "board 1", .company = "Free-Work", .score = 85});
  add({.title = "board 2", .company = "Free-Work", .score = 75});
  answer_by_title({
      {"acme 1", StubResponse::json(final_answer({{"employer", "Acme"},
                                                  {"email", "rh@acme.fr"},
                                                  {"email_source", "https://acme.fr/contact"}}))},
      {"board 1", StubResponse::json(final_answer({{"intermediary", "Free-Work"}}))},
      {"board 2", StubResponse::json(final_answer({{"employer", "Banque Dupont"}, {"intermediary", "Free-Work"}}))},
  });

  const ContactsSummary s = run(cfg());
  EXPECT_THAT(titles_requested(), UnorderedElementsAre("acme 1", "board 1", "board 2"));
  EXPECT_EQ(s.checked, 4);
  EXPECT_EQ(s.found, 1);
  EXPECT_THAT(s.errors, ::testing::IsEmpty());
  EXPECT_NEAR(s.cost_usd, *db_.query_one("SELECT sum(cost_usd) AS c FROM llm_usage")->real("c"), 1e-12);
  EXPECT_NEAR(s.cost_usd, 3 * 0.003, 1e-12);
  EXPECT_EQ(count("SELECT count(*) AS n FROM offers WHERE company_key = 'acme'"), 2);
  EXPECT_EQ(count("SELECT count(*) AS n FROM offers WHERE contact_checked_at IS NULL"), 0);
}

TEST_F(ContactsTest, RunListsFailedOffersAndGoesOn) {
  settings_ = {{"concurrency", 3}};
  add({.title = "refus", .company = "Refus", .score = 90});
  add({.title = "panne", .company = "Panne", .score = 89});
  add({.title = "bavard", .company = "Bavard", .score = 88});
  add({.title = "illisible", .company = "Illisible", .score = 87});
  const long long nameless = add({.title = "sans nom", .company = std::nullopt, .score = 86});
  const long long good = add({.title = "bon", .company = "Bon", .score = 85});
  answer_by_title({
      {"refus", StubResponse::json(answer(Json::array({text_block("Non.")}), "refusal"))},
      {"panne", StubResponse::json(OVERLOADED, 529)},
      {"bavard", StubResponse::json(answer(Json::array({text_block("Je n'ai rien trouvé.")})))},
      {"illisible", StubResponse::json(answer(Json::array({text_block("{employer: x}")})))},
      {"sans nom", StubResponse::json(answer(Json::array({text_block("Non.")}), "refusal"))},
      {"bon", StubResponse::json(final_answer({{"employer", "Bon"}}))},
  });

  const ContactsSummary s = run(cfg());
  EXPECT_EQ(s.checked, 1);
  EXPECT_EQ(s.found, 0);
  ASSERT_EQ(s.errors.size(), 5u);
  std::vector<std::string> heads;
  for (const auto& e : s.errors) heads.push_back(e.substr(0, e.find(" : ")));
  EXPECT_THAT(heads, UnorderedElementsAre("Refus", "Panne", "Bavard", "Illisible", "offre " + std::to_string(nameless)));
  EXPECT_THAT(s.errors, ::testing::Contains("Refus : refus du modèle"));
  EXPECT_THAT(s.errors, ::testing::Contains("Bavard : réponse sans JSON"));
  EXPECT_THAT(s.errors, ::testing::Contains("Panne : Erreur de l'API Anthropic (HTTP 529 overloaded_error) : Overloaded"));
  bool warned = false;
  for (const auto& line : log_lines())
    warned = warned || (line.find("WARNING veltora.contacts: Contact non trouvé pour Refus : refus du modèle") !=
                        std::string::npos);
  EXPECT_TRUE(warned);
  EXPECT_EQ(count("SELECT count(*) AS n FROM offers WHERE contact_checked_at IS NULL"), 5);
  EXPECT_FALSE(offer(good).is_null("contact_checked_at"));
  EXPECT_EQ(count("SELECT count(*) AS n FROM llm_usage"), 1);

  // The failed ones are tried again at the next run.
  stub_->reset();
  stub_->on("POST", "/v1/messages", StubResponse::json(final_answer(Json::object())));
  EXPECT_EQ(run(cfg()).checked, 5);
}

TEST_F(ContactsTest, AuthenticationFailureStopsTheRunAndStoresNoSearch) {
  settings_ = {{"concurrency", 2}};
  const long long known = add({.title = "connue", .company = "Connue", .score = 95});
  db_.execute("INSERT INTO companies (key, name, checked_at) VALUES ('connue', 'Connue', '2026-01-01 00:00:00')");
  db_.commit();
  add({.title = "a", .company = "A", .score = 90});
  add({.title = "b", .company = "B", .score = 89});
  add({.title = "c", .company = "C", .score = 88});
  add({.title = "d", .company = "D", .score = 87});
  std::latch refused(1);
  std::atomic<int> in_flight{0};
  stub_->on("POST", "/v1/messages", [&](const StubRequest& r) {
    ++in_flight;
    const std::string title = title_of(r);
    StubResponse reply = StubResponse::json(final_answer({{"employer", "Société " + title}}));
    if (title == "a") {
      reply = StubResponse::json(BAD_KEY, 401);
      refused.count_down();
    } else if (title == "b") {
      refused.wait();  // still running when the refusal comes in
      std::this_thread::sleep_for(50ms);
    }
    --in_flight;
    return reply;
  });

  try {
    run(cfg());
    ADD_FAILURE() << "no error";
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)");
  }
  EXPECT_EQ(in_flight.load(), 0);  // the running searches were waited for
  EXPECT_EQ(count("SELECT count(*) AS n FROM llm_usage"), 0);
  EXPECT_EQ(count("SELECT count(*) AS n FROM offers WHERE contact_checked_at IS NOT NULL"), 1);
  EXPECT_EQ(offer(known).str("company_key"), "connue");  // committed before the searches
}

TEST_F(ContactsTest, DisabledRunDoesNothingButLookupStillWorks) {
  settings_ = {{"enabled", false}};
  const long long id = add({.title = "Dev"});
  const ContactsSummary s = run(cfg());
  EXPECT_EQ(s.checked, 0);
  EXPECT_EQ(s.found, 0);
  EXPECT_EQ(s.cost_usd, 0.0);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(stub_->count(), 0u);
  stub_->on("POST", "/v1/messages", StubResponse::json(final_answer({{"employer", "Acme"}})));
  EXPECT_EQ(lookup(cfg(), id).company["employer"], "Acme");
}

// --- the command ---------------------------------------------------------------------------

TEST_F(ContactsTest, CommandPrintsTheSummaryAndExitsByItsErrors) {
  auto cli = [](std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = cli::main(args, out, err);
    return CliRun{code, out.str(), err.str()};
  };
  write_text(home_ / "config.toml", "[contacts]\nconcurrency = 1\nmax_per_run = 1\n");
  add({.title = "un", .company = "Un", .score = 90});
  add({.title = "deux", .company = "Deux", .score = 80});
  add({.title = "trois", .company = "Trois", .score = 70});
  answer_by_title({
      {"un", StubResponse::json(final_answer({{"employer", "Un"},
                                              {"email", "rh@un.fr"},
                                              {"email_source", "https://un.fr/contact"}},
                                             {{"input_tokens", 1'000'000},
                                              {"output_tokens", 0},
                                              {"server_tool_use", {{"web_search_requests", 1}}}}))},
      {"deux", StubResponse::json(answer(Json::array({text_block("Non.")}), "refusal"))},
      {"trois", StubResponse::json(BAD_KEY, 401)},
  });

  CliRun ok = cli({"contacts"});
  EXPECT_EQ(ok.out, "1 offre(s) vérifiée(s), 1 adresse(s) de contact trouvée(s) — coût ≈ 2.01 $\n");
  EXPECT_EQ(ok.code, 0);

  CliRun failed = cli({"contacts", "--limit", "1"});
  EXPECT_EQ(failed.out,
            "0 offre(s) vérifiée(s), 0 adresse(s) de contact trouvée(s) — coût ≈ 0.00 $\n"
            "  échec : Deux : refus du modèle\n");
  EXPECT_EQ(failed.code, 1);

  CliRun refused = cli({"contacts", "--limit", "2"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Erreur : Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)\n");

  EXPECT_EQ(cli({"contacts", "--limit", "x"}).code, 2);
  CliRun help = cli({"contacts", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("nombre maximum d'offres à traiter"));
}

}  // namespace
}  // namespace veltora::contacts

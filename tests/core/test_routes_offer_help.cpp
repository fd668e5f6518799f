// The routes of help on one offer (letter, short message, chat, contact, offers added by
// hand) against a real server on a free port, with the model and an offer page stubbed.
#include "support/capture.hpp"
#include "support/http_stub.hpp"
#include "support/model_answer.hpp"
#include "support/local_server.hpp"
#include "support/pdf.hpp"

#include "veltora/contacts.hpp"
#include "veltora/db.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/store/offers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <vector>

namespace veltora::web {
namespace {

using test::HttpStub;
using test::RawAnswer;
using test::StubRequest;
using test::StubResponse;
using ::testing::HasSubstr;
using veltora::testing::make_pdf;
using veltora::testing::write_text;

const std::string CV = "Jeanne Martin developpeuse Python";
const std::string AUTH = "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)";
const Json BAD_KEY = {{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}};

Json answer_text(const std::string& text) { return veltora::testing::model_text(text); }

// What a model request asks for, told apart by its schema or its tools.
std::string kind_of(const StubRequest& r) {
  const Json j = r.json();
  if (j.contains("tools")) return "contact";
  if (!j.contains("output_config") || !j["output_config"].contains("format")) return "chat";
  const Json& props = j["output_config"]["format"]["schema"]["properties"];
  for (const char* key : {"subject", "message", "is_job_offer", "score"})
    if (props.contains(key)) return key;
  return "?";
}

class OfferHelpRoutes : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    // The offer pages are stubs on 127.0.0.1.
    testing::set_env("VELTORA_ALLOW_LOCAL_FETCH", "1");
    model_ = std::make_unique<HttpStub>();
    site_ = std::make_unique<HttpStub>();
    use_dotenv({{"ANTHROPIC_BASE_URL", model_->url()}, {"ANTHROPIC_API_KEY", "sk-ant-test"}});
    write_text(home_ / "cv.pdf", make_pdf({CV}));
    configure("");
    model_->on("POST", "/v1/messages", [this](const StubRequest& r) { return answer(r); });
    start();
  }
  void TearDown() override {
    LocalServerTest::TearDown();
    model_.reset();
    site_.reset();
  }

  void configure(const std::string& extra) {
    write_config(fmt::format(
        "[general]\nauto_refresh_hours = 0\n\n[profile]\nname = \"Jeanne Martin\"\ncv_fr = \"{}\"\n\n"
        "[letters]\ntemplate = \"lettre.md\"\n\n[contacts]\nmodel = \"claude-haiku-5-5\"\n\n"
        "[scoring]\nmodel = \"claude-haiku-5-5\"\n\n[france_travail]\nenabled = false\n\n"
        "[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n{}",
        (home_ / "cv.pdf").string(), extra));
  }

  StubResponse answer(const StubRequest& r) {
    if (refuse_key_) return StubResponse::json(BAD_KEY, 401);
    if (fail_status_ == 200) return StubResponse::json(answer_text("pas de JSON ici"));
    if (fail_status_ != 0)
      return StubResponse::json({{"type", "error"}, {"error", {{"type", fail_type_}, {"message", "Overloaded"}}}},
                                fail_status_);
    const std::string kind = kind_of(r);
    if (kind == "subject") return StubResponse::json(answer_text(R"({"subject": "Objet : Candidature", "body": "Madame, Monsieur,"})"));
    if (kind == "message") return StubResponse::json(answer_text(R"({"message": "Bonjour, je postule."})"));
    if (kind == "is_job_offer")
      return StubResponse::json(answer_text(Json{{"is_job_offer", true},
                                                 {"title", "Développeur Python"},
                                                 {"company", extracted_company_},
                                                 {"location", "Lyon"},
                                                 {"contract_type", "CDI"},
                                                 {"salary", ""}}
                                                .dump()));
    if (kind == "score")
      return StubResponse::json(answer_text(Json{{"score", 81},
                                                 {"verdict", "postuler"},
                                                 {"language", "fr"},
                                                 {"seniority", "confirme"},
                                                 {"salary", "inconnu"},
                                                 {"reasons", Json::array({"Python"})},
                                                 {"concerns", Json::array()}}
                                                .dump()));
    if (kind == "contact")
      return StubResponse::json(answer_text("Résultat : " + Json{{"employer", "Acme"},
                                                                  {"intermediary", ""},
                                                                  {"website", "acme.fr"},
                                                                  {"careers_url", "javascript:alert(1)"},
                                                                  {"email", "rh@acme.fr"},
                                                                  {"email_source", "https://acme.fr/contact"},
                                                                  {"note", "Vu sur le site."}}
                                                                .dump()));
    return StubResponse::json(answer_text(fmt::format("Réponse {}", ++chats_)));
  }

  long long add_offer(const std::string& title, const std::string& company, const std::string& verdict = "") {
    db::Db conn = store();
    models::Offer o;
    o.source = "adzuna";
    o.source_id = fmt::format("az-{}", ++seq_);
    o.title = title;
    o.company = company;
    o.url = "https://example.org/" + o.source_id;
    o.description = "Python et Django.";
    store::offers::upsert(conn, o);
    const long long id = *conn.query_one("SELECT id FROM offers WHERE source_id = ?", {o.source_id})->integer("id");
    if (!verdict.empty()) conn.execute("UPDATE offers SET verdict = ? WHERE id = ?", {verdict, id});
    conn.commit();
    return id;
  }

  std::vector<StubRequest> asked(const std::string& kind) {
    std::vector<StubRequest> out;
    for (const auto& r : model_->requests("POST", "/v1/messages"))
      if (kind_of(r) == kind) out.push_back(r);
    return out;
  }

  std::optional<db::Row> row(long long id) {
    db::Db conn = store();
    return conn.query_one("SELECT * FROM offers WHERE id = ?", {id});
  }

  std::string letter_template(bool with_spontaneous) {
    std::string t = "# Modèle de lettre de motivation\n\n## Lettre type\nMadame, Monsieur, je postule.\n\n";
    if (with_spontaneous) t += "## Lettre type spontanée\nJe vous écris spontanément.\n\n";
    return t + "## Message court\nBonjour.\n";
  }

  std::unique_ptr<HttpStub> model_;
  std::unique_ptr<HttpStub> site_;
  std::atomic<bool> refuse_key_{false};
  std::atomic<int> fail_status_{0};  // 200: an answer without the JSON asked for
  std::string fail_type_;
  std::string extracted_company_ = "Acme";
  std::atomic<int> chats_{0};
  int seq_ = 0;
};

// --- letters and short messages ------------------------------------------------------------

TEST_F(OfferHelpRoutes, LetterModelFollowsTheBooleanChoiceElseTheVerdict) {
  write_text(home_ / "lettre.md", letter_template(true));
  const long long id = add_offer("Développeur Python", "Acme", "spontanee");
  struct Case {
    std::string body;
    std::string model;  // the template section the request names
    bool chosen;        // the user's choice stands above the verdict
  };
  const std::vector<Case> cases = {
      {"", "« Lettre type spontanée »", false},
      {R"({"spontaneous": "true"})", "« Lettre type spontanée »", false},
      {R"({"spontaneous": 1})", "« Lettre type spontanée »", false},
      {R"(["spontaneous"])", "« Lettre type spontanée »", false},
      {R"({"spontaneous": false})", "« Lettre type »", true},
      {R"({"spontaneous": true})", "« Lettre type spontanée »", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].body);
    RawAnswer a = post(fmt::format("/api/offers/{}/letter", id), cases[i].body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), Json::parse(R"({"subject": "Candidature", "body": "Madame, Monsieur,", "cost_usd": 0.03})"));
    const auto requests = asked("subject");
    ASSERT_EQ(requests.size(), i + 1);
    const std::string user = requests.back().json()["messages"][0]["content"].get<std::string>();
    const std::string line = "Modèle à suivre : " + cases[i].model;
    EXPECT_THAT(user, HasSubstr(line + (cases[i].chosen ? " (choisi" : "\n")));
  }
  const auto stored = row(id);
  EXPECT_EQ(stored->str("letter_subject"), "Candidature");
  EXPECT_EQ(stored->str("letter"), "Madame, Monsieur,");
  EXPECT_FALSE(stored->is_null("letter_generated_at"));
}

TEST_F(OfferHelpRoutes, ShortMessageIsAnsweredAndSavedWithoutReadingTheBody) {
  const long long id = add_offer("Développeur Python", "Acme");
  // Not JSON: this route reads no body.
  RawAnswer a = post(fmt::format("/api/offers/{}/short", id), "pas du json");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json(), Json::parse(R"({"message": "Bonjour, je postule.", "length": 20, "cost_usd": 0.03})"));
  EXPECT_EQ(row(id)->str("short_message"), "Bonjour, je postule.");
}

// --- chat --------------------------------------------------------------------------------

TEST_F(OfferHelpRoutes, ChatRoundTripHistoryAndClear) {
  const long long id = add_offer("Développeur Python", "Acme");
  const long long other = add_offer("Testeur", "Beta");
  const std::string path = fmt::format("/api/offers/{}/chat", id);

  EXPECT_EQ(get(path).json(), Json::parse(R"({"messages": []})"));
  RawAnswer first = post(path, R"({"message": "Quel salaire demander ?"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["reply"], "Réponse 1");
  EXPECT_DOUBLE_EQ(first.json()["cost_usd"].get<double>(), 0.03);
  ASSERT_EQ(post(path, R"({"message": "Et le télétravail ?"})").status, 200);
  ASSERT_EQ(post(fmt::format("/api/offers/{}/chat", other), R"({"message": "Autre offre"})").status, 200);

  // The second request carried the first exchange.
  const auto requests = asked("chat");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].json()["messages"].size(), 3u);

  const Json messages = get(path).json()["messages"];
  ASSERT_EQ(messages.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {{"user", "Quel salaire demander ?"},
                                                                     {"assistant", "Réponse 1"},
                                                                     {"user", "Et le télétravail ?"},
                                                                     {"assistant", "Réponse 2"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(messages[i]["role"], expected[i].first);
    EXPECT_EQ(messages[i]["content"], expected[i].second);
    EXPECT_EQ(messages[i]["created_at"].get<std::string>().size(), 19u);
    EXPECT_EQ(messages[i].size(), 3u);
  }

  RawAnswer cleared = post(path + "/clear", "pas du json");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.json(), Json::parse(R"({"ok": true})"));
  EXPECT_EQ(get(path).json()["messages"].size(), 0u);
  EXPECT_EQ(get(fmt::format("/api/offers/{}/chat", other)).json()["messages"].size(), 2u) << "other offers keep theirs";
  // Without any conversation, or for an offer that does not exist.
  EXPECT_EQ(post(path + "/clear").json(), Json::parse(R"({"ok": true})"));
  EXPECT_EQ(post("/api/offers/999/chat/clear").json(), Json::parse(R"({"ok": true})"));
  EXPECT_EQ(get("/api/offers/999/chat").json(), Json::parse(R"({"messages": []})"));
  EXPECT_EQ(get("/api/offers/99999999999999999999999/chat").json(), Json::parse(R"({"messages": []})"));
}

// --- contact -------------------------------------------------------------------------------

TEST_F(OfferHelpRoutes, ContactSearchAnswersTheCompanyAndForceSearchesAgain) {
  const long long id = add_offer("Développeur Python", "Acme");
  const std::string path = fmt::format("/api/offers/{}/contact", id);
  RawAnswer a = post(path);
  ASSERT_EQ(a.status, 200) << a.body;
  const Json company = a.json()["company"];
  EXPECT_EQ(company["employer"], "Acme");
  EXPECT_EQ(company["website"], "https://acme.fr");
  EXPECT_TRUE(company["careers_url"].is_null() || company["careers_url"] == "") << "a javascript: address is never kept";
  EXPECT_EQ(company["email"], "rh@acme.fr");
  EXPECT_EQ(company["email_source"], "https://acme.fr/contact");
  EXPECT_EQ(company["note"], "Vu sur le site.");
  EXPECT_TRUE(company["contact_checked_at"].is_string());
  EXPECT_DOUBLE_EQ(a.json()["cost_usd"].get<double>(), 0.0015);
  ASSERT_EQ(asked("contact").size(), 1u);

  // Another offer of the same company: reused unless forced; `force` counts as set the way
  // the interface may send it.
  const long long next = add_offer("Testeur Python", "Acme");
  struct Case {
    std::string body;
    bool searches;
  };
  const std::vector<Case> cases = {
      {"", false},           {R"({"force": false})", false}, {R"({"force": 0})", false},
      {R"({"force": ""})", false}, {R"({"force": []})", false},    {R"({"force": {}})", false},
      {R"({"force": null})", false}, {R"([true])", false},        {R"({"force": true})", true},
      {R"({"force": 1})", true},   {R"({"force": 0.5})", true},    {R"({"force": "oui"})", true},
      {R"({"force": [0]})", true}, {R"({"force": {"a": 0}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::size_t before = asked("contact").size();
    RawAnswer r = post(fmt::format("/api/offers/{}/contact", next), c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["company"]["website"], "https://acme.fr");
    EXPECT_EQ(asked("contact").size(), before + (c.searches ? 1 : 0));
    if (!c.searches) EXPECT_EQ(r.json()["cost_usd"], 0.0);
  }
}

// --- offers added by hand --------------------------------------------------------------------

TEST_F(OfferHelpRoutes, ImportFromALinkOrATextStoresAndScoresTheOffer) {
  site_->on("GET", "/offre",
            StubResponse::text("<html><head><script type=\"application/ld+json\">" +
                                   Json{{"@type", "JobPosting"}, {"title", "Dev"}, {"description", "<p>Python</p>"}}.dump() +
                                   "</script></head><body></body></html>",
                               200, "text/html; charset=utf-8"));
  RawAnswer a = post("/api/offers/import", Json{{"url", site_->url("/offre")}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  const long long id = a.json()["id"].get<long long>();
  EXPECT_DOUBLE_EQ(a.json()["cost_usd"].get<double>(), 0.003);
  auto stored = row(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->str("source"), "manuel");
  EXPECT_EQ(stored->str("url"), site_->url("/offre"));
  EXPECT_EQ(stored->integer("score"), 81);

  // The same offer pasted as text: a duplicate, answered with the offer kept in the list.
  RawAnswer again = post("/api/offers/import", R"({"text": "Développeur Python chez Acme, à Lyon."})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["id"], id);

  // A text naming another company is a new offer.
  extracted_company_ = "Beta";
  RawAnswer other = post("/api/offers/import", R"({"text": "Développeur Python chez Beta.", "url": 12})");
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_NE(other.json()["id"], id);
  EXPECT_EQ(row(other.json()["id"].get<long long>())->str("company"), "Beta");
}

// --- failures --------------------------------------------------------------------------------

TEST_F(OfferHelpRoutes, EveryFailureIsA500WithItsTextAndTheRouteLogLineAndAMissingOfferA404) {
  write_text(home_ / "lettre.md", letter_template(false));
  const long long id = add_offer("Développeur Python", "Acme");
  struct Case {
    std::string target;
    std::string body;
    std::string error;  // empty: the JSON reader's own message
    std::string line;
    bool refuse_key = false;
    int status = 500;
  };
  const std::string at = fmt::format("/api/offers/{}", id);
  const std::vector<Case> cases = {
      {at + "/letter", "{pas du json", "", "Échec de la génération de lettre"},
      {at + "/letter", R"({"spontaneous": true})", "Le modèle n'a pas de section « ## Lettre type spontanée »",
       "Échec de la génération de lettre"},
      {"/api/offers/999/letter", "", "Offre introuvable", "", false, 404},
      {"/api/offers/0/letter", "", "Offre introuvable", "", false, 404},
      {at + "/letter", "", AUTH, "Échec de la génération de lettre", true},
      {"/api/offers/999/short", "", "Offre introuvable", "", false, 404},
      {at + "/short", "", AUTH, "Échec de la génération du message court", true},
      {at + "/chat", R"({"message": "  \n "})", "Message vide", "Échec de la discussion"},
      {at + "/chat", R"({"message": 5})", "Message vide", "Échec de la discussion"},
      {at + "/chat", "{}", "Message vide", "Échec de la discussion"},
      {at + "/chat", "[", "", "Échec de la discussion"},
      {"/api/offers/999/chat", R"({"message": "Bonjour"})", "Offre introuvable", "", false, 404},
      {"/api/offers/99999999999999999999999/chat", R"({"message": "Bonjour"})", "Offre introuvable", "", false, 404},
      {at + "/chat", R"({"message": "Bonjour"})", AUTH, "Échec de la discussion", true},
      {"/api/offers/999/contact", "", "offre introuvable", "Échec de la recherche de contact"},
      {at + "/contact", "nul", "", "Échec de la recherche de contact"},
      {at + "/contact", "", AUTH, "Échec de la recherche de contact", true},
      {"/api/offers/import", "{}", "Indique le lien de l'offre ou colle son texte", "Échec de l'ajout d'offre"},
      {"/api/offers/import", R"({"url": "  ", "text": null})", "Indique le lien de l'offre ou colle son texte",
       "Échec de l'ajout d'offre"},
      {"/api/offers/import", R"({"url": "file:///etc/passwd"})", "Le lien doit commencer par http:// ou https://",
       "Échec de l'ajout d'offre"},
      {"/api/offers/import", R"({"text": "Une offre"})", AUTH, "Échec de l'ajout d'offre", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    refuse_key_ = c.refuse_key;
    veltora::testing::OutputCapture capture(log::Level::error);
    RawAnswer a = post(c.target, c.body);
    capture.stop();
    EXPECT_EQ(a.status, c.status);
    const Json body = a.json();
    ASSERT_EQ(body.size(), 1u);
    ASSERT_TRUE(body["error"].is_string());
    if (c.error.empty()) EXPECT_FALSE(body["error"].get<std::string>().empty());
    else EXPECT_EQ(body["error"], c.error);
    const auto logged = capture.lines("ERROR", "veltora.web.server");
    // An offer that does not exist is no failure of the engine's: not logged.
    if (c.status == 404) {
      EXPECT_TRUE(logged.empty());
      continue;
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr(c.line));
    EXPECT_THAT(logged[0], HasSubstr(body["error"].get<std::string>()));
  }
  // A body above the size limit is refused before it is read, with the same answer.
  refuse_key_ = false;
  RawAnswer big = request("POST", at + "/chat", "", {{"Content-Length", "2000000"}}, false);
  EXPECT_EQ(big.status, 500);
  EXPECT_TRUE(big.json()["error"].is_string());

  // Nothing of the refused requests was stored.
  EXPECT_TRUE(row(id)->is_null("letter"));
  EXPECT_TRUE(row(id)->is_null("short_message"));
  EXPECT_EQ(get(at + "/chat").json()["messages"].size(), 0u);
}

TEST_F(OfferHelpRoutes, ModelFailuresAreToldByTheirCauseWithTheServiceTextAsDetail) {
  write_text(home_ / "lettre.md", letter_template(false));
  const long long id = add_offer("Développeur Python", "Acme");
  sources::set_sleep([](double) {});
  struct Case {
    int status;
    std::string type, kind, error;
  };
  const std::vector<Case> cases = {
      {529, "overloaded_error", "overloaded", "Le service du modèle est surchargé. Réessaie dans quelques minutes."},
      {429, "rate_limit_error", "rate", "Le service du modèle a reçu trop de demandes à la fois. Réessaie dans une minute."},
      {503, "api_error", "down", "Le service du modèle est en panne. Réessaie plus tard."},
      {400, "invalid_request_error", "refused", "Le service du modèle a refusé la demande."},
      {200, "", "answer", "La réponse du modèle était inutilisable. Réessaie."},
  };
  const std::string at = fmt::format("/api/offers/{}", id);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {at + "/letter", "{}"}, {at + "/short", ""}, {at + "/contact", "{}"}, {"/api/offers/import", R"({"text": "Une offre"})"}};
  for (const Case& c : cases) {
    fail_status_ = c.status;
    fail_type_ = c.type;
    for (const auto& [target, body] : routes) {
      if (c.status == 200 && target == at + "/short") continue;  // a short message takes any text
      SCOPED_TRACE(fmt::format("{} {}", c.status, target));
      veltora::testing::OutputCapture capture(log::Level::error);
      const Json answer = post(target, body).json();
      capture.stop();
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_EQ(answer["kind"], c.kind);
      if (c.status != 200) {
        EXPECT_THAT(answer["detail"].get<std::string>(), HasSubstr(fmt::format("HTTP {}", c.status)));
      }
    }
  }
  fail_status_ = 529;
  fail_type_ = "overloaded_error";
  veltora::testing::OutputCapture capture(log::Level::error);
  const Json chat = post(at + "/chat", R"({"message": "Bonjour"})").json();
  capture.stop();
  EXPECT_EQ(chat["kind"], "overloaded");
  EXPECT_EQ(chat["detail"], "Erreur de l'API Anthropic (HTTP 529 overloaded_error) : Overloaded");
  sources::set_sleep(nullptr);
}

TEST_F(OfferHelpRoutes, PostPathsWithAQueryMatchNoRoute) {
  const long long id = add_offer("Développeur Python", "Acme");
  for (const std::string tail : {"/letter?x=1", "/short?", "/chat?a", "/chat/clear?a", "/contact?force=1"}) {
    SCOPED_TRACE(tail);
    RawAnswer a = post(fmt::format("/api/offers/{}{}", id, tail), "{}");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.json(), (Json{{"error", "adresse inconnue"}}));
  }
  EXPECT_EQ(post("/api/offers/import?x", R"({"text": "x"})").status, 404);
  EXPECT_EQ(model_->count(), 0u);
  // GET ignores the query.
  EXPECT_EQ(get(fmt::format("/api/offers/{}/chat?x=1", id)).status, 200);
}

}  // namespace
}  // namespace veltora::web

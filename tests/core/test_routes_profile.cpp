// The profile page's routes against a running server: overview, template sections,
// preferences, the analysis of a pasted letter and the trial of a template section, with
// the model behind a loopback stub.
#include "support/capture.hpp"
#include "support/http_stub.hpp"
#include "support/model_answer.hpp"
#include "support/local_server.hpp"
#include "support/pdf.hpp"

#include "veltora/web/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::web {
namespace {

using test::RawAnswer;
using test::StubResponse;
using ::testing::HasSubstr;
using veltora::testing::model_json;
using veltora::testing::make_pdf;
using veltora::testing::read_text;
using veltora::testing::write_text;

constexpr const char* KEY = "sk-ant-route-key";


const std::string BASE_CONFIG =
    "[general]\nauto_refresh_hours = 0\n\n[profile]\nname = \"Jeanne Martin\"\ncv_fr = \"cv/fr/cv.pdf\"\n\n"
    "[preferences]\ncontract = \"CDI\"\n\n[letters]\nmodel = \"claude-haiku-5-5\"\n\n"
    "[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n";

class ProfileRoutes : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    model_ = std::make_unique<test::HttpStub>();
    use_dotenv({{"ANTHROPIC_BASE_URL", model_->url()}, {"ANTHROPIC_API_KEY", KEY}});
    write_text(home_ / "cv" / "fr" / "cv.pdf", make_pdf({"Jeanne Martin, developpeuse C++ depuis dix ans a Lyon"}));
    write_config(BASE_CONFIG);
    start();
  }
  void TearDown() override {
    LocalServerTest::TearDown();
    model_.reset();
  }

  long long add_offer(const std::string& title) {
    db::Db conn = store();
    conn.execute(
        "INSERT INTO offers (source, source_id, title, company, url, fetched_at) VALUES ('adzuna', ?, ?, 'Acme', "
        "'https://example.org/o', ?)",
        {title, title, db::now()});
    const long long id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }

  std::string error_of(const RawAnswer& a) {
    try {
      return a.json().value("error", "<none>");
    } catch (const std::exception&) {
      return "<not json: " + a.body + ">";
    }
  }

  std::string config_text() { return read_text(home_ / "config.toml"); }

  std::unique_ptr<test::HttpStub> model_;
};

TEST_F(ProfileRoutes, OverviewGathersNameCvsPreferencesTemplatesAndStatistics) {
  write_text(home_ / "modeles" / "lettre.md", "# Modèle\n\n## Lettre type\n\nMadame,\n");
  add_offer("Développeuse");
  const RawAnswer a = get("/api/profile");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json p = a.json();
  EXPECT_EQ(p["name"], "Jeanne Martin");
  EXPECT_EQ(p["cvs"].dump(), R"([{"lang":"fr","name":"cv.pdf","exists":true}])");
  EXPECT_EQ(p["preferences"]["contract"], "CDI");
  EXPECT_EQ(p["templates"]["lettre"], "Madame,");
  EXPECT_EQ(p["templates"].size(), 5u);
  EXPECT_EQ(p["template_file"], "lettre.md");
  EXPECT_EQ(p["stats"]["totals"]["received"], 1);
}

TEST_F(ProfileRoutes, TemplateWriteKeepsOnlyTextsOfKnownSections) {
  // A known section given something else than a text is refused whole, not dropped unsaid.
  for (const char* body : {R"({"lettre": "Madame,", "court": 5})", R"({"lettre": null})", R"({"entete": ["a"]})"}) {
    SCOPED_TRACE(body);
    const RawAnswer refused = post("/api/profile/templates", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(error_of(refused), ::testing::EndsWith(" : un texte est attendu"));
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "modeles" / "lettre.md"));
  const RawAnswer a =
      post("/api/profile/templates", R"({"lettre": "Madame, Monsieur,\n\nJe candidate.", "autre": 5})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["templates"].dump(),
            R"({"lettre":"Madame, Monsieur,\n\nJe candidate.","spontanee":"","court":"","consignes":"","entete":""})");
  const std::string file = read_text(home_ / "modeles" / "lettre.md");
  EXPECT_THAT(file, HasSubstr("## Lettre type\n\nMadame, Monsieur,\n\nJe candidate.\n"));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("Message court")));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("autre")));
}

TEST_F(ProfileRoutes, SettingsWritesRefuseBodiesThatAreNotObjects) {
  const std::string before = config_text();
  for (const char* path : {"/api/profile/templates", "/api/profile/preferences"}) {
    for (const char* body : {"[1, 2]", "{pas du json", "\"texte\"", "3"}) {
      SCOPED_TRACE(std::string(path) + " " + body);
      const RawAnswer a = post(path, body);
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(error_of(a), "JSON invalide");
    }
  }
  EXPECT_EQ(config_text(), before);
  EXPECT_FALSE(std::filesystem::exists(home_ / "modeles" / "lettre.md"));
}

TEST_F(ProfileRoutes, PreferencesAreWrittenPublishedAndAnsweredAsTheOverviewShowsThem) {
  const RawAnswer a = post("/api/profile/preferences",
                           R"j({"contract": "CDI, freelance", "places": ["Lyon (69)", "Paris"], "location": "ignoré",
                               "radius_km": 30, "remote": "hybrid", "salary_min": 45000,
                               "salary_target": [50000, 60000], "rules": ["pas de management", ""]})j");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["preferences"].dump(),
            R"j({"contract":"CDI, freelance","location":null,"places":["Lyon (69)","Paris"],"radius_km":30,)j"
            R"("remote":"hybrid","salary_min":45000,"salary_target":[50000,60000],"rules":["pas de management"]})");
  EXPECT_THAT(config_text(), HasSubstr("radius_km = 30"));
  EXPECT_THAT(config_text(), HasSubstr("[letters]\nmodel = \"claude-haiku-5-5\""));  // other sections stay
  // Published at once: the next overview reads the new section.
  EXPECT_EQ(get("/api/profile").json()["preferences"]["remote"], "hybrid");
}

TEST_F(ProfileRoutes, PreferenceRefusalsAnswer400AndWriteNothing) {
  const std::string before = config_text();
  struct Case {
    const char* body;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"radius_km": "trente"})", "Rayon : montant invalide"},
      {R"({"salary_min": -5})", "Salaire minimum : montant invalide"},
      {R"({"remote": "sometimes"})", "Télétravail : valeur inconnue"},
      {R"({"salary_target": [60000, 50000]})", "Salaire idéal : la première valeur doit être la plus basse"},
      {R"({"salary_target": [60000, null]})", "Salaire idéal : indique les deux bornes"},
      {R"({"places": "Lyon"})", "Lieux : liste attendue"},
      {R"({"contract": 12})", "Contrat : texte attendu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const RawAnswer a = post("/api/profile/preferences", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(error_of(a), c.error);
  }
  EXPECT_EQ(config_text(), before);

  std::filesystem::remove(home_ / "config.toml");
  const RawAnswer gone = post("/api/profile/preferences", R"({"contract": "CDD"})");
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(error_of(gone), "config.toml introuvable");
}

TEST_F(ProfileRoutes, AnalysisAnswersTheMarkedTemplateAndMapsItsFailures) {
  model_->on("POST", "/v1/messages", StubResponse::json(model_json({{"passages", Json::array({"Acme"})}}, 1000, 100)));
  const RawAnswer ok = post("/api/profile/templates/analyze", R"({"text": "Je rejoins Acme avec plaisir."})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["template"], "Je rejoins {{Acme}} avec plaisir.");
  EXPECT_EQ(ok.json()["marked"], 1);
  EXPECT_GT(ok.json()["cost_usd"].get<double>(), 0);
  EXPECT_EQ(model_->count(), 1u);

  for (const char* body : {R"({"text": "   "})", "{}", R"({"text": 42})"}) {
    SCOPED_TRACE(body);
    const RawAnswer a = post("/api/profile/templates/analyze", body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(error_of(a), "Colle d'abord une lettre");
  }
  const RawAnswer bad = post("/api/profile/templates/analyze", "{\"text\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(error_of(bad), "<none>");
  EXPECT_EQ(model_->count(), 1u);

  veltora::testing::OutputCapture capture;
  model_->set("POST", "/v1/messages",
              StubResponse::json({{"type", "error"}, {"error", {{"type", "authentication_error"}}}}, 401));
  const RawAnswer failed = post("/api/profile/templates/analyze", R"({"text": "Une lettre."})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_of(failed), "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)");
  const auto errors = capture.lines("ERROR", "veltora.web.server");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Échec de l'analyse du modèle"));
  EXPECT_THAT(capture.everything(), ::testing::Not(HasSubstr(KEY)));
}

TEST_F(ProfileRoutes, TrialFailuresAreMappedAsInputOrModelFailures) {
  const long long id = add_offer("Développeuse");
  struct Case {
    std::string body;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"offer_id": )" + std::to_string(id) + R"(, "key": "entete", "text": "x"})", 400, "modèle inconnu"},
      {R"({"offer_id": )" + std::to_string(id) + R"(, "text": "x"})", 400, "modèle inconnu"},
      {R"({"key": "lettre", "text": "x"})", 500, "Offre introuvable"},
      {R"({"offer_id": "", "key": "lettre", "text": "x"})", 500, "Offre introuvable"},
      {R"({"offer_id": 99999, "key": "court", "text": "x"})", 500, "Offre introuvable"},
      {R"({"offer_id": "douze", "key": "lettre", "text": "x"})", 400, "offer_id invalide : un nombre est attendu"},
      {R"({"offer_id": [1], "key": "lettre", "text": "x"})", 400, "offer_id invalide : un nombre est attendu"},
  };
  veltora::testing::OutputCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const RawAnswer a = post("/api/profile/templates/try", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(error_of(a), c.error);
  }
  EXPECT_EQ(model_->count(), 0u);
  // Only the failures that are not the user's input are logged.
  const auto errors = capture.lines("ERROR", "veltora.web.server");
  EXPECT_EQ(errors.size(), 3u);
  for (const auto& line : errors) EXPECT_THAT(line, HasSubstr("Échec sur le modèle"));
}

TEST_F(ProfileRoutes, TrialWritesTheLetterOrMessageWithoutStoringIt) {
  const long long id = add_offer("Développeuse");
  model_->on("POST", "/v1/messages",
             StubResponse::json(model_json({{"subject", "Candidature"}, {"body", "Madame, essai."}}, 1000, 100)));
  model_->on("POST", "/v1/messages", StubResponse::json(model_json({{"message", "Bonjour, court essai."}}, 1000, 100)));

  const RawAnswer letter = post("/api/profile/templates/try",
                                R"({"offer_id": ")" + std::to_string(id) + R"(", "key": "lettre", "text": "Madame {{x}}"})");
  ASSERT_EQ(letter.status, 200) << letter.body;
  EXPECT_EQ(letter.json()["subject"], "Candidature");
  EXPECT_EQ(letter.json()["body"], "Madame, essai.");
  EXPECT_TRUE(letter.json().contains("cost_usd"));

  const RawAnswer message = post("/api/profile/templates/try",
                                 R"({"offer_id": )" + std::to_string(id) + R"(, "key": "court", "text": "Bonjour"})");
  ASSERT_EQ(message.status, 200) << message.body;
  EXPECT_EQ(message.json()["message"], "Bonjour, court essai.");
  EXPECT_EQ(message.json()["length"], 21);

  const auto row = store().query_one("SELECT letter, short_message FROM offers WHERE id = ?", {id});
  EXPECT_TRUE(row->is_null("letter"));
  EXPECT_TRUE(row->is_null("short_message"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "modeles" / "lettre.md"));
}

}  // namespace
}  // namespace veltora::web

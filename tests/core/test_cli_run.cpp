// The daily command `run`: fetch, enrich, score and replies in that order, each printing
// its own lines, the first non-zero status of fetch, score and replies as the result, and
// a user failure ending the chain where it happens.
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/pdf.hpp"
#include "veltora/cli.hpp"
#include "veltora/db.hpp"
#include "veltora/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace veltora::cli {
namespace {

using json::Json;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::make_pdf;
using veltora::testing::write_text;
namespace fs = std::filesystem;

constexpr const char* ADZUNA_SEARCH = "/v1/api/jobs/fr/search/*";

Json model_answer(int score) {
  const Json answer{{"score", score},        {"verdict", "postuler"}, {"language", "fr"},
                    {"seniority", "confirme"}, {"salary", "inconnu"}, {"reasons", {"Compétences alignées"}},
                    {"concerns", Json::array()}};
  return Json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"content", Json::array({Json{{"type", "text"}, {"text", json::dump(answer)}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 1000}, {"output_tokens", 200}}}};
}

Json model_error(const std::string& type) {
  return Json{{"type", "error"}, {"error", {{"type", type}, {"message", "x"}}}};
}

class RunCommandTest : public veltora::testing::HomeTest {
 protected:
  enum class Model { answers, bad_key, overloaded };

  void SetUp() override {
    HomeTest::SetUp();
    const fs::path cv = home_ / "cv" / "fr" / "cv.pdf";
    write_text(cv, make_pdf({"Jean Dupont comptable"}));
    cv_ = cv.string();
    use_dotenv({{"VELTORA_ADZUNA_URL", stub_.url()},
                {"ADZUNA_APP_ID", "id-1"},
                {"ADZUNA_APP_KEY", "adzuna-key"},
                {"ANTHROPIC_BASE_URL", stub_.url()},
                {"ANTHROPIC_API_KEY", "sk-ant-TEST"},
                // France Travail, when switched on, has no credentials: its pass fails.
                {"VELTORA_FT_LOGIN_URL", stub_.url()},
                {"VELTORA_FT_API_URL", stub_.url()}});
  }

  void configure(bool france_travail, Model model) {
    stub_.reset();
    stub_.on("GET", ADZUNA_SEARCH, [](const StubRequest&) {
      Json results = Json::array();
      for (int i = 0; i < 2; ++i)
        results.push_back({{"id", "az-" + std::to_string(i)},
                           {"title", "Comptable " + std::to_string(i)},
                           {"description", "Tenue des comptes, CDI."},
                           {"redirect_url", "https://ex.test/" + std::to_string(i)}});
      return StubResponse::json({{"results", results}, {"count", 2}});
    });
    write_text(home_ / "config.toml",
               "[general]\nmax_days_old = 3\n\n[[searches]]\nkeywords = \"comptable\"\n\n[profile]\ncv_fr = \"" + cv_ +
                   "\"\n\n[preferences]\ncontract = \"CDI\"\n\n[scoring]\nmodel = \"claude-haiku-5-5\"\nconcurrency = 1\n\n"
                   "[france_travail]\nenabled = " +
                   (france_travail ? "true" : "false") + "\n\n[gmail]\nenabled = false\n\n[replies]\nenabled = false\n");
    stub_.on("POST", "/v1/messages", [model](const StubRequest&) {
      switch (model) {
        case Model::bad_key: return StubResponse::json(model_error("authentication_error"), 401);
        case Model::overloaded: return StubResponse::json(model_error("overloaded_error"), 529);
        case Model::answers: break;
      }
      return StubResponse::json(model_answer(72));
    });
  }

  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome run() {
    std::ostringstream out, err;
    const int code = main({"run"}, out, err);
    return {code, out.str(), err.str()};
  }

  // The first words of each printed line, enough to tell the steps apart.
  static std::vector<std::string> steps_of(const std::string& out) {
    std::vector<std::string> steps;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("france_travail ") || line.starts_with("adzuna ")) steps.push_back("fetch");
      else if (line.find("description(s) récupérée(s)") != std::string::npos) steps.push_back("enrich");
      else if (line.find("offre(s) classée(s)") != std::string::npos) steps.push_back("score");
      else if (line.find("mail(s) de réponse lu(s)") != std::string::npos) steps.push_back("replies");
      else if (line.starts_with("  ")) steps.push_back("detail");
      else steps.push_back("? " + line);
    }
    return steps;
  }

  long long scored() {
    db::Db db = db::connect(home_ / "data" / "veltora.db");
    return *db.query_one("SELECT COUNT(*) AS n FROM offers WHERE score IS NOT NULL")->integer("n");
  }

  HttpStub stub_;
  std::string cv_;
};

TEST_F(RunCommandTest, StepsInOrderAndTheFirstNonZeroStatus) {
  struct Case {
    const char* name;
    bool france_travail;
    Model model;
    int code;
    std::vector<std::string> steps;
    std::string err;
    long long scored;
  };
  const std::string bad_key = "Erreur : Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)\n";
  const std::vector<Case> cases = {
      {"everything succeeds", false, Model::answers, 0, {"fetch", "enrich", "score", "replies"}, "", 2},
      {"a source fails, the rest succeeds", true, Model::answers, 1,
       {"fetch", "fetch", "enrich", "score", "replies"}, "", 2},
      {"offers left unscored", false, Model::overloaded, 1,
       {"fetch", "enrich", "score", "detail", "detail", "replies"}, "", 0},
      // A user failure ends the chain: the replies are not read.
      {"invalid key", false, Model::bad_key, 2, {"fetch", "enrich"}, bad_key, 0},
      {"invalid key after a failed source", true, Model::bad_key, 2, {"fetch", "fetch", "enrich"}, bad_key, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    configure(c.france_travail, c.model);
    const Outcome r = run();
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_EQ(steps_of(r.out), c.steps) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(scored(), c.scored);
  }
}

TEST_F(RunCommandTest, EachStepPrintsWhatItsOwnCommandPrints) {
  configure(false, Model::answers);
  const Outcome r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "adzuna              2 récupérées      2 nouvelles  ok\n"
            "0/0 description(s) récupérée(s) sur la page de l'offre\n"
            "2 offre(s) classée(s) (postuler : 2) — coût ≈ 0.00 $\n"
            "0 mail(s) de réponse lu(s) : 0 candidature(s) mise(s) à jour, 0 à confirmer dans l'interface — coût ≈ "
            "0.00 $\n");

  // A second run finds nothing new and scores nothing again.
  const Outcome again = run();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, ::testing::StartsWith("adzuna              2 récupérées      0 nouvelles  ok\n"));
  EXPECT_THAT(again.out, ::testing::HasSubstr("0 offre(s) classée(s) (aucune)"));
}

}  // namespace
}  // namespace veltora::cli

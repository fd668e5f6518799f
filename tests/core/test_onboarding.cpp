/*
 * Exercises the first-run setup end to end: storing a CV per language, asking the model for a
 * name, job titles and city, writing the answers as profile, preferences and searches, and
 * switching the mailbox on. Most cases write a config.toml in a temporary home, call one operation
 * on the live settings, then compare three views: the file's exact text, the in-memory
 * configuration and a fresh load from disk. Refused or failed calls must leave the file and the CV
 * folder as they were. Model calls go to a local HTTP stub, reached through a base URL set in the
 * dotenv values.
 */
#include "veltora/onboarding.hpp"

#include "support/fixtures.hpp"
#include "support/settings_fixture.hpp"
#include "support/http_stub.hpp"
#include "support/pdf.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/profile.hpp"

#include <cmath>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::onboarding {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::HttpStub;
using test::StubResponse;
using veltora::testing::make_pdf;
using veltora::testing::read_text;
using veltora::testing::write_text;

// A CV text long enough to be accepted.
const std::string CV_TEXT =
    "Jeanne Martin - Developpeuse Python\n"
    "Lyon, 12 rue des Lilas\n"
    "Experience : cinq ans chez Databox, API et traitements de donnees\n"
    "Competences : Python, Django, PostgreSQL, Docker, tests automatises\n"
    "Formation : master informatique, universite Lyon 1";

// Shared base of the fixtures here. The settings helpers (live_, cfg(), file(), use_config,
// use_dotenv, error_of) and the temporary home_ are inherited.
class OnboardingTest : public veltora::testing::SettingsTest {
 protected:
  // Every entry of a folder, hidden ones included.
  std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist gives an end iterator instead of an
    // exception, so the listing is simply empty.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no defined order; sorting lets the tests compare against fixed
    // lists. A folder sorts just before its own content: "fr", then "fr/cv.pdf".
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The name comes from the upload, so it must be reduced to one plain file name. Only the part
// after the last slash counts ("../../etc/passwd" gives "passwd"), characters outside the accepted
// set are dropped rather than replaced, dots and blanks at the ends go, and the extension is put
// back in lower case. A stem with nothing left becomes "cv". Backslashes are dropped characters,
// not separators, which is why the Windows path collapses into one word. Stems are cut at 80,
// extension not counted.
TEST(CvNames, SafeName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mon CV (2024).PDF", "Mon CV (2024).pdf"},
      {"", "cv.pdf"},
      {" . .pdf", "cv.pdf"},
      {"..pdf", "cv.pdf"},
      {"../../etc/passwd", "passwd.pdf"},
      {"dossier/sous/cv-final.v2.pdf", "cv-final.v2.pdf"},
      {"Jérôme_Été résumé.pdf", "Jérôme_Été résumé.pdf"},
      {"cv<script>&amp;.pdf", "cvscriptamp.pdf"},
      {"  .cv.  .pdf", "cv.pdf"},
      {std::string(100, 'a') + ".pdf", std::string(80, 'a') + ".pdf"},
      {std::string(90, 'e') + "é.pdf", std::string(80, 'e') + ".pdf"},
      {"CV\x01\xff\xfe.pdf", "CV.pdf"},
      {"C:\\Users\\moi\\cv.pdf", "CUsersmoicv.pdf"},
      {"résumé", "résumé.pdf"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << in;
}

// Starts from a valid [profile] that has a name but no CV, so a test can check that importing adds
// its key without losing the rest.
class CvTest : public OnboardingTest {
 protected:
  void SetUp() override {
    OnboardingTest::SetUp();
    use_config("[profile]\nname = \"Jeanne\"\n\n[scoring]\nmodel = \"claude-haiku-5-5\"\n");
  }
  fs::path cv_dir() { return home_ / "cv"; }
};

// A second import for the same language replaces the first: "ancien.pdf" is reported, then must be
// gone once the new file is in.
TEST_F(CvTest, ImportStoresTheFileAloneInItsLanguageFolder) {
  const Json first = save_cv(*live_, "fr", make_pdf({CV_TEXT}), "ancien.pdf");
  EXPECT_EQ(first["name"], "ancien.pdf");
  const std::string pdf = make_pdf({CV_TEXT, "page deux"});
  const Json out = save_cv(*live_, "fr", pdf, "dossier/Mon CV (2024).PDF");
  const fs::path stored = fs::absolute(cv_dir() / "fr" / "Mon CV (2024).pdf");
  // Pages are joined with a newline, so the count is CV_TEXT plus the 10 bytes of "\npage deux".
  // CV_TEXT is plain ASCII, which makes its byte size equal to its character count. Comparing
  // dumps also fixes the members and their order.
  EXPECT_EQ(out.dump(), Json({{"lang", "fr"}, {"name", "Mon CV (2024).pdf"}, {"exists", true},
                              {"chars", CV_TEXT.size() + std::string("\npage deux").size()}})
                            .dump());
  EXPECT_EQ(read_text(stored), pdf);
  // The exact listing proves two things at once: the previous CV was removed, and no hidden
  // working file stayed in cv/.
  EXPECT_EQ(entries(cv_dir()), (std::vector<std::string>{"fr", "fr/Mon CV (2024).pdf"}));
  EXPECT_EQ(cfg().profile["cv_fr"], stored.string());
  // The live settings and a fresh load must name the same absolute path; a difference would mean
  // the running program and the next start use different CVs.
  EXPECT_EQ(config::load_config().profile["cv_fr"], stored.string());
  EXPECT_EQ(config::load_config().profile["name"], "Jeanne");

  // The English CV has its own folder and key; the French one is untouched.
  save_cv(*live_, "en", make_pdf({CV_TEXT}), "");
  EXPECT_EQ(entries(cv_dir()), (std::vector<std::string>{"en", "en/cv.pdf", "fr", "fr/Mon CV (2024).pdf"}));
  EXPECT_EQ(cfg().profile["cv_fr"], stored.string());
  EXPECT_EQ(cfg().profile["cv_en"], fs::absolute(cv_dir() / "en" / "cv.pdf").string());
}

// Each refusal is checked against the same snapshot, taken once after a good import, so a case
// that damaged something would show at once and in the cases after it.
TEST_F(CvTest, RefusedImportsLeaveThePreviousCvAndTheSettings) {
  save_cv(*live_, "fr", make_pdf({CV_TEXT}), "garde.pdf");
  const std::string config_before = file();
  const std::vector<std::string> cv_before = entries(cv_dir());
  std::string too_large = "%PDF-1.4\n";
  // One byte over the limit, behind a valid PDF header, so the size is what gets it refused and
  // not the format.
  too_large.resize(MAX_CV_BYTES + 1, 'x');
  // The content decides, not the name: each call passes "cv.pdf", even for the bytes that are no
  // PDF. A header alone is not enough either, as the file must also open. A page of 199 letters
  // gets the same answer as an empty page, since so little text is treated as a scan.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"de", make_pdf({CV_TEXT}), "langue du CV inconnue"},
      {"", make_pdf({CV_TEXT}), "langue du CV inconnue"},
      {"fr", "", "fichier vide"},
      {"fr", too_large, "CV trop lourd (15 Mo au plus)"},
      {"fr", "PK\x03\x04 a word file named cv.pdf", "Ce fichier n'est pas un PDF. Exporte ton CV en PDF puis réessaie."},
      {"fr", "%PDF-1.4\nnothing else here\n", "PDF illisible : réexporte-le depuis ton logiciel de CV"},
      {"fr", make_pdf({std::string(199, 'a')}),
       "Ce PDF ne contient pas de texte lisible (scan ou image). Exporte ton CV en PDF « texte » depuis Word, Pages, "
       "Canva…"},
      {"fr", make_pdf({""}),
       "Ce PDF ne contient pas de texte lisible (scan ou image). Exporte ton CV en PDF « texte » depuis Word, Pages, "
       "Canva…"},
  };
  for (const auto& [lang, bytes, message] : cases) {
    // The init-captures give the lambda ordinary references; capturing structured bindings
    // directly is not accepted by every compiler.
    EXPECT_EQ(error_of<InputError>([&, &lang = lang, &bytes = bytes] { save_cv(*live_, lang, bytes, "cv.pdf"); }),
              message) << message;
    EXPECT_EQ(file(), config_before);
    EXPECT_EQ(entries(cv_dir()), cv_before) << message;  // no temporary file left
  }
  // The in-memory settings are checked as well, because an import could leave the file alone and
  // still have changed the live path.
  EXPECT_EQ(cfg().profile["cv_fr"], fs::absolute(cv_dir() / "fr" / "garde.pdf").string());
}

// The import touches two places, the CV folder and config.toml. When the second step fails, the
// first has to be undone, or the settings would name a file that is no longer there.
TEST_F(CvTest, AFailedSettingsWriteRestoresThePreviousCv) {
  save_cv(*live_, "fr", make_pdf({CV_TEXT}), "garde.pdf");
  const std::string kept = read_text(cv_dir() / "fr" / "garde.pdf");
  // A header the rewrite cannot recognise makes the settings write fail after the move.
  const std::string broken = "[profile] # à moi\ncv_fr = \"" + (cv_dir() / "fr" / "garde.pdf").string() + "\"\n";
  // Written straight to disk, without use_config, so the broken text is met by the rewrite inside
  // save_cv and not by the test's own loading.
  write_text(home_ / "config.toml", broken);
  EXPECT_THAT(error_of<InputError>([&] { save_cv(*live_, "fr", make_pdf({CV_TEXT, "nouveau"}), "neuf.pdf"); }),
              HasSubstr("ligne"));
  EXPECT_EQ(file(), broken);
  EXPECT_EQ(entries(cv_dir()), (std::vector<std::string>{"fr", "fr/garde.pdf"}));
  // The listing compares names only; the bytes show that the restored file is the old CV and not
  // the new one under its name.
  EXPECT_EQ(read_text(cv_dir() / "fr" / "garde.pdf"), kept);

  // A first import that fails the same way leaves no folder behind.
  EXPECT_THAT(error_of<InputError>([&] { save_cv(*live_, "en", make_pdf({CV_TEXT}), "cv.pdf"); }), HasSubstr("ligne"));
  EXPECT_EQ(entries(cv_dir()), (std::vector<std::string>{"fr", "fr/garde.pdf"}));
}

// What a start finds after an import stopped midway, by an older version (the old folder
// moved aside first) or by this one, and what it leaves.
TEST_F(CvTest, TheStartFinishesOrUndoesAnInterruptedImport) {
  // The path in cv_fr decides what survives. If that file sits in the set-aside folder it is moved
  // back into fr/; if it is already in fr/, the other files and the hidden leftovers go. In the
  // third case the settings still name "ancien.pdf", so the copied "neuf.pdf" is undone; in the
  // fourth they name "neuf.pdf", so the old file goes. When the named file exists nowhere,
  // deleting could lose the last copy, so the folder stays untouched.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // under cv/
    std::string named;                                        // cv_fr, under cv/
    std::vector<std::string> left;
  } cases[] = {
      {"older version, old folder aside", {{".fr-old/ancien.pdf", "A"}, {".fr-new/neuf.pdf", "N"}}, "fr/ancien.pdf",
       {"fr", "fr/ancien.pdf"}},
      {"older version, new one swapped in",
       {{".fr-old/ancien.pdf", "A"}, {"fr/neuf.pdf", "N"}}, "fr/neuf.pdf", {"fr", "fr/neuf.pdf"}},
      {"new file in, settings not yet", {{"fr/ancien.pdf", "A"}, {"fr/neuf.pdf", "N"}, {".fr-import.pdf", "N"}},
       "fr/ancien.pdf", {"fr", "fr/ancien.pdf"}},
      {"settings written, old one not yet gone", {{"fr/ancien.pdf", "A"}, {"fr/neuf.pdf", "N"}}, "fr/neuf.pdf",
       {"fr", "fr/neuf.pdf"}},
      // Nothing to keep: nothing goes.
      {"named file nowhere", {{".fr-old/autre.pdf", "A"}, {"fr/neuf.pdf", "N"}}, "fr/perdu.pdf",
       {".fr-old", ".fr-old/autre.pdf", "fr", "fr/neuf.pdf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case compares the whole folder, so files left by the previous one would break the
    // listing.
    fs::remove_all(cv_dir());
    for (const auto& [path, bytes] : c.files) write_text(cv_dir() / path, bytes);
    use_config("[profile]\nname = \"Jeanne\"\ncv_fr = \"" + (fs::absolute(cv_dir()) / c.named).string() + "\"\n");
    onboarding::settle_cvs(cfg());
    EXPECT_EQ(entries(cv_dir()), c.left);
  }
  // A CV named outside the CV folder leaves that folder as it is.
  fs::remove_all(cv_dir());
  write_text(cv_dir() / "fr" / "a.pdf", "A");
  write_text(cv_dir() / "fr" / "b.pdf", "B");
  write_text(home_ / "ailleurs.pdf", "C");
  use_config("[profile]\ncv_fr = \"" + (home_ / "ailleurs.pdf").string() + "\"\n");
  onboarding::settle_cvs(cfg());
  EXPECT_EQ(entries(cv_dir()), (std::vector<std::string>{"fr", "fr/a.pdf", "fr/b.pdf"}));
}

TEST_F(CvTest, TheSizeLimitIsInclusive) {
  std::string pdf = make_pdf({CV_TEXT});
  // The padding changes the digits of the final offset: settle on the exact size.
  std::size_t padding = MAX_CV_BYTES - pdf.size();
  // Each pass corrects the padding by what the last build missed. If a build comes out 5 bytes
  // over, the padding shrinks by 5 and the next one fits, as long as the offset keeps its number
  // of digits. Five passes bound the loop, and the assertion below stops the test if it has not
  // settled.
  for (int i = 0; i < 5 && pdf.size() != MAX_CV_BYTES; ++i) {
    pdf = make_pdf({CV_TEXT}, padding);
    padding += MAX_CV_BYTES - static_cast<long long>(pdf.size());
  }
  ASSERT_EQ(pdf.size(), MAX_CV_BYTES);
  // The padding is not page text, so the character count stays that of CV_TEXT while the file
  // reaches the limit.
  EXPECT_EQ(save_cv(*live_, "en", pdf, "grand.pdf")["chars"], CV_TEXT.size());
  EXPECT_EQ(fs::file_size(cv_dir() / "en" / "grand.pdf"), MAX_CV_BYTES);
}

// --- suggestion ----------------------------------------------------------------------

Json model_answer(const std::string& text) {
  // Shape of an Anthropic Messages API reply. The text block carries what the model wrote, which
  // suggest() then parses as JSON; the token counts feed the usage row.
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
              {"stop_reason", "end_turn"},
              {"usage", {{"input_tokens", 1000}, {"output_tokens", 100}}}};
}

// Puts a readable CV on disk and a stub server in place of the API. Neither is configured yet: a
// test chooses when to add the key and which profile key names the CV.
class SuggestTest : public OnboardingTest {
 protected:
  void SetUp() override {
    OnboardingTest::SetUp();
    stub_ = std::make_unique<HttpStub>();
    write_text(home_ / "cv" / "en" / "cv.pdf", make_pdf({CV_TEXT}));
  }
  void TearDown() override {
    // The server stops before the base fixture takes down the home and settings set up ahead of
    // it.
    stub_.reset();
    OnboardingTest::TearDown();
  }
  // Kept out of SetUp because one test needs the state without a key. The base URL goes with the
  // key, so requests reach the stub and not the real service.
  void with_key() { use_dotenv({{"ANTHROPIC_BASE_URL", stub_->url()}, {"ANTHROPIC_API_KEY", "sk-test"}}); }
  std::unique_ptr<HttpStub> stub_;
};

TEST_F(SuggestTest, ReadsNameTitlesAndCityFromTheCv) {
  with_key();
  use_config("[profile]\ncv_en = \"" + (home_ / "cv/en/cv.pdf").string() + "\"\n");
  // The reply is untidy on purpose. Runs of blanks are squeezed, the blank title is dropped, and
  // the list is cut at four afterwards: six entries become five, then "cinquième" falls off. Had
  // the cut come first, only three titles would remain. Repeated titles are kept at this stage;
  // finish() is where they are merged.
  stub_->on("POST", "/v1/messages",
            StubResponse::json(model_answer(
                Json{{"name", "  Jeanne \n Martin "},
                     {"titles", Json::array({"  développeur   full-stack ", " ", "data engineer", "data engineer",
                                             "chef de projet", "cinquième"})},
                     {"city", " Lyon "}}
                    .dump())));
  const Json out = suggest(cfg());
  EXPECT_EQ(out.dump(), Json({{"name", "Jeanne Martin"},
                              {"titles", Json::array({"développeur full-stack", "data engineer", "data engineer",
                                                      "chef de projet"})},
                              {"city", "Lyon"}})
                            .dump());
  const Json req = stub_->requests("POST", "/v1/messages").at(0).json();
  // This configuration has no [scoring] section, so the default model is sent. The failure test
  // below sets one and sees it used.
  EXPECT_EQ(req["model"], "claude-haiku-5-5");
  EXPECT_EQ(req["max_tokens"], 1000);
  EXPECT_EQ(req["output_config"]["effort"], "low");
  // The prompt is compared character by character, so a change of wording in the code has to be
  // made here too.
  EXPECT_EQ(req["system"].dump(),
            Json::array({Json{{"type", "text"},
                              {"text",
                               "Tu lis un CV et tu prépares une recherche d'emploi sur des sites comme Indeed ou Adzuna.\n"
                               "Renvoie :\n"
                               "- name : prénom et nom du candidat tels qu'écrits en tête du CV (chaîne vide si absent) ;\n"
                               "- titles : 1 à 4 intitulés de poste courts, comme on les tape dans la barre de recherche "
                               "d'un site d'emploi\n"
                               "  français (ex. « développeur full-stack », « chef de projet digital »), du plus probable "
                               "au moins probable,\n"
                               "  cohérents avec le niveau d'expérience ; des métiers distincts, pas des variantes d'un "
                               "même intitulé\n"
                               "  (une seule forme, au genre utilisé dans le CV) ;\n"
                               "- city : la ville où vit le candidat si elle apparaît (chaîne vide sinon)."}}})
                .dump());
  // The schema asks for exactly these three members and forbids others, so an answer that follows
  // it always has the fields suggest() reads.
  EXPECT_EQ(req["output_config"]["format"]["schema"].dump(),
            R"({"type":"object","properties":{"name":{"type":"string"},"titles":{"type":"array","items":)"
            R"({"type":"string"}},"city":{"type":"string"}},"required":["name","titles","city"],)"
            R"("additionalProperties":false})");
  EXPECT_EQ(req["messages"][0]["content"], CV_TEXT);
  // The call must be recorded in llm_usage. No offer is involved, hence the null offer_id.
  db::Db db = db::connect(cfg().db_path);
  auto rows = db.query("SELECT task, offer_id, model FROM llm_usage");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str("task"), "cv_analysis");
  EXPECT_TRUE(rows[0].is_null("offer_id"));
}

// The key is checked before the CV: the first call has a CV and still reports the missing key.
// Both checks come before any request, which the zero count confirms.
TEST_F(SuggestTest, Failures) {
  use_config("[profile]\ncv_en = \"" + (home_ / "cv/en/cv.pdf").string() + "\"\n");
  EXPECT_EQ(error_of<OperationError>([&] { suggest(cfg()); }), "IA non configurée");
  with_key();
  use_config("[profile]\n");
  EXPECT_EQ(error_of<InputError>([&] { suggest(cfg()); }), "importe d'abord ton CV");
  // A path in the settings whose file is missing counts as no CV at all, with the same message.
  use_config("[profile]\ncv_fr = \"" + (home_ / "cv/fr/absent.pdf").string() + "\"\n");
  EXPECT_EQ(error_of<InputError>([&] { suggest(cfg()); }), "importe d'abord ton CV");
  EXPECT_EQ(stub_->count(), 0u);

  // The French key may point into the "en" folder: the path in the settings is what gets read,
  // whatever the folder's name.
  use_config("[profile]\ncv_fr = \"" + (home_ / "cv/en/cv.pdf").string() +
             "\"\n\n[scoring]\nmodel = \"claude-sonnet-5-5\"\n");
  stub_->on("POST", "/v1/messages", StubResponse::json(model_answer("pas du JSON")));
  EXPECT_THAT(error_of<LLMError>([&] { suggest(cfg()); }), HasSubstr("JSON"));
  EXPECT_EQ(stub_->requests().at(0).json()["model"], "claude-sonnet-5-5");
  stub_->set("POST", "/v1/messages",
             StubResponse::json(Json{{"error", {{"type", "authentication_error"}, {"message", "bad"}}}}, 401));
  // A 401 from the API becomes a message for the user about the key, while an unusable reply stays
  // an LLMError.
  EXPECT_EQ(error_of<OperationError>([&] { suggest(cfg()); }), "Clé API Anthropic invalide ou absente");
}

// --- searches and finish -------------------------------------------------------------

TEST(Searches, LocationsAndEntries) {
  // A department code in brackets is removed only at the very end of the text: "Lyon (69) " with a
  // trailing blank keeps its code and just loses the blank. The code may hold letters ("2A") but
  // no space. Nothing before the code, or any spelling of the whole country, means no location.
  const std::vector<std::pair<std::string, std::optional<std::string>>> places = {
      {"Lyon (69)", "Lyon"},         {"Saint-Étienne  (42)", "Saint-Étienne"}, {"Paris 11e", "Paris 11e"},
      {"Lyon (69) ", "Lyon (69)"},   {"(69)", std::nullopt},                   {"France", std::nullopt},
      {"FRANCE ENTIÈRE", std::nullopt}, {"france entiere", std::nullopt},     {"Corse (2A)", "Corse"},
      {"Lyon (6 9)", "Lyon (6 9)"},
  };
  for (const auto& [place, where] : places) EXPECT_EQ(search_location(place), where) << place;

  // Titles are the outer loop and places the inner one. A search over the whole country has no
  // location, so it gets no distance either, although 30 was given.
  EXPECT_EQ(searches_for({"A", "B"}, {"Lyon (69)", "France entière"}, 30).dump(),
            R"([{"keywords":"A","location":"Lyon","distance_km":30},{"keywords":"A"},)"
            R"({"keywords":"B","location":"Lyon","distance_km":30},{"keywords":"B"}])");
  // "Lyon (69)" and "Lyon" give the same location and make one search, so three places yield two
  // entries. A radius of 0 is left out instead of being written.
  EXPECT_EQ(searches_for({"A"}, {"Lyon (69)", "Lyon", "France"}, 0).dump(),
            R"([{"keywords":"A","location":"Lyon"},{"keywords":"A"}])");
  EXPECT_EQ(searches_for({"A"}, {}, 20).dump(), R"([{"keywords":"A"}])");
  // Four titles by three places would be 12 searches; the list stops at 8. Indexes 0 to 2 are A, 3
  // to 5 are B, 6 is C in Lyon, and so 7 is C in Paris. D gets none.
  const Json capped = searches_for({"A", "B", "C", "D"}, {"Lyon", "Paris", "Nantes"}, std::nullopt);
  ASSERT_EQ(capped.size(), 8u);
  EXPECT_EQ(capped[7].dump(), R"({"keywords":"C","location":"Paris"})");
}

// Holds one example of each treatment: [general] and [gmail] must come through unchanged,
// [profile] and [preferences] are updated, and the old search is replaced. The comment inside
// [profile] does not survive the rewrite of that section.
constexpr std::string_view WIZARD_CONFIG =
    "[general]\n"
    "db_path = \"data/veltora.db\"\n"
    "\n"
    "[profile]\n"
    "# importé\n"
    "cv_fr = \"/data/cv/fr/cv.pdf\"\n"
    "\n"
    "[preferences]\n"
    "contract = \"CDI\"\n"
    "\n"
    "[[searches]]\n"
    "keywords = \"ancien\"\n"
    "\n"
    "[gmail]\n"
    "enabled = false\n";

TEST_F(OnboardingTest, FinishWritesProfilePreferencesAndOneSearchPerTitleAndPlace) {
  use_config(WIZARD_CONFIG);
  // The CV and a search are there, but no name, so setup is still due.
  EXPECT_TRUE(needed(cfg()));
  const Json data = {{"name", " Jeanne \t Martin "},
                     {"titles", Json::array({"Développeur Python", " Data  engineer ", "Développeur Python"})},
                     {"preferences",
                      {{"contract", "CDI"}, {"places", Json::array({"Lyon (69)", "Paris (75)"})}, {"radius_km", 25}}}};
  const Json st = finish(*live_, data);
  // The whole text is compared to catch side effects. cv_fr keeps its place with the new keys
  // after it, and the searches move from the middle of the file to its end. Two distinct titles by
  // two places give four blocks.
  EXPECT_EQ(file(),
            "[general]\n"
            "db_path = \"data/veltora.db\"\n"
            "\n"
            "[profile]\n"
            "cv_fr = \"/data/cv/fr/cv.pdf\"\n"
            "name = \"Jeanne Martin\"\n"
            "onboarded = true\n"
            "\n"
            "[preferences]\n"
            "contract = \"CDI\"\n"
            "places = [\n"
            "  \"Lyon (69)\",\n"
            "  \"Paris (75)\",\n"
            "]\n"
            "radius_km = 25\n"
            "\n"
            "[gmail]\n"
            "enabled = false\n"
            "\n"
            "[[searches]]\n"
            "keywords = \"Développeur Python\"\n"
            "location = \"Lyon\"\n"
            "distance_km = 25\n"
            "\n"
            "[[searches]]\n"
            "keywords = \"Développeur Python\"\n"
            "location = \"Paris\"\n"
            "distance_km = 25\n"
            "\n"
            "[[searches]]\n"
            "keywords = \"Data engineer\"\n"
            "location = \"Lyon\"\n"
            "distance_km = 25\n"
            "\n"
            "[[searches]]\n"
            "keywords = \"Data engineer\"\n"
            "location = \"Paris\"\n"
            "distance_km = 25\n"
            "\n");
  const config::Config loaded = config::load_config();
  ASSERT_EQ(loaded.searches.size(), 4u);
  ASSERT_EQ(cfg().searches.size(), 4u);
  EXPECT_EQ(cfg().searches[3].keywords, "Data engineer");
  EXPECT_EQ(cfg().searches[3].location, "Paris");
  EXPECT_EQ(cfg().searches[3].distance_km, 25);
  // The configuration in memory must equal what a restart would read, without the caller having to
  // reload.
  EXPECT_EQ(cfg().profile, loaded.profile);
  EXPECT_EQ(cfg().preferences, loaded.preferences);
  EXPECT_FALSE(st["needed"]);
  EXPECT_EQ(st["name"], "Jeanne Martin");
  // Titles in the status are the distinct keywords of the searches, so four searches give two
  // titles.
  EXPECT_EQ(st["titles"].dump(), R"(["Développeur Python","Data engineer"])");
  EXPECT_EQ(st["preferences"]["places"].size(), 2u);
}

TEST_F(OnboardingTest, FinishRefusalsWriteNothing) {
  use_config(WIZARD_CONFIG);
  const std::string before = file();
  // Blank values count as missing, both for the name and for a list of titles. Five titles are
  // refused, not shortened, unlike the model's suggestions. The valid name and title in the last
  // two cases make the preferences the cause of the refusal.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "JSON invalide"},
      {{{"titles", Json::array({"A"})}}, "Indique ton prénom et ton nom"},
      {{{"name", " \n "}, {"titles", Json::array({"A"})}}, "Indique ton prénom et ton nom"},
      {{{"name", "J"}}, "Indique au moins un poste recherché"},
      {{{"name", "J"}, {"titles", Json::array({" ", ""})}}, "Indique au moins un poste recherché"},
      {{{"name", "J"}, {"titles", Json::array({"A", "B", "C", "D", "E"})}}, "Postes : liste attendue"},
      {{{"name", "J"}, {"titles", "A"}}, "Postes : liste attendue"},
      {{{"name", "J"}, {"titles", Json::array({"A", 2})}}, "Postes : texte attendu"},
      {{{"name", "J"}, {"titles", Json::array({"A"})}, {"preferences", {{"radius_km", 0}}}},
       "Rayon : montant invalide"},
      {{{"name", "J"}, {"titles", Json::array({"A"})}, {"preferences", Json::array()}}, "JSON invalide"},
  };
  for (const auto& [data, message] : cases) {
    EXPECT_EQ(error_of<InputError>([&, &data = data] { finish(*live_, data); }), message) << data.dump();
    EXPECT_EQ(file(), before);
  }
  // Same kind of valid data, but the settings name no CV: the wizard cannot be finished without
  // one.
  use_config("[profile]\nname = \"J\"\n");
  EXPECT_EQ(error_of<InputError>([&] { finish(*live_, {{"name", "J"}, {"titles", Json::array({"A"})}}); }),
            "Importe ton CV");
}

TEST_F(OnboardingTest, FinishCutsTheNameAndWritesSearchesWithoutPlaces) {
  use_config("[profile]\ncv_en = \"/x/cv.pdf\"\n");
  const std::string name = std::string(60, 'a') + "   " + std::string(70, 'b');  // 130 once squeezed
  finish(*live_, {{"name", name}, {"titles", Json::array({"Comptable"})}});
  const config::Config loaded = config::load_config();
  // Blanks are squeezed before the cut at 120: 60 letters, one space, then 59 of the 70 that
  // follow. Cutting first would have counted the three spaces.
  EXPECT_EQ(loaded.profile["name"], std::string(60, 'a') + " " + std::string(59, 'b'));
  EXPECT_EQ(loaded.profile["onboarded"], true);
  ASSERT_EQ(loaded.searches.size(), 1u);
  EXPECT_EQ(loaded.searches[0].keywords, "Comptable");
  EXPECT_FALSE(loaded.searches[0].location);
  EXPECT_TRUE(loaded.preferences.empty());
  // [preferences] is written even when empty, and the one search has neither location nor
  // distance.
  EXPECT_THAT(file(), HasSubstr("\n\n[preferences]\n\n[[searches]]\nkeywords = \"Comptable\"\n\n"));
}

// --- mailbox switch, state -----------------------------------------------------------

TEST_F(OnboardingTest, EnableGmailForBothProviders) {
  use_config(
      "[gmail]\n"
      "enabled = false\n"
      "# pour plus tard\n"
      "\n"
      "[replies]\n"
      "days = 30\n"
      "enabled = false\n"
      "max_per_run = 150\n");
  // One call turns on both sections. `enabled` is changed where it stands, so the order of the
  // [replies] keys is kept, while the comment in [gmail] is lost in the rewrite.
  enable_mailbox(*live_, "gmail");
  EXPECT_EQ(file(),
            "[gmail]\n"
            "enabled = true\n"
            "\n"
            "[replies]\n"
            "days = 30\n"
            "enabled = true\n"
            "max_per_run = 150\n"
            "\n");
  enable_mailbox(*live_, "outlook");
  EXPECT_EQ(file(),
            "[gmail]\n"
            "enabled = true\n"
            "provider = \"outlook\"\n"
            "\n"
            "[replies]\n"
            "days = 30\n"
            "enabled = true\n"
            "max_per_run = 150\n"
            "\n");
  EXPECT_EQ(cfg().gmail.dump(), R"({"enabled":true,"provider":"outlook"})");
  // Without an argument the provider is Gmail, which is expressed by removing the `provider` key
  // and not by writing it. Leaving the key would keep Outlook selected.
  enable_mailbox(*live_);
  EXPECT_EQ(cfg().gmail.dump(), R"({"enabled":true})");
  EXPECT_EQ(config::load_config().gmail.dump(), R"({"enabled":true})");

  // [replies] without `enabled` gets it after its keys; a file without the section gets it
  // at the end after one empty line.
  use_config("[replies]\ndays = 10\n\n[contacts]\nenabled = true\n");
  enable_mailbox(*live_, "outlook");
  EXPECT_EQ(file(),
            "[replies]\ndays = 10\nenabled = true\n\n[contacts]\nenabled = true\n\n"
            "[gmail]\nenabled = true\nprovider = \"outlook\"\n\n");
  use_config("[general]\nmax_days_old = 3\n\n\n");
  enable_mailbox(*live_);
  EXPECT_EQ(file(), "[general]\nmax_days_old = 3\n\n[gmail]\nenabled = true\n\n[replies]\nenabled = true\n\n");
  EXPECT_TRUE(cfg().replies["enabled"]);
}

TEST_F(OnboardingTest, NeededUnlessOnboardedOrFilledByHand) {
  struct Case {
    std::string config;
    bool needed;
  };
  const std::string search = "\n[[searches]]\nkeywords = \"dev\"\n";
  // onboarded = true settles it alone. Otherwise a name, a CV in either language and a search are
  // needed together; the last four rows lack one or more of them. A false flag does not bring
  // setup back for a file filled by hand. Nothing creates "/a.pdf" here: naming a CV is enough.
  const std::vector<Case> cases = {
      {"[profile]\nonboarded = true\n", false},
      {"[profile]\nonboarded = false\nname = \"J\"\ncv_fr = \"/a.pdf\"\n" + search, false},
      {"[profile]\nname = \"J\"\ncv_en = \"/a.pdf\"\n" + search, false},
      {"[profile]\ncv_fr = \"/a.pdf\"\n" + search, true},
      {"[profile]\nname = \"J\"\n" + search, true},
      {"[profile]\nname = \"J\"\ncv_fr = \"/a.pdf\"\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    use_config(c.config);
    EXPECT_EQ(needed(cfg()), c.needed) << c.config;
  }
}

TEST_F(OnboardingTest, StatusMembersInOrder) {
  // A bare header is no readable PDF. The status reports that the file exists and does not open
  // it.
  write_text(home_ / "cv" / "en" / "cv.pdf", "%PDF");
  use_config("[profile]\nname = \"Jeanne\"\ncv_en = \"" + (home_ / "cv/en/cv.pdf").string() +
             "\"\ncv_fr = \"/nulle/part.pdf\"\n\n[preferences]\nnotes = \"- une\"\n\n"
             "[[searches]]\nkeywords = \"dev\"\n\n[[searches]]\nkeywords = \"dev\"\nlocation = \"Lyon\"\n\n"
             "[[searches]]\nkeywords = \"data\"\n");
  const Json st = status(cfg());
  std::vector<std::string> keys;
  for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"needed", "name", "cvs", "titles", "preferences", "gmail_enabled",
                                            "gmail_available", "mail_available", "mail_provider"}));
  EXPECT_FALSE(st["needed"]);
  // French comes first whatever the order in the file, where cv_en is written before cv_fr. A CV
  // whose file is missing is still listed, marked as absent.
  EXPECT_EQ(st["cvs"].dump(),
            R"([{"lang":"fr","name":"part.pdf","exists":false},{"lang":"en","name":"cv.pdf","exists":true}])");
  EXPECT_EQ(st["titles"].dump(), R"(["dev","data"])");
  EXPECT_EQ(st["preferences"]["rules"].dump(), R"(["une"])");
  EXPECT_TRUE(st["gmail_enabled"]);  // absent counts as on
  EXPECT_EQ(st["mail_available"].size(), 2u);
  EXPECT_EQ(st["gmail_available"], st["mail_available"]["gmail"]);
  EXPECT_EQ(st["mail_provider"], "gmail");
}

TEST_F(OnboardingTest, StatusFollowsTheConfiguredMailboxAndWhatThisBuildOffers) {
  struct Case {
    std::string gmail;  // the [gmail] section's lines
    std::vector<std::pair<std::string, std::string>> env;
    bool client_file;  // a Gmail client file under secrets/
    std::string available, provider;
  };
  // Availability and provider are independent: "Outlook" is selected, in any letter case, even
  // when only Gmail can be used, and an unknown provider reads as Gmail. An Outlook client id
  // counts from the environment or from the settings. In the last row the path in
  // VELTORA_GMAIL_CLIENT, with "~" expanded, makes Gmail available although credentials_path names
  // a file that is not there.
  const std::vector<Case> cases = {
      {"", {}, false, R"({"gmail":false,"outlook":false})", "gmail"},
      {"", {}, true, R"({"gmail":true,"outlook":false})", "gmail"},
      {"provider = \"outlook\"\n", {{"VELTORA_OUTLOOK_CLIENT_ID", "app-1"}}, false,
       R"({"gmail":false,"outlook":true})", "outlook"},
      {"provider = \"Outlook\"\n", {}, true, R"({"gmail":true,"outlook":false})", "outlook"},
      {"provider = \"yahoo\"\noutlook_client_id = \"app-2\"\n", {}, false, R"({"gmail":false,"outlook":true})",
       "gmail"},
      {"credentials_path = \"ailleurs/client.json\"\n", {{"VELTORA_GMAIL_CLIENT", "~/client.json"}}, false,
       R"({"gmail":true,"outlook":false})", "gmail"},
  };
  // Nothing shipped beside the engine in this checkout of the test.
  veltora::testing::TempDir root;
  const fs::path saved_root = config::root();
  config::set_root(root.path());
  write_text(user_home_ / "client.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gmail + (c.client_file ? " + client file" : ""));
    use_dotenv(c.env);
    // A client file left by an earlier case would make Gmail look available in this one.
    fs::remove_all(home_ / "secrets");
    if (c.client_file) write_text(home_ / "secrets" / "gmail_credentials.json", "{}");
    use_config("[gmail]\n" + c.gmail);
    const Json st = status(cfg());
    EXPECT_EQ(st["mail_available"].dump(), c.available);
    EXPECT_EQ(st["gmail_available"], st["mail_available"]["gmail"]);
    EXPECT_EQ(st["mail_provider"], c.provider);
  }
  // The root is set for the whole process, so later tests would otherwise look in a temporary
  // folder that is gone.
  config::set_root(saved_root);

  // The switch shows at once in the state read from the live configuration.
  use_config("[gmail]\nenabled = false\n");
  EXPECT_FALSE(status(cfg())["gmail_enabled"]);
  enable_mailbox(*live_, "outlook");
  EXPECT_TRUE(status(cfg())["gmail_enabled"]);
  EXPECT_EQ(status(cfg())["mail_provider"], "outlook");
  enable_mailbox(*live_, "gmail");
  EXPECT_EQ(status(cfg())["mail_provider"], "gmail");
}


TEST_F(OnboardingTest, EnableGmailOnAnAvailableMailboxSwitchesTheStarterFileAndTheState) {
  struct Case {
    std::string provider;
    std::vector<std::pair<std::string, std::string>> env;
    bool client_file;  // a Gmail client file under secrets/
    std::string available;
    std::string gmail_after;  // the [gmail] block as rewritten
  };
  // In the last row both mailboxes are usable, which shows that the provider asked for is chosen
  // and not the first one available.
  const std::vector<Case> cases = {
      {"gmail", {}, true, R"({"gmail":true,"outlook":false})", "[gmail]\nenabled = true\n\n"},
      {"outlook", {{"VELTORA_OUTLOOK_CLIENT_ID", "app-1"}}, false, R"({"gmail":false,"outlook":true})",
       "[gmail]\nenabled = true\nprovider = \"outlook\"\n\n"},
      {"outlook", {{"VELTORA_OUTLOOK_CLIENT_ID", "app-1"}}, true, R"({"gmail":true,"outlook":true})",
       "[gmail]\nenabled = true\nprovider = \"outlook\"\n\n"},
  };
  veltora::testing::TempDir root;  // nothing shipped beside the engine
  const fs::path saved_root = config::root();
  config::set_root(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + (c.client_file ? " + client file" : ""));
    use_dotenv(c.env);
    fs::remove_all(home_ / "secrets");
    if (c.client_file) write_text(home_ / "secrets" / "gmail_credentials.json", "{}");
    use_config(veltora::testing::STARTER_TEXT);

    const Json before = status(cfg());
    EXPECT_FALSE(before["gmail_enabled"]);
    EXPECT_EQ(before["mail_available"].dump(), c.available);
    EXPECT_EQ(before["mail_provider"], "gmail");

    enable_mailbox(*live_, c.provider);
    std::string expected(veltora::testing::STARTER_TEXT);
    // The expected file is the starter text with two blocks swapped, so everything else in it,
    // comments included, must come through byte for byte.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"[gmail]\nenabled = false\n", c.gmail_after},
                                   {"[replies]\nenabled = false\n", "[replies]\nenabled = true\n"}}) {
      const auto at = expected.find(from);
      // Stops with the missing block's text if the starter file has changed; replacing at npos
      // would throw instead.
      ASSERT_NE(at, std::string::npos) << from;
      expected.replace(at, from.size(), to);
    }
    EXPECT_EQ(file(), expected);

    const Json after = status(cfg());
    EXPECT_TRUE(after["gmail_enabled"]);
    EXPECT_EQ(after["mail_provider"], c.provider);
    // Switching a mailbox on changes what is selected, not what can be used, so availability is
    // the same as before the call.
    EXPECT_EQ(after["mail_available"].dump(), c.available);
    EXPECT_EQ(after["gmail_available"], c.client_file);
    EXPECT_TRUE(config::bool_setting(cfg(), "replies", "enabled"));
    // The live state and a fresh load of the file agree.
    EXPECT_EQ(status(config::load_config()).dump(), after.dump());
  }
  config::set_root(saved_root);
}

}  // namespace
}  // namespace veltora::onboarding

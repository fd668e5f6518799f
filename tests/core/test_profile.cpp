/*
 * Checks how preferences are refused, cleaned and written into config.toml, and how the statistics
 * and the profile page are built. The preference tests put a config text in place, call
 * write_preferences on the live configuration, then compare the file and the live section,
 * sometimes with a fresh load as well. The statistics tests insert rows through one connection and
 * pass stats a fixed day, so the expected weeks do not follow the real date. Many results are
 * compared as dumped JSON, which pins key order and number form too.
 */
#include "veltora/profile.hpp"

#include "support/fixtures.hpp"
#include "support/settings_fixture.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::profile {
namespace {

using ::testing::HasSubstr;
using veltora::testing::read_text;
using veltora::testing::write_text;
using namespace std::chrono;

// The preferences section carries two things a save must drop, a trailing comment and the old
// notes key. The comment above its header and the scoring section must survive.
constexpr std::string_view BASE_CONFIG =
    "[general]\n"
    "db_path = \"data/veltora.db\"\n"
    "\n"
    "# mes préférences\n"
    "[preferences]\n"
    "contract = \"CDI\"  # commentaire perdu\n"
    "notes = \"\"\"- ancienne règle\"\"\"\n"
    "\n"
    "[scoring]\n"
    "model = \"claude-haiku-5-5\"\n";

using PreferencesTest = veltora::testing::SettingsTest;

TEST_F(PreferencesTest, RefusalsLeaveTheFileAndTheLiveSectionAsTheyWere) {
  use_config(BASE_CONFIG);
  const std::string before = file();
  const Json live_before = live_->get()->preferences;
  Json many_places = Json::array();
  for (int i = 0; i < 31; ++i) many_places.push_back("Ville " + std::to_string(i));
  Json many_rules = Json::array();
  for (int i = 0; i < 61; ++i) many_rules.push_back("Règle " + std::to_string(i));

  // Types are strict: true and "30" are refused as amounts instead of being converted. In
  // salary_target, [40000, true] is an invalid amount, while null counts as an empty bound and
  // makes [45000, null] an incomplete pair. The order of the keys in the input plays no part:
  // radius_km is written first in the row that reports the contract.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "JSON invalide"},
      {{{"contract", 5}}, "Contrat : texte attendu"},
      {{{"location", Json::array({"Lyon"})}}, "Lieu : texte attendu"},
      {{{"places", "Lyon"}}, "Lieux : liste attendue"},
      {{{"places", many_places}}, "Lieux : liste attendue"},
      {{{"places", Json::array({"Lyon", 69})}}, "Lieux : texte attendu"},
      {{{"radius_km", 0}}, "Rayon : montant invalide"},
      {{{"radius_km", -5}}, "Rayon : montant invalide"},
      {{{"radius_km", true}}, "Rayon : montant invalide"},
      {{{"radius_km", "30"}}, "Rayon : montant invalide"},
      {{{"radius_km", 10000000}}, "Rayon : montant invalide"},
      {{{"remote", "partial"}}, "Télétravail : valeur inconnue"},
      {{{"remote", 3}}, "Télétravail : valeur inconnue"},
      {{{"salary_min", "40000"}}, "Salaire minimum : montant invalide"},
      {{{"rules", "une règle"}}, "Règles de tri : liste attendue"},
      {{{"rules", many_rules}}, "Règles de tri : liste attendue"},
      {{{"salary_target", Json::array({45000, 40000})}}, "Salaire idéal : la première valeur doit être la plus basse"},
      {{{"salary_target", Json::array({45000})}}, "Salaire idéal : indique les deux bornes"},
      {{{"salary_target", Json::array({45000, nullptr})}}, "Salaire idéal : indique les deux bornes"},
      {{{"salary_target", Json::array({40000, 45000, 50000})}}, "Salaire idéal : indique les deux bornes"},
      {{{"salary_target", 45000}}, "Salaire idéal : montant invalide"},
      {{{"salary_target", Json::array({40000, true})}}, "Salaire idéal : montant invalide"},
      // The first refusal in the order of the checks wins.
      {{{"radius_km", 0}, {"contract", 1}, {"remote", "x"}}, "Contrat : texte attendu"},
      {{{"salary_target", Json::array({2, 1})}, {"remote", "x"}}, "Télétravail : valeur inconnue"},
  };
  for (const auto& [input, message] : cases) {
    try {
      write_preferences(*live_, input);
      ADD_FAILURE() << "accepted: " << input.dump();
    } catch (const InputError& e) {
      EXPECT_EQ(e.what(), message) << input.dump();
    }
    EXPECT_EQ(file(), before) << input.dump();
    EXPECT_EQ(live_->get()->preferences, live_before) << input.dump();
  }
}

TEST_F(PreferencesTest, CleaningTable) {
  // Texts are trimmed and inner blanks collapsed before duplicates are removed: the second Lyon
  // becomes "Lyon (69)", equals the first and goes. The location is dropped beside places and kept
  // when it stands alone. Amounts lose their decimals without rounding, 12.9 giving 12. Null, an
  // empty text, an empty list or two empty bounds leave the key out. The contract keeps its line
  // break, with \r\n turned into \n, and is cut at 200 characters, whereas a line break inside a
  // rule becomes a space.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"places", Json::array({"Lyon (69)", "  Lyon \t (69) ", "", "Paris"})}, {"location", "Rhône"}},
       R"j({"places":["Lyon (69)","Paris"]})j"},
      {{{"radius_km", 12.9}, {"salary_min", 40000.5}}, R"({"radius_km":12,"salary_min":40000})"},
      {{{"radius_km", ""}, {"salary_min", nullptr}, {"remote", ""}}, "{}"},
      {{{"salary_target", Json::array({40000, 40000})}}, R"({"salary_target":[40000,40000]})"},
      {{{"salary_target", Json::array({nullptr, ""})}}, "{}"},
      {{{"salary_target", Json::array()}}, "{}"},
      {{{"contract", nullptr}, {"location", nullptr}, {"rules", nullptr}, {"places", nullptr}}, "{}"},
      {{{"contract", "  CDI\r\nou CDD  "}, {"location", "Lyon"}, {"remote", "full"}},
       R"({"contract":"CDI\nou CDD","location":"Lyon","remote":"full"})"},
      {{{"contract", std::string(250, 'c')}}, R"({"contract":")" + std::string(200, 'c') + R"("})"},
      {{{"rules", Json::array({"Pas  de\nSSII", "Pas de SSII", " ", "Télétravail"})}, {"unknown", 1}},
       R"({"rules":["Pas de SSII","Télétravail"]})"},
      {{{"rules", Json::array()}, {"remote", "any"}, {"salary_target", Json::array({30000, 50000.7})}},
       R"({"remote":"any","salary_target":[30000,50000]})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(clean_preferences(input).dump(), expected) << input.dump();
}

TEST_F(PreferencesTest, SavingReplacesTheWholeSectionAndKeepsTheRest) {
  use_config(BASE_CONFIG);
  EXPECT_EQ(rules_of(live_->get()->preferences), std::vector<std::string>{"ancienne règle"});
  // The last rule holds $1 and \1, which look like group references, and quotes that TOML must
  // escape: it has to reach the file as plain text.
  const Json input = {{"contract", "CDI\nou CDD"},
                      {"places", Json::array({"Lyon (69)", "Paris"})},
                      {"radius_km", 30},
                      {"remote", "hybrid"},
                      {"salary_min", 40000},
                      {"salary_target", Json::array({45000, 55000})},
                      {"rules", Json::array({"Pas de SSII", "Salut $1 \\1 \"ok\""})}};
  const Json cleaned = write_preferences(*live_, input);
  // The contract has two lines, so it is written between triple quotes; TOML drops the line break
  // right after the opening ones, and the value reads back as "CDI\nou CDD". The two lists take
  // one entry per line, while the salary pair stays on a single line.
  EXPECT_EQ(file(),
            "[general]\n"
            "db_path = \"data/veltora.db\"\n"
            "\n"
            "# mes préférences\n"
            "[preferences]\n"
            "contract = '''\n"
            "CDI\n"
            "ou CDD'''\n"
            "places = [\n"
            "  \"Lyon (69)\",\n"
            "  \"Paris\",\n"
            "]\n"
            "radius_km = 30\n"
            "remote = \"hybrid\"\n"
            "salary_min = 40000\n"
            "salary_target = [45000, 55000]\n"
            "rules = [\n"
            "  \"Pas de SSII\",\n"
            "  \"Salut $1 \\\\1 \\\"ok\\\"\",\n"
            "]\n"
            "\n"
            "[scoring]\n"
            "model = \"claude-haiku-5-5\"\n");
  // The returned value, the live section and a fresh read of the file must agree, otherwise a
  // restart would change the preferences.
  EXPECT_EQ(live_->get()->preferences, cleaned);
  EXPECT_EQ(config::load_config().preferences, cleaned);
  EXPECT_FALSE(cleaned.contains("notes"));
  EXPECT_EQ(config::load_config().scoring["model"], "claude-haiku-5-5");
}

TEST_F(PreferencesTest, MissingSectionIsAppendedAndAHeaderWithACommentIsRefused) {
  use_config("[general]\nmax_days_old = 3\n\n[gmail]\nenabled = false\n\n\n");
  // Written on a line of its own, the second line of this contract would look like a [gmail]
  // header. The value is expected as a one-line string with \n escaped, unlike the contract of the
  // test above.
  write_preferences(*live_, {{"contract", "CDI\n[gmail]"}, {"location", "Lyon"}});
  EXPECT_EQ(file(),
            "[general]\nmax_days_old = 3\n\n[gmail]\nenabled = false\n\n"
            "[preferences]\ncontract = \"CDI\\n[gmail]\"\nlocation = \"Lyon\"\n\n");
  EXPECT_EQ(config::load_config().preferences["contract"], "CDI\n[gmail]");

  // Not recognised: the appended section defines the table twice, so nothing is written.
  use_config("[preferences] # à moi\ncontract = \"CDD\"\n");
  const std::string before = file();
  try {
    write_preferences(*live_, {{"contract", "CDI"}});
    ADD_FAILURE() << "written";
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("ligne"));
  }
  EXPECT_EQ(file(), before);
  EXPECT_EQ(live_->get()->preferences["contract"], "CDD");

  std::filesystem::remove(home_ / "config.toml");
  try {
    write_preferences(*live_, Json::object());
    ADD_FAILURE() << "written";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "config.toml introuvable");
  }
}

TEST(Rules, FromListOrLegacyNotes) {
  EXPECT_EQ(rules_of({{"rules", Json::array({"a", "b"})}, {"notes", "c"}}), (std::vector<std::string>{"a", "b"}));
  // Once the rules key exists the notes are not read, even when the list is empty, so deleted
  // rules do not come back.
  EXPECT_TRUE(rules_of({{"rules", Json::array()}, {"notes", "c"}}).empty());
  // A leading -, * or • goes with the blanks around it, and empty lines give no rule. The dash in
  // "quatre - cinq" stays because it is not at the start.
  EXPECT_EQ(rules_of({{"notes", "- Pas de SSII\n\n  * Télétravail partiel  \n• trois\nquatre - cinq\n"}}),
            (std::vector<std::string>{"Pas de SSII", "Télétravail partiel", "trois", "quatre - cinq"}));
  EXPECT_TRUE(rules_of(Json::object()).empty());

  config::Config cfg;
  cfg.preferences = {{"remote", "full"}, {"notes", "* une"}, {"salary_target", Json::array({1, 2})}};
  // Eight keys come out though only three were set: the missing ones are null, or [] for places.
  // The old notes appear as rules, without a key of their own.
  EXPECT_EQ(overview_preferences(cfg).dump(),
            R"({"contract":null,"location":null,"places":[],"radius_km":null,"remote":"full","salary_min":null,)"
            R"("salary_target":[1,2],"rules":["une"]})");
}

// --- statistics ----------------------------------------------------------------------

class StatsTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    db_ = db::connect(home_ / "data" / "veltora.db");
  }
  // Inserts one offer and returns its id for later updates. seq_ gives each row its own source_id,
  // as they share one source. The default fetch date is a Saturday, in the week of Monday the 9th.
  long long offer(const std::string& status, std::optional<std::string> verdict = std::nullopt,
                  std::optional<std::string> applied = std::nullopt,
                  std::string fetched = "2026-03-14 12:00:00") {
    db_.execute(
        "INSERT INTO offers (source, source_id, title, url, fetched_at, status, verdict, applied_at) "
        "VALUES ('adzuna', ?, 'T', 'u', ?, ?, ?, ?)",
        {std::to_string(++seq_), fetched, status, verdict, applied});
    return db_.last_insert_rowid();
  }
  db::Db db_;
  int seq_ = 0;
};

TEST_F(StatsTest, EmptyStore) {
  // 18 March 2026 is a Wednesday: the last of the 8 weeks starts on Monday the 16th and the first
  // 49 days earlier, on 26 January. The 30 days include the given one, so they start on 17
  // February.
  const Json s = stats(db_, 8, year(2026) / 3 / 18);
  // The rate is null and not 0 when nothing was sent, since there is nothing to divide by.
  EXPECT_EQ(s["totals"].dump(),
            R"({"received":0,"sent":0,"dismissed":0,"waiting":0,"interviews":0,"offers":0,"rejected":0,)"
            R"("to_sort":0,"response_rate":null})");
  ASSERT_EQ(s["weekly"].size(), 8u);
  EXPECT_EQ(s["weekly"][0].dump(), R"({"week":"2026-01-26","received":0,"sent":0,"dismissed":0})");
  EXPECT_EQ(s["weekly"][7]["week"], "2026-03-16");
  ASSERT_EQ(s["daily"].size(), 30u);
  EXPECT_EQ(s["daily"][0].dump(), R"({"day":"2026-02-17","received":0,"sent":0})");
  EXPECT_EQ(s["daily"][29]["day"], "2026-03-18");
  EXPECT_EQ(s["ai"].dump(), R"({"total_usd":0.0,"month_usd":0.0})");
  EXPECT_TRUE(s["since"].is_null());
}

TEST_F(StatsTest, CountsRatesWeeksDaysAndCosts) {
  offer("applied", "postuler", "2026-03-15 10:00:00");  // a Sunday: the week of Monday the 9th
  offer("interview", "postuler", "2026-03-16 08:00:00");
  offer("offer", "spontanee", "2026-03-10 09:00:00");
  offer("rejected", std::nullopt, "2026-03-02 09:00:00");
  const long long e = offer("new", "ecarter");
  const long long f = offer("dismissed", "postuler");
  const long long g = offer("new");
  const long long h = offer("applied", "postuler", "2026-03-16 09:00:00");  // a duplicate: never counted
  offer("applied", "postuler");                                             // applied without a date: waiting only
  offer("new", "postuler", std::nullopt, "2025-12-01 07:00:00");
  db_.execute("UPDATE offers SET scored_at = '2026-03-17 10:00:00' WHERE id = ?", {e});
  // The status dismisses this one, so status_updated_at dates it to the 18th. Dated by scored_at,
  // 1 January, it would fall before the first week and vanish from the table.
  db_.execute("UPDATE offers SET status_updated_at = '2026-03-18 06:00:00', scored_at = '2026-01-01 00:00:00' "
              "WHERE id = ?",
              {f});
  db_.execute("UPDATE offers SET duplicate_of = ? WHERE id = ?", {g, h});
  // The first two fall in March, midnight on the 1st included: 1.239, shown as 1.24. The third,
  // one second before the month, counts only in the total: 3.239, shown as 3.24.
  for (auto [amount, at] : {std::pair{1.234, "2026-03-01 00:00:00"}, std::pair{0.005, "2026-03-18 00:00:00"},
                            std::pair{2.0, "2026-02-28 23:59:59"}})
    db_.execute("INSERT INTO llm_usage (task, model, input_tokens, output_tokens, cost_usd, created_at) "
                "VALUES ('score', 'm', 1, 1, ?, ?)",
                {amount, at});
  db_.commit();

  const Json s = stats(db_, 8, year(2026) / 3 / 18);
  // Ten offers went in and the duplicate is left out. Four were sent, those with an application
  // date; the two waiting still have the status applied, dated or not. The offer counts as an
  // interview too, hence 2. Dismissed adds the verdict ecarter to the status dismissed, and
  // to_sort takes the new ones without that verdict. An interview, an offer and a rejection answer
  // three of the four sendings: 0.75.
  EXPECT_EQ(s["totals"].dump(),
            R"({"received":9,"sent":4,"dismissed":2,"waiting":2,"interviews":2,"offers":1,"rejected":1,)"
            R"("to_sort":2,"response_rate":0.75})");
  const Json& w = s["weekly"];
  EXPECT_EQ(w[5].dump(), R"({"week":"2026-03-02","received":0,"sent":1,"dismissed":0})");
  EXPECT_EQ(w[6].dump(), R"({"week":"2026-03-09","received":8,"sent":2,"dismissed":0})");
  EXPECT_EQ(w[7].dump(), R"({"week":"2026-03-16","received":0,"sent":1,"dismissed":2})");
  long long weekly_received = 0;
  for (const auto& week : w) weekly_received += week["received"].get<long long>();
  EXPECT_EQ(weekly_received, 8);  // the December offer is before the first week

  auto day_of = [&](const std::string& d) {
    for (const auto& e : s["daily"])
      if (e["day"] == d) return e.dump();
    return std::string("absent");
  };
  EXPECT_EQ(day_of("2026-03-14"), R"({"day":"2026-03-14","received":8,"sent":0})");
  EXPECT_EQ(day_of("2026-03-15"), R"({"day":"2026-03-15","received":0,"sent":1})");
  EXPECT_EQ(day_of("2026-03-02"), R"({"day":"2026-03-02","received":0,"sent":1})");
  EXPECT_EQ(s["ai"].dump(), R"({"total_usd":3.24,"month_usd":1.24})");
  EXPECT_EQ(s["since"], "2025-12-01 07:00:00");

  // Three answers for two sendings: the rate has three decimals.
  db_.execute("UPDATE offers SET status = 'dismissed' WHERE status = 'offer'");
  db_.commit();
  // The dismissed offer leaves both counts: the interview and the rejection are 2 answers for the
  // 3 sendings of 2, 15 and 16 March, and 2 / 3 is rounded to 0.667.
  EXPECT_EQ(stats(db_, 8, year(2026) / 3 / 18)["totals"]["response_rate"], 0.667);
}

TEST_F(StatsTest, OverviewGathersThePage) {
  write_text(home_ / "cv" / "fr" / "Mon CV.pdf", "%PDF");
  write_text(home_ / "modeles" / "lettre.md", "## Consignes\n\nSobre.\n");
  config::Config cfg;
  cfg.db_path = home_ / "data" / "veltora.db";
  // cv_en comes first here and names a file that does not exist. The result lists fr before en and
  // keeps the missing file, with exists set to false.
  cfg.profile = {{"name", "Jeanne Martin"},
                 {"cv_en", (home_ / "cv/en/gone.pdf").string()},
                 {"cv_fr", (home_ / "cv/fr/Mon CV.pdf").string()}};
  cfg.preferences = {{"contract", "CDI"}};
  const Json o = overview(cfg, db_);
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "cvs", "preferences", "templates", "template_file", "stats"}));
  EXPECT_EQ(o["name"], "Jeanne Martin");
  EXPECT_EQ(o["cvs"].dump(),
            R"([{"lang":"fr","name":"Mon CV.pdf","exists":true},{"lang":"en","name":"gone.pdf","exists":false}])");
  EXPECT_EQ(o["preferences"]["contract"], "CDI");
  EXPECT_EQ(o["templates"]["consignes"], "Sobre.");
  EXPECT_EQ(o["template_file"], "lettre.md");
  EXPECT_EQ(o["stats"]["totals"]["received"], 0);
}

}  // namespace
}  // namespace veltora::profile

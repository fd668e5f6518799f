#include "veltora/config.hpp"

#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "support/capture.hpp"
#include "support/fixtures.hpp"

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltora::testing::expect_error;
using veltora::testing::operation_error;
using veltora::testing::HomeTest;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::unset_env;
using veltora::testing::write_text;

class ConfigTest : public HomeTest {
 protected:
  void write_config(std::string_view text) { write_text(home_ / "config.toml", text); }
};

TEST_F(ConfigTest, MissingFileOutsideDesktopModeIsAnOperationError) {
  try {
    load_config();
    FAIL() << "no error";
  } catch (const OperationError& e) {
    EXPECT_EQ(std::string(e.what()), (home_ / "config.toml").string() + " introuvable — copie config.example.toml en config.toml");
  }
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

TEST_F(ConfigTest, DesktopModeWritesTheStarterForTheDefaultPathOnly) {
  const fs::path nested = home_ / "sub" / "dir";
  set_home(nested);
  set_env("VELTORA_DESKTOP", "1");
  Config cfg = load_config();
  EXPECT_EQ(read_text(nested / "config.toml"), veltora::testing::STARTER_TEXT);
  EXPECT_EQ(cfg.file, nested / "config.toml");
  EXPECT_EQ(cfg.db_path, nested / "data/veltora.db");
  EXPECT_EQ(cfg.scoring["max_per_run"], 500);
  EXPECT_EQ(cfg.gmail["enabled"], false);
  EXPECT_TRUE(cfg.profile.is_object() && cfg.profile.empty());
  EXPECT_TRUE(cfg.searches.empty());
  // An explicit path that does not exist is not created.
  EXPECT_THROW(load_config(home_ / "other.toml"), OperationError);
  EXPECT_FALSE(fs::exists(home_ / "other.toml"));
}

TEST_F(ConfigTest, DesktopFlagMustBeExactlyOneAndMayComeFromDotenv) {
  set_env("VELTORA_DESKTOP", "true");
  EXPECT_THROW(load_config(), OperationError);
  unset_env("VELTORA_DESKTOP");
  write_text(home_ / ".env", "VELTORA_DESKTOP=1\n");
  EXPECT_NO_THROW(load_config());
  EXPECT_TRUE(fs::exists(home_ / "config.toml"));
}

TEST_F(ConfigTest, StarterFileIsTheDocumentedText) {
  EXPECT_EQ(STARTER_CONFIG, veltora::testing::STARTER_TEXT);
}

TEST_F(ConfigTest, DefaultsWhenSectionsAreAbsent) {
  write_config("[other]\nx = 1\n");
  Config cfg = load_config();
  EXPECT_EQ(cfg.db_path, home_ / "data/veltora.db");
  EXPECT_EQ(cfg.max_days_old, 3);
  EXPECT_EQ(cfg.auto_refresh_hours, 4.0);
  EXPECT_FALSE(cfg.show_costs);
  EXPECT_TRUE(cfg.searches.empty());
  for (std::string_view name : SECTIONS) EXPECT_TRUE(cfg.section(name).empty()) << name;
  // Every key then takes its documented default.
  EXPECT_EQ(int_setting(cfg, "scoring", "max_per_run"), 150);
  EXPECT_EQ(int_setting(cfg, "contacts", "concurrency"), 3);
  EXPECT_EQ(int_setting(cfg, "general", "max_days_old"), 3);
  EXPECT_EQ(float_setting(cfg, "general", "auto_refresh_hours"), 4.0);
  EXPECT_TRUE(bool_setting(cfg, "gmail", "enabled"));
  EXPECT_FALSE(bool_setting(cfg, "profile", "onboarded"));
  EXPECT_EQ(text_setting(cfg, "letters", "template"), "modeles/lettre.md");
  EXPECT_EQ(text_setting(cfg, "replies", "model"), "claude-sonnet-5-5");
  EXPECT_EQ(text_setting(cfg, "preferences", "contract"), std::nullopt);
}

TEST_F(ConfigTest, TableReadersTakeTheFileValueThenTheDefault) {
  write_config("[scoring]\nmax_per_run = \"500\"\n\n[gmail]\nenabled = false\n\n[preferences]\ncontract = \"CDI\"\n"
               "\n[general]\nmax_days_old = 9.7\nshow_costs = 1\n");
  Config cfg = load_config();
  EXPECT_EQ(int_setting(cfg, "scoring", "max_per_run"), 500);
  EXPECT_FALSE(bool_setting(cfg, "gmail", "enabled"));
  EXPECT_EQ(text_setting(cfg, "preferences", "contract"), "CDI");
  EXPECT_EQ(int_setting(cfg, "general", "max_days_old"), 9);
  EXPECT_TRUE(bool_setting(cfg, "general", "show_costs"));
  EXPECT_EQ(text_setting(cfg, "general", "db_path"), (home_ / "data/veltora.db").string());
  // A key outside the table, a section outside the table, and an int without default.
  EXPECT_THROW(int_setting(cfg, "scoring", "max_per_rn"), ValueError);
  EXPECT_THROW(text_setting(cfg, "nowhere", "model"), ValueError);
  EXPECT_THROW(int_setting(cfg, "preferences", "radius_km"), ValueError);
  EXPECT_THROW(setting_default("general", "nope"), ValueError);
  EXPECT_EQ(setting_default("preferences", "radius_km"), std::nullopt);
}

// The settings and their defaults as documented for users.
TEST(SettingsTable, MatchesTheDocumentedDefaults) {
  using N = std::nullptr_t;
  const std::vector<std::tuple<std::string, std::string, Json>> documented = {
      {"general", "db_path", "data/veltora.db"}, {"general", "max_days_old", 3}, {"general", "auto_refresh_hours", 4},
      {"general", "show_costs", false},
      {"profile", "name", ""}, {"profile", "cv_fr", N{}}, {"profile", "cv_en", N{}}, {"profile", "onboarded", false},
      {"preferences", "contract", N{}}, {"preferences", "location", N{}}, {"preferences", "places", Json::array()},
      {"preferences", "radius_km", N{}}, {"preferences", "remote", N{}}, {"preferences", "salary_min", N{}},
      {"preferences", "salary_target", N{}}, {"preferences", "rules", N{}}, {"preferences", "notes", N{}},
      {"scoring", "model", "claude-sonnet-5-5"}, {"scoring", "effort", "low"}, {"scoring", "max_per_run", 150},
      {"scoring", "concurrency", 4},
      {"letters", "template", "modeles/lettre.md"}, {"letters", "model", "claude-sonnet-5-5"},
      {"letters", "effort", "low"},
      {"replies", "enabled", true}, {"replies", "days", 30}, {"replies", "max_per_run", 150},
      {"replies", "concurrency", 4}, {"replies", "model", "claude-sonnet-5-5"}, {"replies", "effort", "low"},
      {"replies", "queries", N{}}, {"replies", "query", N{}},
      {"contacts", "enabled", true}, {"contacts", "model", "claude-sonnet-5-5"}, {"contacts", "effort", "low"},
      {"contacts", "min_score", 55}, {"contacts", "max_per_run", 20}, {"contacts", "concurrency", 3},
      {"contacts", "max_searches", 4}, {"contacts", "max_fetches", 3},
      {"france_travail", "enabled", true}, {"france_travail", "max_results", 300},
      {"france_travail", "contract_types", N{}},
      {"adzuna", "enabled", true}, {"adzuna", "max_results", 200},
      {"gmail", "enabled", true}, {"gmail", "provider", "gmail"}, {"gmail", "query", N{}}, {"gmail", "senders", N{}},
      {"gmail", "credentials_path", "secrets/gmail_credentials.json"}, {"gmail", "token_path", "secrets/gmail_token.json"},
      {"gmail", "outlook_token_path", "secrets/outlook_token.json"}, {"gmail", "outlook_client_id", N{}},
  };
  std::vector<std::tuple<std::string, std::string, Json>> table;
  for (const auto& d : setting_defaults()) table.emplace_back(std::string(d.section), std::string(d.key), d.value);
  EXPECT_EQ(table, documented);
  for (const auto& [section, key, value] : documented) {
    if (value.is_null()) EXPECT_EQ(setting_default(section, key), std::nullopt) << section << "." << key;
    else EXPECT_EQ(setting_default(section, key), value) << section << "." << key;
  }
}

// The example file sets every key the starter file sets to the starter's value (a user who
// follows it starts as the window's user does), every other key that has a default to that
// default, and shows the others commented out.
TEST(SettingsTable, ExampleFileAgrees) {
  const std::string text = read_text(fs::path(VELTORA_SOURCE_DIR) / "config.example.toml");
  const Json doc = parse_toml(text);
  const Json starter = parse_toml(config::STARTER_CONFIG);
  std::set<std::pair<std::string, std::string>> commented;
  std::string section;
  std::istringstream lines(text);
  const std::regex header(R"(^\[+([a-z_]+)\]+)"), commented_key(R"(^#\s*([a-z_]+)\s*=)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, header)) section = m[1];
    else if (std::regex_search(line, m, commented_key)) commented.emplace(section, m[1]);
  }
  // Its default follows [scoring] model: setting it would cut that link.
  const std::set<std::pair<std::string, std::string>> follows_another = {{"replies", "model"}};
  for (const auto& d : setting_defaults()) {
    const std::string sec(d.section), key(d.key);
    const Json* given = doc.contains(sec) && doc[sec].contains(key) ? &doc[sec][key] : nullptr;
    if (d.value.is_null() || follows_another.count({sec, key})) {
      EXPECT_EQ(given, nullptr) << sec << "." << key << " has no default but is set";
      EXPECT_TRUE(commented.count({sec, key})) << sec << "." << key << " is not shown";
    } else {
      ASSERT_NE(given, nullptr) << sec << "." << key << " is missing";
      const bool started = starter.contains(sec) && starter[sec].contains(key);
      EXPECT_EQ(*given, started ? starter[sec][key] : d.value) << sec << "." << key;
    }
  }
  // Nothing set in the example that the engine does not read.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "searches") continue;
    for (auto kv = it->begin(); kv != it->end(); ++kv)
      EXPECT_NO_THROW(setting_default(it.key(), kv.key())) << it.key() << "." << kv.key();
  }
}

TEST_F(ConfigTest, GeneralValuesAreConverted) {
  write_config(
      "[general]\nmax_days_old = 2.9\nshow_costs = \"false\"\nauto_refresh_hours = \"1.5\"\ndb_path = \"~/x.db\"\n");
  Config cfg = load_config();
  EXPECT_EQ(cfg.max_days_old, 2);
  EXPECT_TRUE(cfg.show_costs);
  EXPECT_EQ(cfg.auto_refresh_hours, 1.5);
  EXPECT_EQ(cfg.db_path, home_ / "~" / "x.db");

  write_config("[general]\ndb_path = \"/abs/elsewhere.db\"\nmax_days_old = \"7\"\n");
  cfg = load_config();
  EXPECT_EQ(cfg.db_path, fs::path("/abs/elsewhere.db"));
  EXPECT_EQ(cfg.max_days_old, 7);
}

// The user's mistakes in the file, as the command line and the window's loading page say
// them: in French, with the place and the key.
TEST_F(ConfigTest, BadValuesFailTheLoadNamingTheirPlaceAndKey) {
  struct Case {
    const char* text;
    const char* says;
  };
  const Case cases[] = {
      {"[general]\nmax_days_old = \"trois\"\n",
       "config.toml, ligne 2, colonne 16 : [general] max_days_old : nombre entier attendu, pas \"trois\""},
      {"[general]\nmax_days_old = \"2.9\"\n",
       "config.toml, ligne 2, colonne 16 : [general] max_days_old : nombre entier attendu, pas \"2.9\""},
      {"[general]\nauto_refresh_hours = [1,2]\n",
       "config.toml, ligne 2, colonne 22 : [general] auto_refresh_hours : nombre attendu, pas [ 1, 2 ]"},
      {"[general]\ndb_path = 5\n", "config.toml, ligne 2, colonne 11 : [general] db_path : un texte est attendu"},
      {"general = 1\n", "config.toml, ligne 1, colonne 11 : [general] doit être une table"},
      {"adzuna = \"oui\"\n", "config.toml, ligne 1, colonne 10 : [adzuna] doit être une table"},
      {"[[searches]]\nkeywords = \"comptable\"\n\n[[searches]]\nkeyword = \"juriste\"\n",
       "config.toml, ligne 4, colonne 1 : [[searches]] : clé inconnue « keyword »"},
      {"[[searches]]\nlocation = \"Lyon\"\n", "config.toml, ligne 1, colonne 1 : [[searches]] : keywords manquant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    expect_error<OperationError>([] { load_config(); }, c.says);
  }
}

TEST_F(ConfigTest, UnreadableFilesEndTheLoad) {
  // A folder where the file should be: the load fails instead of running on defaults.
  fs::create_directories(home_ / "config.toml");
  EXPECT_THROW(load_config(), fs::filesystem_error);
  fs::remove(home_ / "config.toml");
  write_config("[general]\n");
  fs::create_directories(home_ / ".env");
  EXPECT_THROW(load_config(), fs::filesystem_error);
  fs::remove(home_ / ".env");
  EXPECT_NO_THROW(load_config());  // a missing .env is no error
}

TEST_F(ConfigTest, SearchValuesOfOtherTypesAreTaken) {
  write_config(
      "[[searches]]\nkeywords = 42\ndepartement = 69\n\n"
      "[[searches]]\nkeywords = \"comptable\"\ncommune = 69123\ndistance_km = 20.0\n\n"
      "[[searches]]\nkeywords = 1.5\nlocation = true\ndistance_km = \"15\"\n\n"
      "[[searches]]\nkeywords = \"juriste\"\ndistance_km = 20.9\n");
  Config cfg = load_config();
  ASSERT_EQ(cfg.searches.size(), 4u);
  EXPECT_EQ(cfg.searches[0].keywords, "42");
  EXPECT_EQ(cfg.searches[0].departement, "69");
  EXPECT_EQ(cfg.searches[1].commune, "69123");
  EXPECT_EQ(cfg.searches[1].distance_km, 20);
  EXPECT_EQ(cfg.searches[2].keywords, "1.5");
  EXPECT_EQ(cfg.searches[2].location, "true");
  EXPECT_EQ(cfg.searches[2].distance_km, 15);
  EXPECT_EQ(cfg.searches[3].distance_km, 20);  // cut toward zero, like every integer setting

  // Values that cannot be what the field is still fail the load as a whole.
  for (const char* bad : {"distance_km = \"loin\"", "distance_km = true", "distance_km = nan", "distance_km = 1e300",
                          "location = [\"Lyon\"]", "commune = { code = 1 }"}) {
    write_config(std::string("[[searches]]\nkeywords = \"x\"\n") + bad + "\n");
    EXPECT_THAT(operation_error([] { load_config(); }), StartsWith("config.toml, ligne 1, colonne 1 : [[searches]] : "))
        << bad;
  }
}

TEST_F(ConfigTest, UnclosedDotenvQuoteEndsAtItsLine) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  write_text(home_ / ".env",
             "VELTORA_TEST_A=\"s3cr3t-one\nVELTORA_TEST_B=next\nVELTORA_TEST_C='s3cr3t-two  \nVELTORA_TEST_D=\"x\" \n"
             "VELTORA_TEST_E=\"esc \\\" still open\n");
  load_dotenv(home_ / ".env");
  log::set_sink({});
  EXPECT_EQ(getenv("VELTORA_TEST_A"), "s3cr3t-one");
  EXPECT_EQ(getenv("VELTORA_TEST_B"), "next");
  EXPECT_EQ(getenv("VELTORA_TEST_C"), "s3cr3t-two");
  EXPECT_EQ(getenv("VELTORA_TEST_D"), "x");
  EXPECT_EQ(getenv("VELTORA_TEST_E"), "esc \" still open");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(" WARNING veltora.config: "));
  EXPECT_THAT(lines[0], HasSubstr("ligne 1 "));
  EXPECT_THAT(lines[1], HasSubstr("ligne 3 "));
  EXPECT_THAT(lines[2], HasSubstr("ligne 5 "));
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::Not(HasSubstr("s3cr3t"))) << l;
}

TEST_F(ConfigTest, NotANumberIsRefused) {
  for (const char* value : {"nan", "+inf", "-inf", "\"nan\"", "\"inf\"", "\"infinity\"", "\"0x10\"", "\"1e400\""}) {
    write_config(std::string("[general]\nauto_refresh_hours = ") + value + "\n");
    EXPECT_EQ(operation_error([] { load_config(); }),
              std::string("config.toml, ligne 2, colonne 22 : [general] auto_refresh_hours : nombre attendu, pas ") +
                  (value == std::string("+inf") ? "inf" : value))
        << value;
  }
  for (const char* value : {"1e30", "-9.3e18", "nan", "inf"}) {
    write_config(std::string("[general]\nmax_days_old = ") + value + "\n");
    EXPECT_THAT(operation_error([] { load_config(); }), HasSubstr("[general] max_days_old : nombre entier attendu"))
        << value;
  }
  EXPECT_EQ(to_float(Json(" 2.5 ")), 2.5);
  EXPECT_EQ(to_float(Json(".5")), 0.5);
  EXPECT_EQ(to_int(Json(-9.2e18)), -9200000000000000000LL);
  EXPECT_THROW(to_int(Json(18446744073709551615ULL)), ValueError);
  EXPECT_EQ(to_int(Json(9223372036854775807ULL)), 9223372036854775807LL);
}

// Mistakes of syntax as hand edits make them: each said in French where it stands, the
// reader's English kept for -v (INFO).
TEST_F(ConfigTest, InvalidTomlIsSaidInFrenchWithItsPlace) {
  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"[general\nx = 1\n", "ligne 1, colonne 9 : « ] » manquant à la fin de l'en-tête de section (fin de ligne trouvée)"},
      {"[general]\nmax_days_old = 3\nmax_days_old = 4\n", "ligne 3, colonne 16 : « max_days_old » est déjà défini plus haut"},
      {"[scoring]\n\n[scoring]\n", "ligne 3, colonne 1 : la table [scoring] est déjà définie plus haut"},
      {"[profile]\nname = \"Zo\xe9\"\n", "ligne 2, colonne 10 : le fichier n'est pas un texte UTF-8 valide : enregistre-le en UTF-8"},
      {"[profile]\nname = \"Zoé\n", "ligne 2, colonne 12 : texte sans guillemet de fin sur sa ligne (ou caractère de contrôle dans un texte)"},
      {"[profile]\nname = Zoé\n", "ligne 2, colonne 8 : valeur illisible : un texte entre guillemets, un nombre, true, false, une date ou une liste [ … ] est attendu"},
      {"[general]\nmax_days_old 3\n", "ligne 2, colonne 14 : « = » attendu après le nom de la clé (« 3 » trouvé)"},
      {"[general]\nmax_days_old = 3 jours\n", "ligne 2, colonne 18 : fin de ligne ou commentaire attendu après la valeur (« j » trouvé)"},
      {"[preferences]\nplaces = [\"Lyon\"\n", "ligne 2, colonne 18 : le fichier s'arrête au milieu d'une valeur (guillemet ou crochet non fermé ?)"},
      {"[general]\nmax_days_old = 03\n", "ligne 2, colonne 18 : un nombre ne commence pas par 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    veltora::testing::OutputCapture capture(log::Level::info);
    EXPECT_EQ(operation_error([] { load_config(); }), "config.toml, " + c.says);
    capture.stop();
    // The reader's own words, for whoever runs with -v.
    EXPECT_EQ(capture.lines("INFO", "veltora.config").size(), 1u);
  }
  // Its other readers (the section writers' check) get the same French text.
  expect_error<InputError>([] { parse_toml("[general\n"); },
                           "ligne 1, colonne 9 : « ] » manquant à la fin de l'en-tête de section (fin de ligne trouvée)");
}

TEST_F(ConfigTest, SearchesAndSectionsKeepFileOrder) {
  write_config(
      "[[searches]]\nkeywords = \"comptable\"\nlocation = \"Lyon\"\ndistance_km = 20\n\n"
      "[[searches]]\nkeywords = \"juriste\"\ncommune = \"69123\"\ndepartement = \"69\"\n\n"
      "[preferences]\nzeta = 1\nalpha = [\"a\", \"b\"]\nmid = { y = 1, b = 2 }\nremote = \"hybrid\"\n");
  Config cfg = load_config();
  ASSERT_EQ(cfg.searches.size(), 2u);
  EXPECT_EQ(cfg.searches[0].keywords, "comptable");
  EXPECT_EQ(cfg.searches[0].location, "Lyon");
  EXPECT_EQ(cfg.searches[0].distance_km, 20);
  EXPECT_EQ(cfg.searches[1].commune, "69123");
  EXPECT_EQ(cfg.searches[1].departement, "69");
  EXPECT_FALSE(cfg.searches[1].distance_km);
  std::vector<std::string> keys;
  for (auto it = cfg.preferences.begin(); it != cfg.preferences.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("zeta", "alpha", "mid", "remote"));
  EXPECT_EQ(json::dump(cfg.preferences["mid"]), R"({"y":1,"b":2})");
}

TEST_F(ConfigTest, DotenvNeverOverridesTheRealEnvironment) {
  set_env("VELTORA_TEST_A", "from-env");
  write_text(home_ / ".env",
             "# comment\nVELTORA_TEST_A=from-file\nexport VELTORA_TEST_B = \"quoted # kept\"  # dropped\n"
             "VELTORA_TEST_C=plain value # comment\nVELTORA_TEST_D='single \\n raw'\nVELTORA_HOME=/ignored\n");
  write_config("");
  load_config();
  EXPECT_EQ(getenv("VELTORA_TEST_A"), "from-env");
  EXPECT_EQ(getenv("VELTORA_TEST_B"), "quoted # kept");
  EXPECT_EQ(getenv("VELTORA_TEST_C"), "plain value");
  EXPECT_EQ(getenv("VELTORA_TEST_D"), "single \\n raw");
  // The overlay never reaches the process environment.
  EXPECT_FALSE(real_env("VELTORA_TEST_B"));
  // Edits are seen at the next load.
  write_text(home_ / ".env", "VELTORA_TEST_C=edited\n");
  load_config();
  EXPECT_EQ(getenv("VELTORA_TEST_C"), "edited");
  unset_env("VELTORA_TEST_A");
}

TEST_F(ConfigTest, VeltoraHomeInDotenvIsIgnored) {
  unset_env("VELTORA_HOME");
  set_root(tmp_.path() / "root");
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_text(elsewhere / "config.toml", "");
  use_dotenv({{"VELTORA_HOME", elsewhere.string()}});
  ASSERT_EQ(getenv("VELTORA_HOME"), elsewhere.string());  // the overlay holds it...
  EXPECT_EQ(resolve_home(), tmp_.path() / "root");         // ...and the data folder ignores it
}

TEST_F(ConfigTest, RequiredVariables) {
  set_env("VELTORA_TEST_BLANK", "   ");
  set_env("VELTORA_TEST_SET", "  abc \n");
  EXPECT_EQ(env("VELTORA_TEST_SET"), "abc");
  for (const char* name : {"VELTORA_TEST_BLANK", "VELTORA_TEST_ABSENT"}) {
    try {
      env(name);
      ADD_FAILURE() << name;
    } catch (const OperationError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Variable d'environnement manquante : ") + name + " (voir .env.example)");
    }
  }
  unset_env("VELTORA_TEST_BLANK");
  unset_env("VELTORA_TEST_SET");
}

TEST_F(ConfigTest, DataFolderResolution) {
  EXPECT_EQ(resolve_home(), home_);
  set_env("VELTORA_HOME", "~/données");
  EXPECT_EQ(resolve_home(), user_home_ / "données");
  set_env("VELTORA_HOME", "relative/dir");
  EXPECT_EQ(resolve_home(), fs::path("relative/dir"));

  set_env("VELTORA_HOME", "");
  const fs::path app = xdg_ / "fr.veltora.app";
  EXPECT_EQ(app_home(), app);
  fs::create_directories(app);
  set_root(tmp_.path() / "root");
  EXPECT_EQ(resolve_home(), tmp_.path() / "root");  // folder without config.toml is not chosen
  write_text(app / "config.toml", "");
  EXPECT_EQ(resolve_home(), app);

  unset_env("XDG_DATA_HOME");
  EXPECT_EQ(app_home(), user_home_ / ".local" / "share" / "fr.veltora.app");
}

TEST_F(ConfigTest, PathIsTakenUnderHome) {
  Config cfg;
  EXPECT_EQ(cfg.path("modeles/lettre.md"), home_ / "modeles/lettre.md");
  EXPECT_EQ(cfg.path("/etc/x"), fs::path("/etc/x"));
  EXPECT_EQ(cfg.path("~/x"), home_ / "~/x");
}

TEST(SettingReaders, IntegerConversion) {
  struct Case {
    Json value;
    long long expected;
  };
  const Case good[] = {{12, 12}, {2.9, 2}, {-2.9, -2}, {true, 1}, {"12", 12}, {" 7 ", 7}, {"+3", 3}, {"-4", -4}, {"1_000", 1000}, {"010", 10}};
  for (const auto& c : good) EXPECT_EQ(to_int(c.value), c.expected) << c.value.dump();
  for (const Json& bad : {Json("2.9"), Json("abc"), Json(""), Json("1__0"), Json("0x10"), Json::array(), Json::object()})
    EXPECT_THROW(to_int(bad), ValueError) << bad.dump();
  EXPECT_TRUE(truthy(Json("false")));
  EXPECT_FALSE(truthy(Json("")));
  EXPECT_FALSE(truthy(Json(0)));
  EXPECT_FALSE(truthy(Json::array()));
  EXPECT_EQ(to_float(Json("1e3")), 1000.0);
}

TEST_F(ConfigTest, LiveConfigReadersKeepTheirSnapshot) {
  Config base;
  base.scoring = {{"a", 0}, {"b", 0}};
  LiveConfig live(base);
  auto held = live.get();
  live.replace_section("scoring", {{"a", 1}, {"b", 1}});
  EXPECT_EQ(held->scoring["a"], 0);
  EXPECT_EQ(live.get()->scoring["a"], 1);

  // Writers on several threads: every change lands, none is lost to another's copy.
  std::vector<std::thread> writers;
  for (std::string_view name : {"gmail", "letters", "contacts"}) {
    writers.emplace_back([&live, name] {
      for (int i = 1; i <= 300; ++i) live.replace_section(name, {{"n", i}});
    });
  }
  writers.emplace_back([&live] {
    for (int i = 1; i <= 300; ++i) live.replace_searches({Search{std::to_string(i), {}, {}, {}, {}}});
  });
  for (auto& t : writers) t.join();
  auto last = live.get();
  EXPECT_EQ(last->gmail["n"], 300);
  EXPECT_EQ(last->letters["n"], 300);
  EXPECT_EQ(last->contacts["n"], 300);
  ASSERT_EQ(last->searches.size(), 1u);
  EXPECT_EQ(last->searches[0].keywords, "300");
  EXPECT_EQ(last->scoring["a"], 1);
  EXPECT_EQ(held->scoring["a"], 0);
}

}  // namespace
}  // namespace veltora::config

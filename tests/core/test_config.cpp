#include "veltora/config.hpp"

#include "veltora/errors.hpp"
#include "support/fixtures.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using veltora::testing::HomeTest;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::unset_env;
using veltora::testing::write_text;

class ConfigTest : public HomeTest {
 protected:
  void write_config(std::string_view text) { write_text(home_ / "config.toml", text); }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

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
  EXPECT_EQ(read_text(nested / "config.toml"), STARTER_CONFIG);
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

TEST_F(ConfigTest, StarterFileShape) {
  const std::string s(STARTER_CONFIG);
  EXPECT_TRUE(s.starts_with("[general]\n"));
  EXPECT_TRUE(s.ends_with("[gmail]\nenabled = false\n"));
  EXPECT_THAT(s, HasSubstr("\n\n[profile]\n\n[preferences]\ncontract = \"CDI\"\n\n"));
  EXPECT_THAT(s, HasSubstr("max_per_run = 500  # le premier relevé ramène souvent plus de 150 offres : toutes notées d'un coup\n"));
  EXPECT_EQ(s.find("show_costs"), std::string::npos);
  EXPECT_EQ(s.find("[[searches]]"), std::string::npos);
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
  EXPECT_EQ(int_setting(cfg.scoring, "max_per_run", 150), 150);
  EXPECT_TRUE(bool_setting(cfg.gmail, "enabled", true));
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

TEST_F(ConfigTest, BadValuesFailTheLoadWithAnotherKindOfError) {
  const char* bad[] = {
      "[general]\nmax_days_old = \"trois\"\n",
      "[general]\nmax_days_old = \"2.9\"\n",
      "[[searches]]\nkeywords = \"comptable\"\n\n[[searches]]\nkeyword = \"juriste\"\n",
      "[[searches]]\nlocation = \"Lyon\"\n",
  };
  for (const char* text : bad) {
    write_config(text);
    try {
      load_config();
      ADD_FAILURE() << "loaded: " << text;
    } catch (const OperationError&) {
      ADD_FAILURE() << "OperationError for: " << text;
    } catch (const InputError&) {
      ADD_FAILURE() << "InputError for: " << text;
    } catch (const ValueError&) {
    }
  }
}

TEST_F(ConfigTest, InvalidTomlIsAnInputErrorWithTheReadersMessage) {
  write_config("[general\nx = 1\n");
  try {
    load_config();
    FAIL();
  } catch (const InputError& e) {
    EXPECT_THAT(e.what(), HasSubstr("line 1"));
  }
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
  // VELTORA_HOME is read from the real environment only.
  EXPECT_EQ(resolve_home(), home_);
  // Edits are seen at the next load.
  write_text(home_ / ".env", "VELTORA_TEST_C=edited\n");
  load_config();
  EXPECT_EQ(getenv("VELTORA_TEST_C"), "edited");
  unset_env("VELTORA_TEST_A");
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

  // Readers never see a half-written table.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto snap = live.get();
        if (snap->scoring["a"] != snap->scoring["b"]) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) live.replace_section("scoring", {{"a", i}, {"b", i}});
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
}

TEST_F(ConfigTest, AtomicWritesUseTheFinalMode) {
  const fs::path secret = home_ / "secrets" / "session.json";
  write_secret_file(secret, "{\"token\": \"t\"}");
  EXPECT_EQ(read_text(secret), "{\"token\": \"t\"}");
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(secret.parent_path()), 0700u);
  write_secret_file(secret, "second");
  EXPECT_EQ(read_text(secret), "second");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(secret.parent_path())) ++entries, (void)e;
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  const fs::path plain = home_ / "plain.toml";
  write_file_atomic(plain, "x = 1\n");
  EXPECT_EQ(mode_of(plain), 0644u);
}

}  // namespace
}  // namespace veltora::config

// Settings, .env and OAuth client files are read only when no other account could have put
// them there or could replace them.
#include "support/fixtures.hpp"
#include "support/other_user.hpp"
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/sources/gmail.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/sources/outlook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using veltora::testing::operation_error;
using veltora::testing::write_text;

// Gives each test its own program root and program folder under the temporary directory, on top of
// the home that HomeTest sets up, so that a test can change modes and owners without touching the
// real installation.
class TrustedFiles : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Read before the setters below replace them: both are process-wide, and TearDown needs the
    // old values to leave later tests undisturbed.
    saved_root_ = config::root();
    saved_program_ = config::program_dir();
    config::set_root(tmp_.path() / "root");
    config::set_program_dir(tmp_.path() / "program");
    fs::create_directories(tmp_.path() / "program");
    write_text(home_ / "config.toml", "[general]\nmax_days_old = 5\n");
  }
  void TearDown() override {
    config::set_root(saved_root_);
    config::set_program_dir(saved_program_);
    HomeTest::TearDown();
  }
  // Gives the file to the other account; false when this process may not.
  static bool give_away(const fs::path& p) { return ::lchown(p.c_str(), test::OTHER_UID, test::OTHER_UID) == 0; }
  // A failed ASSERT_EQ returns from this helper only, so the calling test carries on, marked as
  // failed. The member also hides the system call of the same name inside the tests, which is why
  // they write ::chmod where they need its return value.
  static void chmod(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

  fs::path saved_root_, saved_program_;
};

// Fragments of the French refusal messages, matched as substrings: rewording either message in the
// engine means changing it here too.
const std::string OTHER_OWNER = "appartient à un autre compte de la machine";
const std::string OTHERS_WRITE = "d'autres comptes de la machine peuvent modifier";

TEST_F(TrustedFiles, SettingsAndEnvThatOthersCouldWriteAreRefused) {
  struct Case {
    std::string what;
    std::function<bool(const fs::path& home)> arrange;  // false: cannot be arranged here
    std::string refusal;                                // empty: read as usual
  };
  // In the modes, 0620 adds write for the group (020) and 0646 write for everyone else (002).
  // 01777 grants the same writing as 0777, but the sticky bit stops other accounts from renaming
  // or deleting files they do not own, so config.toml cannot be swapped and is still read.
  const Case cases[] = {
      {"own files in a private folder", [](const fs::path&) { return true; }, ""},
      {"config.toml of another account", [](const fs::path& h) { return give_away(h / "config.toml"); }, OTHER_OWNER},
      {"config.toml writable by all",
       [](const fs::path& h) { return ::chmod((h / "config.toml").c_str(), 0666) == 0; }, OTHERS_WRITE},
      {"config.toml writable by the group",
       [](const fs::path& h) { return ::chmod((h / "config.toml").c_str(), 0620) == 0; }, OTHERS_WRITE},
      {"data folder writable by all", [](const fs::path& h) { return ::chmod(h.c_str(), 0777) == 0; }, OTHERS_WRITE},
      {"data folder writable by all with the sticky bit",
       [](const fs::path& h) { return ::chmod(h.c_str(), 01777) == 0; }, ""},
      {"data folder of another account", [](const fs::path& h) { return give_away(h); }, OTHER_OWNER},
      {".env of another account",
       [](const fs::path& h) {
         // config.toml stays in order here, so the refusal has to come from .env alone.
         write_text(h / ".env", "ANTHROPIC_BASE_URL=http://127.0.0.1:9\n");
         return give_away(h / ".env");
       },
       OTHER_OWNER},
      {".env writable by all",
       [](const fs::path& h) {
         write_text(h / ".env", "ANTHROPIC_BASE_URL=http://127.0.0.1:9\n");
         return ::chmod((h / ".env").c_str(), 0646) == 0;
       },
       OTHERS_WRITE},
      {"config.toml a link to a file of another account",
       [](const fs::path& h) {
         // The target lies beside the home folder, not in it: the folder and the link remain ours,
         // and only the owner of the file reached through the link is wrong.
         const fs::path planted = h.parent_path() / "planted.toml";
         write_text(planted, "[general]\nmax_days_old = 9\n");
         fs::remove(h / "config.toml");
         fs::create_symlink(planted, h / "config.toml");
         return give_away(planted);
       },
       OTHER_OWNER},
      {"config.toml a link of another account",
       [](const fs::path& h) {
         fs::rename(h / "config.toml", h / "own.toml");
         fs::create_symlink(h / "own.toml", h / "config.toml");
         // lchown changes the link itself and does not follow it, so own.toml keeps its owner and
         // the link alone causes the refusal.
         return give_away(h / "config.toml");
       },
       OTHER_OWNER},
  };
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder for each case, so the modes, owners and links of one never reach the next.
    veltora::testing::TempDir base;
    const fs::path home = base.path() / "home";
    fs::create_directories(home);
    chmod(home, 0700);
    write_text(home / "config.toml", "[general]\nmax_days_old = 5\n");
    config::set_home(home);
    // Drops what an earlier case may have loaded from its .env, which the ANTHROPIC_BASE_URL check
    // below would otherwise see.
    config::clear_dotenv();
    if (!c.arrange(home)) {
      ++skipped;
      continue;
    }
    // With no exception the helper returns the placeholder "<no OperationError>", so accepted
    // cases compare against that and not against an empty string.
    const std::string message = operation_error([] { config::load_config(); });
    if (c.refusal.empty()) {
      EXPECT_EQ(message, "<no OperationError>");
      EXPECT_EQ(config::load_config().max_days_old, 5);
    } else {
      EXPECT_THAT(message, HasSubstr(c.refusal));
      EXPECT_THAT(message, HasSubstr("n'est pas lu"));
      EXPECT_FALSE(config::getenv("ANTHROPIC_BASE_URL").has_value()) << "the planted .env was read";
    }
  }
  // The last case's folder is already deleted, so the home must point back to the fixture's own.
  config::set_home(home_);
  // Skipping waits until the loop is over, so the cases based on modes are checked even without
  // root.
  if (skipped > 0)
    GTEST_SKIP() << skipped << " cases need files of uid " << test::OTHER_UID
                 << " (root only): refusal of another account's files not checked";
}

TEST_F(TrustedFiles, ClientFilesOthersCouldWriteAreRefusedAndNotOffered) {
  const fs::path gmail_file = home_ / "secrets" / "gmail_credentials.json";
  const fs::path outlook_file = home_ / "secrets" / "outlook_client.json";
  write_text(gmail_file, R"({"installed": {"client_id": "c", "token_uri": "http://127.0.0.1:9/token"}})");
  write_text(outlook_file, R"({"client_id": "planted"})");
  // Loaded once and reused: the answers below change with the same cfg, which shows that the files
  // are checked at each call and not just when the settings load.
  const config::Config cfg = config::load_config();
  EXPECT_EQ(sources::gmail::client_file(cfg), gmail_file);
  EXPECT_EQ(sources::outlook::client_id(cfg), "planted");

  chmod(home_ / "secrets", 0777);
  EXPECT_THAT(operation_error([&] { sources::gmail::client_file(cfg); }), HasSubstr(OTHERS_WRITE));
  EXPECT_THAT(operation_error([&] { sources::outlook::client_id(cfg); }), HasSubstr(OTHERS_WRITE));
  // The same files that make the direct calls throw are reported here as plain false, without an
  // exception.
  EXPECT_EQ(sources::mailbox::available(cfg), (json::Json{{"gmail", false}, {"outlook", false}}));
  // Private again, so the refusals that follow can only come from the files' owner.
  chmod(home_ / "secrets", 0700);

  if (!give_away(gmail_file) || !give_away(outlook_file))
    GTEST_SKIP() << "files of uid " << test::OTHER_UID << " need root: another account's client files not checked";
  EXPECT_THAT(operation_error([&] { sources::gmail::client_file(cfg); }), HasSubstr(OTHER_OWNER));
  EXPECT_THAT(operation_error([&] { sources::outlook::client_id(cfg); }), HasSubstr(OTHER_OWNER));
  EXPECT_EQ(sources::mailbox::available(cfg), (json::Json{{"gmail", false}, {"outlook", false}}));
}

// A build folder made in the system's temporary folder: the folder above the program is
// everybody's. Files planted there are never the shipped client files.
TEST_F(TrustedFiles, ShippedClientFilesComeFromTheProgramsOwnFolder) {
  // Both files are planted under the root, not in the program folder, and must be passed over
  // without an error: the lookups give no value.
  write_text(config::root() / "veltora" / "gmail_client.json", "{}");
  write_text(config::root() / "veltora" / "outlook_client.json", R"({"client_id": "planted"})");
  const config::Config cfg = config::load_config();
  EXPECT_FALSE(sources::gmail::client_file(cfg).has_value());
  EXPECT_FALSE(sources::outlook::client_id(cfg).has_value());
  write_text(config::program_dir() / "gmail_client.json", "{}");
  write_text(config::program_dir() / "outlook_client.json", R"({"client_id": "shipped"})");
  EXPECT_EQ(sources::gmail::client_file(cfg), config::program_dir() / "gmail_client.json");
  EXPECT_EQ(sources::outlook::client_id(cfg), "shipped");
  // A program folder others may write is no place for them either.
  chmod(config::program_dir(), 0777);
  EXPECT_THAT(operation_error([&] { sources::gmail::client_file(cfg); }), HasSubstr(OTHERS_WRITE));
  chmod(config::program_dir(), 0755);
}

}  // namespace
}  // namespace veltora

/*
 * Exercises delete_everything on a temporary home, with a stub playing both the account server and
 * the revoke address. The server must accept the deletion first; a refusal leaves the Gmail grant
 * and the files alone. After that the Gmail token is revoked and the user's files move to a dated
 * Trash folder, or return to their places if a move fails. The options fix the time, choose the
 * Trash and replace the rename call, which makes folder names predictable and failed or
 * cross-device moves possible on one disk.
 */
#include "veltora/account_delete.hpp"

#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/account.hpp"
#include "veltora/db.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/keychain.hpp"
#include "veltora/sources/gmail.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace veltora::account {
namespace {

using test::HttpStub;
using test::StubResponse;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::write_text;

constexpr std::time_t WHEN = 1772906709;  // a fixed moment; the folder name is its local time

// Formats the fixed moment in local time, so the expected names hold in whatever time zone the
// tests run.
std::string stamp(const char* format) {
  std::tm tm{};
  std::time_t t = WHEN;
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}
std::string folder_name() { return "Veltora - données supprimées " + stamp("%Y-%m-%d %H.%M.%S"); }

// Every regular file under a folder, as relative paths.
std::set<std::string> files_under(const fs::path& dir) {
  // A missing folder gives an empty set, so a Trash that was never created compares as empty.
  // FIFOs are not listed and need their own check.
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class DeleteTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Keeps tokens in files under secrets/; the keychain test lifts this once its fake tool is in
    // place.
    set_env("VELTORA_KEYCHAIN", "off");
    stub_ = std::make_unique<HttpStub>();
    use_dotenv({{"VELTORA_API_URL", stub_->url()}, {"VELTORA_GOOGLE_REVOKE_URL", stub_->url()}});
    // Both servers agree by default; a test that needs a refusal replaces the route with set().
    stub_->on("DELETE", "/me", StubResponse::json({{"ok", true}}));
    stub_->on("POST", "/revoke", StubResponse::status_only(200));
    options_.when = WHEN;
  }
  void TearDown() override {
    stub_.reset();
    HomeTest::TearDown();
  }

  // A data folder with every kind of file, the session included.
  void full_home() {
    write_text(home_ / "config.toml", "[general]\n");
    write_text(home_ / "data" / "veltora.db", "db bytes");
    write_text(home_ / "data" / "samples" / "a.html", "<p>");
    write_text(home_ / "cv" / "cv_fr.pdf", "%PDF");
    write_text(home_ / "modeles" / "lettre.md", "Madame, Monsieur");
    // The addresses are written here too, since this line writes the whole .env.
    write_text(home_ / ".env", "VELTORA_API_URL=" + stub_->url() + "\nVELTORA_GOOGLE_REVOKE_URL=" + stub_->url() + "\n");
    write_text(home_ / "secrets" / "gmail_credentials.json", "{}");
    write_text(home_ / "secrets" / "outlook_token.json", "{\"access_token\": \"o\"}");
    // Written as a secret so that a later test can check that its 0600 mode survives the move.
    disk::write_secret_file(home_ / "secrets" / "gmail_token.json", "{\"token\": \"g-access\", \"refresh_token\": \"g-refresh\"}");
    save("session-token", "moi@example.fr");
  }

  // A session and a setting beside a real store.
  void full_home_without_store() {
    write_text(home_ / "config.toml", "[general]\n");
    save("session-token", "moi@example.fr");
  }

  std::unique_ptr<HttpStub> stub_;
  DeleteOptions options_;
  // What must leave the home after full_home(). The .env and secrets/gmail_credentials.json are
  // absent because they stay behind.
  const std::set<std::string> all_items_{"config.toml", "data/veltora.db", "data/samples/a.html", "cv/cv_fr.pdf",
                                         "modeles/lettre.md", "secrets/gmail_token.json", "secrets/outlook_token.json",
                                         "secrets/session.json"};
};

TEST_F(DeleteTest, RefusalsTouchNothing) {
  full_home();
  const auto before = files_under(home_);

  const fs::path saved_root = config::root();
  // Another spelling of the same folder, ending in "/./". The deletion must refuse it as bad input
  // before contacting the server.
  config::set_root(home_ / "." / "");
  EXPECT_THROW(delete_everything(config::Config{}, options_), InputError);
  // Restored at once, since the cases below need the usual root to get as far as the server.
  config::set_root(saved_root);
  EXPECT_EQ(stub_->count(), 0u);

  stub_->set("DELETE", "/me", StubResponse::json({{"error", "Compte verrouillé"}}, 403));
  try {
    delete_everything(config::Config{}, options_);
    ADD_FAILURE() << "no AuthError";
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "Compte verrouillé");
  }
  EXPECT_EQ(stub_->requests("DELETE", "/me").at(0).header("Authorization"), "Bearer session-token");
  // The server's refusal comes before anything irreversible: no token revoked and, on the next
  // line, no file moved.
  EXPECT_EQ(stub_->count("POST", "/revoke"), 0u);
  EXPECT_EQ(files_under(home_), before);

  // Without a session there is no account to name to the server, so the user is asked to sign in.
  fs::remove(home_ / "secrets" / "session.json");
  try {
    delete_everything(config::Config{}, options_);
    ADD_FAILURE() << "no AuthError";
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "Connecte-toi d'abord");
  }
}

TEST_F(DeleteTest, UserDataGoesToADatedFolderUnderTheConfiguredTrash) {
  full_home();
  // None of these folders exists yet, so the deletion has to create the whole chain.
  const fs::path trash = tmp_.path() / "not" / "yet" / "Trash";
  use_dotenv({{"VELTORA_API_URL", stub_->url()}, {"VELTORA_GOOGLE_REVOKE_URL", stub_->url()}});
  veltora::testing::set_env("VELTORA_TRASH_DIR", trash.string());
  DeleteResult r = delete_everything(config::Config{}, options_);
  // Environment variables outlast the fixture, so this one is removed right after the call.
  veltora::testing::unset_env("VELTORA_TRASH_DIR");
  const fs::path target = trash / folder_name();
  ASSERT_TRUE(r.trash);
  EXPECT_EQ(*r.trash, target);
  EXPECT_TRUE(r.gmail_revoked);
  EXPECT_FALSE(r.outlook);
  // The stored file holds both tokens, and the refresh token is the one revoked.
  EXPECT_EQ(stub_->requests("POST", "/revoke").at(0).form_field("token"), "g-refresh");
  EXPECT_EQ(files_under(target), all_items_);
  EXPECT_EQ(read_text(target / "modeles" / "lettre.md"), "Madame, Monsieur");
  EXPECT_EQ(files_under(home_), (std::set<std::string>{".env", "secrets/gmail_credentials.json"}));
  struct stat st{};
  ::stat((target / "secrets" / "gmail_token.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a secret keeps its mode in the Trash";
  EXPECT_EQ(r.to_json(), (json::Json{{"deleted", true}, {"trash", target.string()}, {"gmail_revoked", true}, {"outlook", false}}));
}

TEST_F(DeleteTest, OnlyTheRealEnvironmentMovesTheTrash) {
  const fs::path elsewhere = tmp_.path() / "ailleurs";
  use_dotenv({{"VELTORA_TRASH_DIR", elsewhere.string()}});
  EXPECT_EQ(trash_place().folder, xdg_ / "Trash" / "files") << "a line of .env never chooses where data goes";
  veltora::testing::set_env("VELTORA_TRASH_DIR", elsewhere.string());
  EXPECT_EQ(trash_place().folder, elsewhere);
  // A Trash chosen by the user is a plain folder: it has no place for .trashinfo files, unlike the
  // desktop one.
  EXPECT_FALSE(trash_place().info.has_value());
  veltora::testing::unset_env("VELTORA_TRASH_DIR");
}

TEST_F(DeleteTest, FreedesktopTrashWithTrashInfoAndNoNameClash) {
  write_text(home_ / "config.toml", "[general]\n");
  save("session-token", "moi@example.fr");
  DeleteResult r = delete_everything(config::Config{}, options_);
  const fs::path trash = xdg_ / "Trash";
  ASSERT_TRUE(r.trash);
  // With neither an option nor a variable, the desktop Trash under the XDG data folder is used.
  EXPECT_EQ(*r.trash, trash / "files" / folder_name());
  EXPECT_EQ(files_under(*r.trash), (std::set<std::string>{"config.toml", "secrets/session.json"}));
  EXPECT_FALSE(r.gmail_revoked) << "no Gmail token";
  const std::string info = read_text(trash / "info" / (folder_name() + ".trashinfo"));
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=/")) << info;
  // The path is percent-encoded byte by byte in UTF-8: a space becomes %20, é becomes %C3%A9, and
  // hyphens stay as they are.
  EXPECT_NE(info.find("Veltora%20-%20donn%C3%A9es%20supprim%C3%A9es%20"), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate=" + stamp("%Y-%m-%dT%H:%M:%S") + "\n"), std::string::npos) << info;

  // A second deletion within the same second gets its own folder.
  write_text(home_ / "config.toml", "second");
  save("session-token", "moi@example.fr");
  // options_.when has not changed, so the same folder name comes up again. The suffix " 2" must go
  // on both the folder and its info file, or the two would no longer match.
  DeleteResult again = delete_everything(config::Config{}, options_);
  ASSERT_TRUE(again.trash);
  EXPECT_EQ(*again.trash, trash / "files" / (folder_name() + " 2"));
  EXPECT_EQ(read_text(*again.trash / "config.toml"), "second");
  EXPECT_EQ(read_text(trash / "files" / folder_name() / "config.toml"), "[general]\n");
  EXPECT_TRUE(fs::exists(trash / "info" / (folder_name() + " 2.trashinfo")));
}

TEST_F(DeleteTest, AcrossFileSystemsTheTreeIsCopiedCheckedThenRemoved) {
  full_home();
  fs::create_symlink("veltora.db", home_ / "data" / "link");
  options_.trash_dir = tmp_.path() / "trash";
  // Reports a different file system for every item without moving anything, which forces the
  // copying path.
  options_.rename = [](const fs::path&, const fs::path&, std::error_code& ec) {
    ec = std::make_error_code(std::errc::cross_device_link);
  };
  DeleteResult r = delete_everything(config::Config{}, options_);
  ASSERT_TRUE(r.trash);
  // The link is not missing from this comparison: fs::relative resolves it, so it is listed as
  // data/veltora.db, which is already in the set. The next line checks the link itself.
  EXPECT_EQ(files_under(*r.trash), all_items_);
  // The link is copied as a link with its relative target, not replaced by the file it points to.
  EXPECT_EQ(fs::read_symlink(*r.trash / "data" / "link"), "veltora.db");
  EXPECT_EQ(read_text(*r.trash / "data" / "veltora.db"), "db bytes");
  EXPECT_FALSE(fs::exists(home_ / "data"));
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
}

// The store reaches the Trash whole: what only its write-ahead log held (an engine killed
// before it closed the store, or a connection still open) is in the file or moves with it.
TEST_F(DeleteTest, TheStoreLeavesWithItsWriteAheadLog) {
  const auto offer_count = [](const fs::path& file) {
    db::Db db = db::Db::open(file);
    // Counting rows alone could pass on a damaged file, so the whole store is checked first.
    EXPECT_EQ(db.query_one("PRAGMA integrity_check")->str("integrity_check"), "ok");
    return *db.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n");
  };
  const auto commit_offer = [](db::Db& db, const std::string& id) {
    db.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', ?, 't', 'u', 'x')", {id});
    db.commit();
  };
  config::Config cfg;
  // Names the store explicitly, so that the deletion and the connections below work on the same
  // file.
  cfg.db_path = home_ / "data" / "veltora.db";
  options_.trash_dir = tmp_.path() / "trash";

  // What a killed engine leaves: the file and a log holding its last commit.
  {
    const fs::path elsewhere = tmp_.path() / "elsewhere" / "veltora.db";
    db::Db live = db::connect(elsewhere);
    commit_offer(live, "1");
    fs::create_directories(cfg.db_path.parent_path());
    // Copied while the connection is open: closing the last connection would make SQLite fold the
    // log into the file and delete it. The -shm file is left out, as SQLite rebuilds it from the
    // log.
    for (const char* suffix : {"", "-wal"})
      fs::copy_file(elsewhere.string() + suffix, cfg.db_path.string() + suffix);
  }
  full_home_without_store();
  DeleteResult r = delete_everything(cfg, options_);
  ASSERT_TRUE(r.trash);
  // No log in the Trash and one offer in the file mean that the last commit was folded in before
  // the move.
  EXPECT_FALSE(fs::exists(*r.trash / "data" / "veltora.db-wal"));
  EXPECT_FALSE(fs::exists(*r.trash / "data" / "veltora.db-shm"));
  EXPECT_EQ(offer_count(*r.trash / "data" / "veltora.db"), 1);

  // A connection of the engine still open, its last commit in the log.
  options_.when = WHEN + 1;
  // The first deletion took the store away, so this creates a new one at the same path.
  db::Db open = db::connect(cfg.db_path);
  commit_offer(open, "1");
  db::Db other = db::connect(cfg.db_path);
  other.query("SELECT 1");
  full_home_without_store();
  r = delete_everything(cfg, options_);
  ASSERT_TRUE(r.trash);
  // The store has already moved, but the open connection still writes to the moved file. Offer 1
  // was committed before the move and offer 2 after it, so the count of 2 below shows that neither
  // was lost.
  commit_offer(open, "2");
  open.close();
  other.close();
  // Closing the old connections must not make a store reappear in the emptied home.
  EXPECT_FALSE(fs::exists(cfg.db_path));
  EXPECT_EQ(offer_count(*r.trash / "data" / "veltora.db"), 2);
}

TEST_F(DeleteTest, AFailedMovePutsEveryItemBack) {
  full_home();
  const auto before = files_under(home_);
  options_.trash_dir = tmp_.path() / "trash";
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&, std::error_code&)> rename;
  };
  // A FIFO cannot be copied: the copy of "data" fails after config.toml was renamed.
  ASSERT_EQ(::mkfifo((home_ / "data" / "pipe").c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"refused rename of the fourth item",
       [](const fs::path& from, const fs::path& to, std::error_code& ec) {
         // One item is refused while the others really move, so there is something to put back.
         if (from.filename() == "modeles") ec = std::make_error_code(std::errc::permission_denied);
         else fs::rename(from, to, ec);
       }},
      {"copy that fails across file systems",
       [](const fs::path& from, const fs::path& to, std::error_code& ec) {
         // Only "data" is sent down the copying path, where the pipe stops it halfway.
         if (from.filename() == "data") ec = std::make_error_code(std::errc::cross_device_link);
         else fs::rename(from, to, ec);
       }},
  };
  // The cases share one home: the second starts from what the first one put back.
  for (const auto& c : cases) {
    options_.rename = c.rename;
    try {
      delete_everything(config::Config{}, options_);
      ADD_FAILURE() << c.name;
    } catch (const OperationError& e) {
      EXPECT_NE(std::string(e.what()).find("à la corbeille"), std::string::npos) << e.what();
    }
    EXPECT_EQ(files_under(home_), before) << c.name;
    EXPECT_TRUE(fs::is_fifo(home_ / "data" / "pipe")) << c.name;
    // A half-made copy must not stay in the Trash either.
    EXPECT_TRUE(files_under(options_.trash_dir.value()).empty()) << c.name;
  }
}

TEST_F(DeleteTest, KeychainTokenIsRevokedAndDeletedAndOutlookIsReported) {
  test::FakeSecurity tool(tmp_.path() / "kc");
  // Lifts the "off" from SetUp, so save_token() reaches the fake tool.
  veltora::testing::unset_env("VELTORA_KEYCHAIN");
  config::Config c;
  c.gmail["provider"] = "outlook";
  // This token has no refresh token, so the access token is the one to be revoked.
  sources::gmail::save_token(c, "{\"token\": \"kc-access\"}");
  ASSERT_EQ(tool.item_count(), 1u);
  save("session-token", "moi@example.fr");
  options_.trash_dir = tmp_.path() / "trash";
  DeleteResult r = delete_everything(c, options_);
  EXPECT_TRUE(r.outlook);
  EXPECT_TRUE(r.gmail_revoked);
  EXPECT_EQ(stub_->requests("POST", "/revoke").at(0).form_field("token"), "kc-access");
  EXPECT_EQ(tool.item_count(), 0u);
  // The Gmail token lived in the keychain alone, so the session is the only file to move.
  EXPECT_EQ(files_under(*r.trash), (std::set<std::string>{"secrets/session.json"}));

  // Outlook without any Gmail token: nothing revoked.
  tool.set_mode("");
  // The first deletion moved the session away, and a new one is needed to get past the sign-in
  // check.
  save("session-token", "moi@example.fr");
  DeleteResult second = delete_everything(c, options_);
  // Outlook is reported from the configured provider, independently of the Gmail token, which the
  // first deletion removed.
  EXPECT_TRUE(second.outlook);
  EXPECT_FALSE(second.gmail_revoked);
}

}  // namespace
}  // namespace veltora::account

#include "veltora/disk.hpp"

#include "support/fixtures.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltora::disk {
namespace {

using veltora::testing::read_text;
using veltora::testing::write_text;

using DiskTest = veltora::testing::HomeTest;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST_F(DiskTest, ReadsFailOnEveryFileSystemError) {
  EXPECT_THROW(read_file(home_), fs::filesystem_error);
  EXPECT_THROW(read_file(home_ / "absent"), fs::filesystem_error);
  EXPECT_EQ(read_file_if_exists(home_ / "absent"), std::nullopt);
  EXPECT_THROW(read_file_if_exists(home_), fs::filesystem_error);
  // Larger than one read of the reader: nothing is lost between reads.
  std::string big;
  for (int i = 0; i < 50000; ++i) big += std::to_string(i) + "\n";
  write_text(home_ / "big.txt", big);
  EXPECT_EQ(read_file(home_ / "big.txt"), big);
}

TEST_F(DiskTest, AtomicWritesUseTheFinalMode) {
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

  // A new file is the user's alone whatever the umask, unless its mode is given.
  const mode_t saved = ::umask(022);
  const fs::path plain = home_ / "plain.toml";
  write_file_atomic(plain, "x = 1\n");
  const fs::path shared = home_ / "shared.txt";
  write_file_atomic(shared, "x", fs::perms(0644));
  ::umask(saved);
  EXPECT_EQ(mode_of(plain), 0600u);
  EXPECT_EQ(mode_of(shared), 0644u);
}

TEST_F(DiskTest, PrivateFilesAndFoldersAreMadeOnlyWhenMissing) {
  const mode_t saved = ::umask(0);
  create_private_folders(home_ / "a" / "b");
  create_private_file(home_ / "a" / "b" / "store.db");
  write_text(home_ / "kept.db", "contenu");
  fs::permissions(home_ / "kept.db", fs::perms(0644), fs::perm_options::replace);
  create_private_file(home_ / "kept.db");
  fs::create_symlink(home_ / "elsewhere.db", home_ / "link.db");
  create_private_file(home_ / "link.db");
  create_private_file(home_ / "missing" / "x.db");  // left to the library to report
  ::umask(saved);
  EXPECT_EQ(mode_of(home_ / "a"), 0700u);
  EXPECT_EQ(mode_of(home_ / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(home_ / "a" / "b" / "store.db"), 0600u);
  EXPECT_EQ(fs::file_size(home_ / "a" / "b" / "store.db"), 0u);
  EXPECT_EQ(read_text(home_ / "kept.db"), "contenu");
  EXPECT_EQ(mode_of(home_ / "kept.db"), 0644u);
  EXPECT_FALSE(fs::exists(home_ / "elsewhere.db")) << "a link is not followed";
  EXPECT_FALSE(fs::exists(home_ / "missing"));
  write_text(home_ / "file", "x");
  EXPECT_THROW(create_private_folders(home_ / "file" / "sub"), fs::filesystem_error);
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) ++n, (void)e;
  return n;
}

TEST_F(DiskTest, AtomicWritesKeepLinksModesAndFolders) {
  // A config.toml linked to a file kept elsewhere stays a link, and the file its mode.
  const fs::path kept = tmp_.path() / "dotfiles" / "veltora.toml";
  write_text(kept, "old\n");
  fs::permissions(kept, fs::perms(0640), fs::perm_options::replace);
  fs::create_symlink("../dotfiles/veltora.toml", home_ / "config.toml");
  write_file_atomic(home_ / "config.toml", "new\n");
  EXPECT_TRUE(fs::is_symlink(home_ / "config.toml"));
  EXPECT_EQ(read_text(kept), "new\n");
  EXPECT_EQ(mode_of(kept), 0640u);
  EXPECT_EQ(entries_in(kept.parent_path()), 1u);

  // An existing private settings file stays private.
  write_text(home_ / "private.toml", "a");
  fs::permissions(home_ / "private.toml", fs::perms(0600), fs::perm_options::replace);
  write_file_atomic(home_ / "private.toml", "b");
  EXPECT_EQ(mode_of(home_ / "private.toml"), 0600u);

  // A token in a shared folder: the folder keeps its mode, the token is 0600.
  const fs::path shared = tmp_.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(0755), fs::perm_options::replace);
  write_text(shared / "token.json", "old");
  fs::permissions(shared / "token.json", fs::perms(0644), fs::perm_options::replace);
  write_secret_file(shared / "token.json", "tok");
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "token.json"), 0600u);
  EXPECT_EQ(read_text(shared / "token.json"), "tok");

  // Missing folders are created private, every one of them.
  write_secret_file(shared / "a" / "b" / "s.json", "x");
  EXPECT_EQ(mode_of(shared / "a"), 0700u);
  EXPECT_EQ(mode_of(shared / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(shared), 0755u);
}

// A folder whose times are more than `seconds` old, as known_absent needs to trust it.
void wait_until_settled(const std::vector<fs::path>& folders, double seconds) {
  for (const fs::path& f : folders)
    for (;;) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const auto at = [](const timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; };
      const double age = at(now) - std::max(at(st.st_mtim), at(st.st_ctim));
      if (age > seconds) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// A file that appears in a folder looked at before is seen at the next look, however it
// came, and a folder left alone keeps the answer it had.
TEST_F(DiskTest, AnAbsenceIsKnownOnlyWhileItsFolderIsUnchanged) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> change;
    bool absent_after;
  };
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  const std::vector<Case> cases = {
      {"nothing done", [](const fs::path&) {}, true},
      {"written", [](const fs::path& f) { write_text(f / "client.json", "{}"); }, false},
      {"renamed in",
       [&](const fs::path& f) {
         write_text(elsewhere / "moved.json", "{}");
         fs::rename(elsewhere / "moved.json", f / "client.json");
       },
       false},
      {"linked in",
       [&](const fs::path& f) {
         write_text(elsewhere / "linked.json", "{}");
         fs::create_hard_link(elsewhere / "linked.json", f / "client.json");
       },
       false},
      {"a link to nothing yet", [&](const fs::path& f) { fs::create_symlink(elsewhere / "later.json", f / "client.json"); },
       false},
      {"folder replaced by one holding it",
       [&](const fs::path& f) {
         const fs::path other = f.string() + ".new";
         fs::create_directories(other);
         write_text(other / "client.json", "{}");
         fs::rename(f, f.string() + ".old");
         fs::rename(other, f);
       },
       false},
      {"folder removed", [](const fs::path& f) { fs::remove_all(f); }, true},
      {"other file written", [](const fs::path& f) { write_text(f / "other.json", "{}"); }, true},
  };
  const auto absent = [](const fs::path& file) { return known_absent(file.native()); };
  std::vector<fs::path> folders;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    folders.push_back(tmp_.path() / ("folder" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  wait_until_settled(folders, 2.2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path file = folders[i] / "client.json";
    ASSERT_TRUE(absent(file));
    ASSERT_TRUE(absent(file));  // now from the look that found it missing
    cases[i].change(folders[i]);
    EXPECT_EQ(absent(file), cases[i].absent_after);
    EXPECT_EQ(absent(file), !fs::exists(fs::symlink_status(file)));
  }

  // A folder changed just now is not trusted: a second change in the same clock step
  // would leave its times as they were.
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  EXPECT_TRUE(absent(fresh / "client.json"));
  write_text(fresh / "client.json", "{}");
  EXPECT_FALSE(absent(fresh / "client.json"));

  // Within a scope a folder is looked at once; the next scope sees what changed since.
  const fs::path scoped = folders[0];
  {
    LookScope looks;
    EXPECT_TRUE(absent(scoped / "client.json"));
    write_text(scoped / "client.json", "{}");
    EXPECT_TRUE(absent(scoped / "session.json"));
  }
  {
    LookScope looks;
    EXPECT_FALSE(absent(scoped / "client.json"));
  }
  EXPECT_FALSE(absent(scoped / "client.json"));
  EXPECT_FALSE(absent(tmp_.path() / "folder1" / ""));
  // The text looked at names the file the path does.
  EXPECT_EQ(joined(tmp_.path(), "secrets/session.json"), (tmp_.path() / "secrets" / "session.json").native());
  EXPECT_EQ(joined("/", "etc"), "/etc");
}

}  // namespace
}  // namespace veltora::disk

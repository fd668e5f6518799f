#include "veltora/disk.hpp"

#include "support/fixtures.hpp"

#include <sys/stat.h>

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

}  // namespace
}  // namespace veltora::disk

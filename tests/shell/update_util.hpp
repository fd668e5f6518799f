// Signed update archives for the shell's tests: throw-away minisign keys made
// with the minisign program, .tar.gz archives written entry by entry, and
// snapshots of folders to show that nothing changed.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "process_util.hpp"
#include "test_util.hpp"

namespace veltora::shell::testing {

// Builds the inputs for update tests and records folder states for comparison. SigningKey runs
// minisign through run_or_throw, and manifest puts the text that sign returns into its JSON as
// Base64; tar_gz turns Entry values into archive bytes in memory, which sign can take as they are.
// A key keeps its files under fixed names in its own folder, so every sign call overwrites the
// previous input and signature, and two calls on one folder must not overlap. snapshot and
// names_in give sorted results, so two of them compare directly.
inline std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, then a NUL,
  // hence the + 1. Four input bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops
  // the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // The stream closes when the function returns, so the bytes are in the file before a program
  // started next reads it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void run_or_throw(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  pid_t pid = start_process({argv[0], {argv.begin() + 1, argv.end()}, {}, log.string(), log.string()});
  auto status = wait_exit(pid, 30s);
  // No status, death by a signal and a nonzero exit code all throw. The order matters: the status
  // is read only once it is present, and WEXITSTATUS means something only after WIFEXITED.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    throw std::runtime_error(argv[0] + " failed: " + read_file(log));
}

// A minisign key pair of this test alone.
struct SigningKey {
  std::filesystem::path pub, sec, dir;
  std::string setting;  // the public key as the application setting holds it

  static SigningKey make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    SigningKey key{dir / "key.pub", dir / "key.sec", dir, {}};
    // -W makes a key without a password, so neither this run nor a later sign has to ask for one.
    run_or_throw({MINISIGN, "-G", "-W", "-p", key.pub.string(), "-s", key.sec.string()}, dir / "minisign.log");
    key.setting = base64(read_file(key.pub));
    return key;
  }

  // The signature file of `bytes`, made by minisign.
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& trusted = "") const {
    auto file = dir / "to-sign";
    write_file(file, bytes);
    std::vector<std::string> argv{MINISIGN, "-S", "-s", sec.string(), "-m", file.string(), "-x", (dir / "sig").string()};
    // -l selects minisign's legacy format, which signs the data itself instead of its hash.
    if (legacy) argv.push_back("-l");
    // With an empty trusted text -t is left out and minisign writes its own default trusted
    // comment.
    if (!trusted.empty()) argv.insert(argv.end(), {"-t", trusted});
    run_or_throw(argv, dir / "minisign.log");
    return read_file(dir / "sig");
  }
};

// One archive member. tar_gz reads data for files and both kinds of link and ignores it for the
// other kinds.
struct Entry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  Kind kind;
  std::string path;
  std::string data = "";  // file content, or link target
  mode_t mode = 0644;

  static Entry file(std::string path, std::string data, mode_t mode = 0644) {
    return {Kind::File, std::move(path), std::move(data), mode};
  }
  static Entry dir(std::string path) { return {Kind::Dir, std::move(path), "", 0755}; }
  static Entry symlink(std::string path, std::string target) { return {Kind::Symlink, std::move(path), std::move(target), 0777}; }
  static Entry hardlink(std::string path, std::string target) { return {Kind::Hardlink, std::move(path), std::move(target)}; }
  static Entry fifo(std::string path) { return {Kind::Fifo, std::move(path), ""}; }
  static Entry char_device(std::string path) { return {Kind::CharDevice, std::move(path), ""}; }
};

// A .tar.gz holding exactly these entries, names as given.
inline std::string tar_gz(const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The compressed archive must fit in these 64 MiB. The writer keeps pointers to buffer and used,
  // so both must outlive it.
  std::vector<char> buffer(64 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open_memory");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case Entry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // Tar stores the size ahead of the content, so it must be set before the header is
        // written.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Kind::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case Entry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Kind::Hardlink:
        // A hard link is a regular file entry with a link target; it gets no size and no data of
        // its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case Entry::Kind::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case Entry::Kind::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    // This sets only the permission bits, so the file type chosen in the switch stays.
    archive_entry_set_perm(entry, e.mode);
    archive_write_header(a, entry);
    if (e.kind == Entry::Kind::File) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, so used is final only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// What a folder holds: each path with its kind, mode and content.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // A missing root gives the same empty map as an empty folder.
  if (!std::filesystem::exists(root)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    // lstat describes a link itself, so a dangling link is recorded too.
    lstat(it->path().c_str(), &st);
    std::string rel = it->path().lexically_relative(root).string();
    // The mode holds type and permission bits in decimal: a regular file with mode 0644 containing
    // "hi" becomes "33188:hi". Times and owners are left out, so rewriting the same content goes
    // unnoticed.
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) what += read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += std::filesystem::read_symlink(it->path()).string();
    out[rel] = what;
  }
  return out;
}

// The names directly in a folder.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Directory iteration has no specified order; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// The arguments are joined without JSON escaping, so version, url and target must hold no quotes,
// backslashes or control characters. signature is the raw file text; its line breaks vanish in the
// Base64.
inline std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                            const std::string& target) {
  // The published form: the signature field is the Base64 of the signature file.
  return "{\"version\": \"" + version + "\", \"notes\": \"Corrections\", \"pub_date\": \"2025-03-01T10:00:00Z\", " +
         "\"platforms\": {\"" + target + "\": {\"url\": \"" + url + "\", \"signature\": \"" + base64(signature) + "\"}}}";
}

}  // namespace veltora::shell::testing

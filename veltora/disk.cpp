#include "veltora/disk.hpp"

#include "veltora/codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace veltora::disk {

namespace {

[[noreturn]] void fs_fail(const std::string& what, const fs::path& p) {
  throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

std::string random_suffix() {
  std::string bytes(6, '\0');
  try {
    bytes = codec::random_bytes(bytes.size());
  } catch (const std::runtime_error&) {
    for (auto& b : bytes) b = static_cast<char>(std::rand());
  }
  std::string s;
  for (unsigned char b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

}  // namespace

namespace {

// Where a write to `path` must land: the end of its chain of symbolic links, so that a
// linked config.toml stays a link.
fs::path final_target(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == 40) {
      errno = ELOOP;
      fs_fail("écriture impossible", path);
    }
    fs::path link = fs::read_symlink(p);
    p = link.is_absolute() ? link : p.parent_path() / link;
  }
}

void write_atomic(const fs::path& requested, std::string_view content, mode_t new_mode, bool keep_mode) {
  const fs::path path = final_target(requested);
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  mode_t mode = new_mode;
  if (keep_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / ("." + path.filename().string() + ".tmp-" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) fs_fail("création impossible", tmp);
  }
  if (fd < 0) fs_fail("création impossible", tmp);
  // The umask may have narrowed the mode; set it exactly before any byte is written.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    fs_fail("droits impossibles à fixer", tmp);
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      errno = e;
      fs_fail("écriture impossible", tmp);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    fs_fail("écriture impossible", tmp);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fs_fail("écriture impossible", tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    fs_fail("remplacement impossible", path);
  }
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// Reads to the end, every failure reported (a folder, an unreadable file, a read cut short).
bool read_whole(const fs::path& path, std::string& out, bool missing_ok) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing_ok && errno == ENOENT) return false;
    fs_fail("lecture impossible", path);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = e;
    fs_fail("lecture impossible", path);
  }
  out.clear();
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      errno = e;
      fs_fail("lecture impossible", path);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view content, fs::perms mode) {
  write_atomic(path, content, static_cast<mode_t>(mode) & 07777, true);
}

void write_secret_file(const fs::path& path, std::string_view content) {
  create_private_folders(path.parent_path());
  write_atomic(path, content, 0600, false);
}

// Folders already there keep their mode: a shared folder must not become private, and one
// that is not ours cannot.
void create_private_folders(const fs::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      fs_fail("création impossible", dir);
    }
    return;
  }
  if (errno != ENOENT) fs_fail("accès impossible", dir);
  if (dir.has_parent_path() && dir.parent_path() != dir) create_private_folders(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;  // made meanwhile by someone else: theirs to keep
    fs_fail("création impossible", dir);
  }
  // The umask may have narrowed it further than private.
  if (::chmod(dir.c_str(), 0700) != 0) fs_fail("droits impossibles à fixer", dir);
}

void create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

std::string read_file(const fs::path& path) {
  std::string out;
  read_whole(path, out, false);
  return out;
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  std::string out;
  if (!read_whole(path, out, true)) return std::nullopt;
  return out;
}

namespace {

// One step of a path: lstat for the steps before the file as given (a link must be the
// user's own), stat on the real path.
std::optional<Untrusted> untrusted_step(const fs::path& p, bool last, bool follow, bool& missing) {
  struct stat st {};
  if ((follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) {
    missing = true;
    return std::nullopt;
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return Untrusted{p, true};
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (others_write && (last || !S_ISDIR(st.st_mode) || (st.st_mode & S_ISVTX) == 0)) return Untrusted{p, false};
  return std::nullopt;
}

std::optional<Untrusted> untrusted_walk(const fs::path& absolute, bool follow) {
  fs::path step;
  const auto end = absolute.end();
  for (auto it = absolute.begin(); it != end; ++it) {
    if (it->empty()) continue;  // a trailing "/"
    step /= *it;
    const bool last = std::next(it) == end;
    bool missing = false;
    if (auto bad = untrusted_step(step, last, follow, missing)) return bad;
    if (missing) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Untrusted> untrusted(const fs::path& file) {
  std::error_code ec;
  const fs::path given = fs::absolute(file, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (auto bad = untrusted_walk(given, false)) return bad;
  const fs::path real = fs::canonical(given, ec);
  if (ec) return std::nullopt;
  return untrusted_walk(real, true);
}

// --- looks at folders ------------------------------------------------------------------

struct LookScope::Folder {
  std::string path;
  int error = 0;  // the stat's errno; 0: the folder is there
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{}, modified{};
  bool settled = false;  // its times at least SETTLE before the look

  bool same(const Folder& o) const {
    return error == 0 && o.error == 0 && device == o.device && inode == o.inode &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

namespace {

// Longer than any file system's clock step for its times (FAT's is 2 s, ext4's a tick).
constexpr time_t SETTLE_SECONDS = 2;
constexpr std::size_t MAX_FOLDERS = 16, MAX_NAMES = 16;

thread_local LookScope* g_scope = nullptr;

bool older(const timespec& t, const timespec& limit) {
  return t.tv_sec < limit.tv_sec || (t.tv_sec == limit.tv_sec && t.tv_nsec < limit.tv_nsec);
}

LookScope::Folder look_at(std::string path) {
  LookScope::Folder f;
  f.path = std::move(path);
  // The time first: a change made after the stat is stamped at this time or later.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (::stat(f.path.c_str(), &st) != 0) {
    f.error = errno;
    return f;
  }
  if (!S_ISDIR(st.st_mode)) {
    f.error = ENOTDIR;
    return f;
  }
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.changed = st.st_ctim;
  f.modified = st.st_mtim;
  const timespec limit{now.tv_sec - SETTLE_SECONDS, now.tv_nsec};
  f.settled = older(f.changed, limit) && older(f.modified, limit);
  return f;
}

// The names found missing in each folder, at the look that found them so.
struct Absences {
  std::mutex mutex;
  std::vector<std::pair<LookScope::Folder, std::vector<std::string>>> folders;  // most recent last
};

Absences& absences() {
  static Absences a;
  return a;
}

}  // namespace

LookScope::LookScope() : outer_(g_scope) { g_scope = this; }
LookScope::~LookScope() { g_scope = outer_; }

std::string joined(const fs::path& folder, std::string_view name) {
  std::string out = folder.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool known_absent(std::string_view text) {
  // Split at its last '/', without a path's parse.
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string_view folder_path = slash == std::string_view::npos ? std::string_view(".") : text.substr(0, slash);
  if (folder_path.empty()) folder_path = "/";

  LookScope::Folder folder;
  const LookScope::Folder* seen = nullptr;
  if (g_scope)
    for (const auto& f : g_scope->folders_)
      if (f.path == folder_path) seen = &f;
  if (!seen) {
    folder = look_at(std::string(folder_path));
    if (g_scope) {
      g_scope->folders_.push_back(folder);
      seen = &g_scope->folders_.back();
    } else {
      seen = &folder;
    }
  }
  const LookScope::Folder& now = *seen;
  // No folder (or a file on the way): nothing can be under it.
  if (now.error == ENOENT || now.error == ENOTDIR) return true;
  if (now.error != 0) return false;

  Absences& a = absences();
  if (now.settled) {
    std::lock_guard lock(a.mutex);
    for (const auto& [f, names] : a.folders)
      if (f.path == now.path && f.same(now) && std::find(names.begin(), names.end(), name) != names.end()) return true;
  }
  // lstat: a link whose target is missing is an entry, and its target may come later.
  struct stat st {};
  if (::lstat(std::string(text).c_str(), &st) == 0 || errno != ENOENT) return false;
  if (now.settled) {
    std::lock_guard lock(a.mutex);
    auto it = std::find_if(a.folders.begin(), a.folders.end(), [&](const auto& e) { return e.first.path == now.path; });
    if (it != a.folders.end() && !it->first.same(now)) {
      a.folders.erase(it);
      it = a.folders.end();
    }
    if (it == a.folders.end()) {
      if (a.folders.size() >= MAX_FOLDERS) a.folders.erase(a.folders.begin());
      a.folders.emplace_back(now, std::vector<std::string>{});
      it = std::prev(a.folders.end());
    }
    auto& names = it->second;
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      if (names.size() >= MAX_NAMES) names.erase(names.begin());
      names.emplace_back(name);
    }
  }
  return true;
}

}  // namespace veltora::disk

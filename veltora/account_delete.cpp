/*
 * Deletes the signed-in user's account and moves the local data to the Trash. delete_everything
 * drives it: the folder check, the session and the server request come first, and an exception
 * from one of them ends the call before a local file has moved. claim_target then reserves a dated
 * folder and passes it as a Target to move_items, which renames each item or, across file systems,
 * copies it and checks the copy with same_tree. A list of finished moves lets a later failure undo
 * them. Mailbox tokens are deleted last, so a failed move leaves that step undone.
 */
#include "veltora/account_delete.hpp"

#include "veltora/account.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/gmail.hpp"
#include "veltora/sources/mailbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace veltora::account {
namespace {

constexpr log::Logger LOG("veltora.account");
constexpr std::string_view PROJECT_FOLDER = "L'app tourne sur le dossier du projet : suppression locale refusée";
constexpr std::string_view SIGN_IN_FIRST = "Connecte-toi d'abord";

// equivalent compares file identity, so two spellings or a symlink to one folder match. If that
// gives no match, the resolved paths are compared, which also works when the tail of a path does
// not exist. An error while resolving counts as different folders.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  fs::path ca = fs::weakly_canonical(a, ec);
  if (ec) return false;
  fs::path cb = fs::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

std::string local_stamp(std::time_t when, const char* format) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  // Both formats used here give 19 characters, such as "2025-03-09 14.05.07", well within the
  // buffer. A longer format must still fit in 64 bytes with its terminator.
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A file: URI path, as .trashinfo files hold it ("/" kept).
std::string uri_path(const std::string& path) {
  std::string out;
  // Works byte by byte, unsigned so that bytes above 7F format as two hex digits: a space becomes
  // "%20" and a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// mkdir creates one level, so missing parents are made first, each open to its owner only.
// Directories that already exist keep their mode. The recursion stops at the root, whose parent is
// itself, and EEXIST is accepted because another process may create the directory after the check.
void make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) make_private_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw OperationError(fmt::format("Corbeille inaccessible : {} ({})", dir.string(), std::strerror(errno)));
}

[[noreturn]] void move_failed(std::string_view item, const std::error_code& ec) {
  throw OperationError(fmt::format("Impossible de mettre « {} » à la corbeille : {}", item, ec.message()));
}

// Same entries, same kinds, same bytes.
bool same_tree(const fs::path& from, const fs::path& to) {
  auto same_entry = [](const fs::path& a, const fs::path& b) {
    std::error_code ec;
    // symlink_status does not follow links, so a link is compared with a link by its stored
    // target, even when that target is missing.
    auto sa = fs::symlink_status(a, ec);
    if (ec) return false;
    auto sb = fs::symlink_status(b, ec);
    if (ec || sa.type() != sb.type()) return false;
    if (fs::is_symlink(sa)) return fs::read_symlink(a, ec) == fs::read_symlink(b, ec) && !ec;
    // For a directory or a special file the matching type is enough here; the walks below compare
    // what directories contain.
    if (!fs::is_regular_file(sa)) return true;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream ia(a, std::ios::binary), ib(b, std::ios::binary);
    if (!ia || !ib) return false;
    char ba[65536], bb[65536];
    for (;;) {
      ia.read(ba, sizeof ba);
      ib.read(bb, sizeof bb);
      // gcount tells how much was really read, even when the last block is short. Two files of
      // 70000 bytes give 65536, then 4464, then 0, which ends the loop with a check for read
      // errors.
      if (ia.gcount() != ib.gcount()) return false;
      if (ia.gcount() == 0) return !ia.bad() && !ib.bad();
      if (std::memcmp(ba, bb, static_cast<std::size_t>(ia.gcount())) != 0) return false;
    }
  };
  if (!same_entry(from, to)) return false;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(from, ec))) return true;
  std::size_t count_from = 0, count_to = 0;
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // This walk proves that each entry of the source has its equal in the copy. It cannot see
    // extra entries in the copy, which is why both sides are counted: 3 against 4 means a
    // difference.
    ++count_from;
    if (!same_entry(it->path(), to / it->path().lexically_relative(from))) return false;
  }
  if (ec) return false;
  for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ++count_to;
  return !ec && count_from == count_to;
}

// The claimed place for one deletion. info_file is set only with the freedesktop.org layout, and
// must disappear with the folder when the deletion is undone.
struct Target {
  fs::path folder;
  std::optional<fs::path> info_file;
};

// A dated folder nobody uses yet (two deletions within one second must not mix), created;
// with the freedesktop.org layout, its .trashinfo is written first to claim the name.
Target claim_target(const TrashPlace& place, std::time_t when) {
  const std::string base = std::string(TRASH_PREFIX) + local_stamp(when, "%Y-%m-%d %H.%M.%S");
  if (place.info) {
    make_private_dirs(place.folder);
    make_private_dirs(*place.info);
  } else {
    std::error_code ec;
    fs::create_directories(place.folder, ec);
    if (ec) throw OperationError(fmt::format("Corbeille inaccessible : {} ({})", place.folder.string(), ec.message()));
  }
  for (int n = 1; n < 1000; ++n) {
    // The first try uses the bare dated name, the next ones add a number: "… 14.05.07", then "…
    // 14.05.07 2", up to 999.
    const std::string name = n == 1 ? base : fmt::format("{} {}", base, n);
    Target t{place.folder / name, std::nullopt};
    std::error_code ec;
    // Looks at the entry itself, so a dangling symlink also counts as a taken name.
    if (fs::exists(fs::symlink_status(t.folder, ec))) continue;
    if (place.info) {
      fs::path info = *place.info / (name + ".trashinfo");
      // O_EXCL makes creation fail if the file exists, so two processes cannot both claim one
      // name; the loser goes on to the next number.
      int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw OperationError(fmt::format("Corbeille inaccessible : {} ({})", info.string(), std::strerror(errno)));
      }
      // Path is where a restore puts the folder: inside the data folder, under its dated name, not
      // item by item at the original places.
      const std::string content = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                              uri_path((config::home() / name).string()),
                                              local_stamp(when, "%Y-%m-%dT%H:%M:%S"));
      bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
      // fsync stands before "&& ok" so that it runs even after a short write, and a failure of
      // either call discards the file.
      ok = ::fsync(fd) == 0 && ok;
      ::close(fd);
      t.info_file = info;
      if (!ok) {
        fs::remove(info, ec);
        throw OperationError(fmt::format("Corbeille inaccessible : {}", info.string()));
      }
    }
    if (::mkdir(t.folder.c_str(), 0700) != 0) {
      // errno is saved because removing the .trashinfo file may change it. That file goes in both
      // cases below, as its name no longer matches a folder claimed here.
      int err = errno;
      if (t.info_file) fs::remove(*t.info_file, ec);
      if (err == EEXIST) continue;
      throw OperationError(fmt::format("Corbeille inaccessible : {} ({})", t.folder.string(), std::strerror(err)));
    }
    return t;
  }
  throw OperationError("Corbeille inaccessible : trop de dossiers du même nom");
}

// One finished move, kept for undoing. copied means the original is still in place, so undoing it
// only drops the copy.
struct Moved {
  fs::path from, to;
  bool copied;
};

// Moves every item under the target. On a failure every item is put back (renames undone,
// copies removed) before the error is raised; originals of copies are removed only once
// every item is safely in the Trash.
void move_items(const std::vector<std::string>& items, const Target& target, const DeleteOptions& options) {
  const fs::path home = config::home();
  std::vector<Moved> done;
  auto rollback = [&] {
    bool clean = true;
    // Undone in reverse order, the last move first. One failed step is logged and the others are
    // still tried.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      std::error_code ec;
      if (it->copied) fs::remove_all(it->to, ec);
      else fs::rename(it->to, it->from, ec);
      if (ec) {
        clean = false;
        LOG.error("Élément laissé dans la corbeille : {} ({})", it->to.string(), ec.message());
      }
    }
    // The folder is deleted only if every step was undone; otherwise it may hold the sole copy of
    // an item, and its .trashinfo stays with it.
    if (clean) {
      std::error_code ec;
      fs::remove_all(target.folder, ec);
      if (target.info_file) fs::remove(*target.info_file, ec);
    }
  };
  for (const auto& rel : items) {
    const fs::path from = home / rel, to = target.folder / rel;
    std::error_code ec;
    // An item such as "secrets/gmail_token.json" needs its "secrets" folder under the target
    // before the rename. A failure here skips the rename and ends in the rollback below.
    fs::create_directories(to.parent_path(), ec);
    if (!ec) {
      if (options.rename) options.rename(from, to, ec);
      else fs::rename(from, to, ec);
    }
    if (!ec) {
      done.push_back({from, to, false});
      continue;
    }
    // A rename cannot cross file systems, so this one error leads to a copy, which counts as done
    // only after same_tree has compared it with the original.
    if (ec == std::errc::cross_device_link) {
      std::error_code copy_ec;
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copy_ec);
      if (!copy_ec && same_tree(from, to)) {
        done.push_back({from, to, true});
        continue;
      }
      std::error_code ignored;
      // The failed item is not in done yet, so rollback would not know about its partial copy.
      fs::remove_all(to, ignored);
      rollback();
      // When the copy reported success but the trees differ there is no error code to show, so a
      // general I/O error stands in.
      move_failed(rel, copy_ec ? copy_ec : std::make_error_code(std::errc::io_error));
    }
    rollback();
    move_failed(rel, ec);
  }
  for (const auto& m : done) {
    if (!m.copied) continue;
    std::error_code ec;
    fs::remove_all(m.from, ec);
    if (ec) throw OperationError(fmt::format("Copié dans la corbeille mais pas supprimé : « {} » ({})",
                                             m.from.lexically_relative(home).string(), ec.message()));
  }
}

}  // namespace

json::Json DeleteResult::to_json() const {
  json::Json j = json::Json::object();
  j["deleted"] = deleted;
  j["trash"] = trash ? json::Json(trash->string()) : json::Json(nullptr);
  j["gmail_revoked"] = gmail_revoked;
  j["outlook"] = outlook;
  return j;
}

TrashPlace trash_place(const std::optional<fs::path>& override_dir) {
  if (override_dir) return {*override_dir, std::nullopt};
  // It chooses where the user's data goes: the real environment only, never .env.
  if (auto v = config::real_env("VELTORA_TRASH_DIR"); v && !v->empty()) return {config::expand_user(*v), std::nullopt};
#if defined(__APPLE__)
  return {config::user_home() / ".Trash", std::nullopt};
#else
  auto xdg = config::real_env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME, such as "data", is ignored like an empty one, and the default
  // applies.
  fs::path base = xdg && !xdg->empty() && fs::path(*xdg).is_absolute() ? fs::path(*xdg)
                                                                       : config::user_home() / ".local" / "share";
  return {base / "Trash" / "files", base / "Trash" / "info"};
#endif
}

DeleteResult delete_everything(const config::Config& config, const DeleteOptions& options) {
  const fs::path home = config::home();
  if (same_folder(home, config::root())) throw InputError(std::string(PROJECT_FOLDER));
  auto session = load();
  if (!session) throw AuthError(std::string(SIGN_IN_FIRST));
  request("DELETE", "/me", std::nullopt, session->token, options.server);

  DeleteResult result;
  std::optional<std::string> gmail_token;
  try {
    // Read before the move, since secrets/gmail_token.json is among the items that leave. An
    // unreadable token is only logged: the server request has already gone through, so the local
    // deletion must go on.
    gmail_token = sources::gmail::load_token(config);
  } catch (const std::exception& e) {
    LOG.warning("Jeton Gmail illisible : {}", e.what());
  }
  result.gmail_revoked = revoke_gmail(gmail_token, options.google);
  result.outlook = sources::mailbox::provider(config) == "outlook";

  // Taken once, so the folder name and the DeletionDate show the same moment.
  const std::time_t when = options.when.value_or(std::time(nullptr));
  std::vector<std::string> items;
  for (std::string_view rel : USER_DATA) {
    std::error_code ec;
    // Absent items are skipped, while a dangling symlink still counts as present. With no item
    // left, no Trash folder is created and result.trash stays empty.
    if (fs::exists(fs::symlink_status(home / rel, ec))) items.emplace_back(rel);
  }
  if (!items.empty()) {
    // The store leaves whole, its write-ahead log written into the file first; what another
    // connection still holds of the log moves along with its folder.
    try {
      db::checkpoint(config.db_path);
    } catch (const std::exception& e) {
      LOG.warning("Journal de la base non vidé avant la corbeille : {}", e.what());
    }
    const Target target = claim_target(trash_place(options.trash_dir), when);
    move_items(items, target, options);
    result.trash = target.folder;
    LOG.info("Données déplacées dans la corbeille : {}", target.folder.string());
  }
  sources::mailbox::delete_tokens(config);
  clear_status_cache();
  return result;
}

}  // namespace veltora::account

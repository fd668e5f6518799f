/*
 * Finds, downloads, checks and puts in place a new version of the application folder.
 * LinuxUpdateService validates the settings and hands out a LinuxUpdater. Its check() tries to
 * lock the folder, clears old staging and reads the manifest; download_and_install() then fetches
 * the archive, verifies its signature, unpacks it beside the installed folder and swaps the two.
 * Both steps download through fetch(), which applies refuse_address to each hop and writes into a
 * Sink. A failure leaves by exception and Staged removes what was begun; the installed folder
 * keeps its place until exchange_folders succeeds.
 */
#include "updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "base/transfer.hpp"
#include "minisign.hpp"
#include "process_posix.hpp"
#include "text.hpp"

namespace veltora::shell {
namespace fs = std::filesystem;
namespace {

std::string path_text(const fs::path& path) { return decode_lossy(path.native()); }

// An archive entry's name as it may stand in a message.
std::string quoted_name(const char* raw) {
  // Entry names are raw bytes: invalid UTF-8 becomes U+FFFD here and control bytes become '?'
  // below, so a line feed in a name cannot split the message. The cap counts code points, so it
  // does not cut inside a character.
  std::string name = decode_lossy(raw != nullptr ? raw : "");
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return "« " + cap_code_points(name, 200) + " »";
}

// The address without its query, fragment or user information.
std::string shown_address(std::string_view url) {
  UrlParse parsed = parse_absolute_url(url);
  if (!parsed.url) return "<adresse invalide>";
  std::string text = *parsed.url;
  // With neither sign present, find_first_of gives npos and substr keeps the whole text. Cutting
  // first also keeps an '@' of the query out of the search below.
  text = text.substr(0, text.find_first_of("?#"));
  if (parsed.credentials) {
    size_t start = text.find("//");
    size_t at = text.find('@', start == std::string::npos ? 0 : start + 2);
    if (at != std::string::npos) text = parsed.scheme + "://" + text.substr(at + 1);
  }
  return text;
}



// ---- versions -----------------------------------------------------------------

bool is_numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain ASCII ranges, whatever the locale. Refusing the empty identifier is what rejects versions
// such as "1.0.0-" or "1.0.0-a..b", since split keeps empty parts.
bool is_identifier(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty parts are kept: "a//b" cut at '/' gives "a", "" and "b", and an empty text gives one empty
// part, so the result has at least one element. The parts are views: the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The host as the URL check gives it: IPv4 addresses come out dotted.
bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  auto parts = split(host, '.');
  // A host name that merely begins with "127." fails, because all four parts must be made of
  // digits.
  return parts.size() == 4 && parts[0] == "127" &&
         std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_numeric(p); });
}

std::optional<std::uint64_t> version_number(std::string_view part) {
  // "0" passes, "01" does not: one number has one spelling.
  if (!is_numeric(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161, the digit 5
    // passes and gives exactly UINT64_MAX, while for 6 the limit drops to 1844674407370955160 and
    // the part is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// ---- downloads ----------------------------------------------------------------

std::once_flag curl_ready;

// Takes a response body piece by piece from on_data. A false return from write aborts the
// transfer; reset empties the sink before fetch() follows a redirect.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool write(const char* data, size_t size) = 0;
  // A redirect's body is not kept.
  virtual void reset() = 0;
};

class StringSink : public Sink {
 public:
  bool write(const char* data, size_t size) override {
    text.append(data, size);
    return true;
  }
  void reset() override { text.clear(); }
  std::string text;
};

// Writes to a descriptor it does not own: Staged closes it. The errno of a failed write stays in
// error, where fetch() reads it for its message.
class FileSink : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  bool write(const char* data, size_t size) override {
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is simply repeated.
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void reset() override {
    // Both calls are needed: ftruncate leaves the file offset where it was, and the next body
    // would start after a gap of zero bytes.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) error = errno;
  }
  int error = 0;

 private:
  int fd_;
};

struct FetchTexts {
  std::string failed;     // "serveur de mise à jour injoignable"
  std::string too_large;  // "manifeste de mise à jour trop volumineux"
};

// The state of one request, reached by on_data through CURLOPT_WRITEDATA. The two flags record why
// on_data stopped, since curl reports the same write error for both.
struct Transfer {
  Sink* sink;
  std::uint64_t max;
  std::uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  CURL* handle;
  const ChunkFn* on_chunk;
};

// libcurl's write callback. Any return other than the number of bytes given makes curl abort the
// transfer, which is how the 0 returned below ends it.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Tested before the write, so the sink holds at most max bytes of a response, even when the
  // server announced no length or a wrong one.
  if (t->received + bytes > t->max) {
    t->too_large = true;
    return 0;
  }
  if (!t->sink->write(data, bytes)) {
    t->write_failed = true;
    return 0;
  }
  t->received += bytes;
  if (t->on_chunk != nullptr && *t->on_chunk) {
    // curl leaves -1 here when the length is unknown; the caller then gets no total instead of a
    // false one.
    curl_off_t total = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*t->on_chunk)(bytes, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
  }
  return bytes;
}

// GETs the address into the sink, following redirects by hand so that every
// hop passes the address rule. Gives the final status.
long fetch(std::string url, Sink& sink, std::uint64_t max, long timeout_s, const UpdateSettings& settings,
           const FetchTexts& texts, const ChunkFn* on_chunk = nullptr) {
  // libcurl's global setup has to come before the first handle; call_once keeps it to a single run
  // even when several threads fetch.
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  for (int hop = 0;; ++hop) {
    if (auto why = refuse_address(url, settings.endpoint))
      throw UpdateError(texts.failed + " : " + *why + " (" + shown_address(url) + ")");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw UpdateError(texts.failed + " : client HTTP indisponible");
    CURL* h = handle.get();
    // A new handle and a new count for each hop: max bounds each response on its own, and no
    // option or flag carries over from the hop before.
    Transfer transfer{&sink, max, 0, false, false, h, on_chunk};
    const std::string agent = std::string(PROGRAM_NAME) + "/" + settings.current_version;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // With following turned off, curl returns the redirect itself and gives its target, made
    // absolute, through CURLINFO_REDIRECT_URL.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, settings.connect_timeout_s);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
    // A stalled transfer ends long before the overall limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above: less than 1 byte per second during 60 seconds ends the
    // transfer with a timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    // Ends the request before its body when the server announces too large a size. Without an
    // announced size, the count in on_data does the work.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max));
    // Loopback hosts are reached directly, even when the environment names a proxy.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    CURLcode rc = curl_easy_perform(h);
    // For the message only: a limit of 5242880 bytes shifted right by 20 gives 5, shown as "5
    // Mio". Below 1 MiB the shift would give 0, so the message gives bytes instead.
    const std::string max_text = std::to_string(max >> 20) + " Mio";
    // Both flags are looked at before the general rc test: a stop by on_data reaches rc as a mere
    // write error, and the real reason would be lost.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      throw UpdateError(texts.too_large + " (plus de " + (max >= (1u << 20) ? max_text : std::to_string(max) + " octets") +
                        ")");
    if (transfer.write_failed)
      throw UpdateError("écriture de la mise à jour impossible : " +
                        errno_text(static_cast<FileSink&>(sink).error));
    if (rc != CURLE_OK) throw UpdateError(texts.failed + " : " + transfer::text_of(rc) + " (" + shown_address(url) + ")");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) throw UpdateError(texts.failed + " : redirection sans adresse (" + shown_address(url) + ")");
      // hop counts the redirects already followed. With max_redirects at 3, hops 0 to 3 are
      // requested and a redirect in the fourth answer is refused.
      if (hop >= settings.max_redirects) throw UpdateError(texts.failed + " : " + transfer::text(transfer::Kind::redirects));
      // location points into the handle, which is destroyed at the end of this pass: the text has
      // to be copied before that.
      url = location;
      sink.reset();
      continue;
    }
    // Any other status comes back as it is, 404 or 500 included, with its body in the sink: the
    // callers decide what counts as success.
    return status;
  }
}

// ---- files --------------------------------------------------------------------

// A path beside the installed folder, removed at the end whatever happens.
class Staged {
 public:
  Staged() = default;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) {
      // The error_code form does not throw for a failed removal; an exception leaving a destructor
      // would end the program.
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
  // Set only once mkostemp or mkdtemp has succeeded, so an empty path means there is nothing to
  // remove. After the exchange, the same path names the old version.
  fs::path path;
  int fd = -1;
};

void fsync_path(const fs::path& path, bool directory) {
  // fsync acts on the file and not just on this descriptor, so a read-only one is enough to flush
  // what libarchive wrote through its own.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) throw UpdateError("écriture de la mise à jour impossible : " + errno_text(errno));
  int rc = ::fsync(fd);
  // Kept before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw UpdateError("écriture de la mise à jour impossible : " + errno_text(err));
}

// Everything of the new folder on disk before it takes the old one's place.
void sync_tree(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status does not follow links, so a link matches neither case below: opening it would
    // sync its target, not the link. The link itself is an entry of a folder that is synced.
    auto status = it->symlink_status();
    if (fs::is_regular_file(status)) fsync_path(it->path(), false);
    else if (fs::is_directory(status)) fsync_path(it->path(), true);
  }
  // The iterator does not visit the root itself, so its own entries are flushed here.
  fsync_path(root, true);
}

[[noreturn]] void refuse(const std::string& why) { throw UpdateError("archive de la mise à jour refusée : " + why); }

// The entry's path below the new folder; empty for the folder itself.
std::string relative_entry_path(const char* raw) {
  if (raw == nullptr || *raw == '\0') refuse("entrée sans nom");
  std::string_view name(raw);
  if (name.front() == '/') refuse("chemin absolu " + quoted_name(raw));
  std::string out;
  // Normalizes the name: "./bin//tool/" gives "bin/tool" and "./" gives an empty text. ".." is
  // refused wherever it stands, even in "a/../b", which would stay in the tree.
  for (std::string_view part : split(name, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") refuse("chemin avec « .. » " + quoted_name(raw));
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// A link's target, read from the link's own folder, must stay in the tree.
void check_link_target(const std::string& entry, const char* target) {
  if (target == nullptr || *target == '\0') refuse("lien sans cible " + quoted_name(entry.c_str()));
  if (target[0] == '/') refuse("lien absolu " + quoted_name(entry.c_str()));
  // Walks the target on a stack of folder names, starting from the link's folder. For the entry
  // "bin/x" the stack is "bin"; the target "../lib/y" empties it and ends at "lib/y", which
  // passes. With "../../y", the second ".." finds the stack empty and the link is refused.
  std::vector<std::string_view> stack = split(entry, '/');
  stack.pop_back();
  for (std::string_view part : split(target, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) refuse("lien hors du dossier " + quoted_name(entry.c_str()));
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
}

bool inside(const fs::path& root, const fs::path& path) {
  // Compares whole components, not characters: "/a/bc" is not inside "/a/b", though the text
  // begins the same. The root counts as inside itself. Both paths should be canonical, since ".."
  // gets no special treatment.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p)
    if (p == path.end() || *p != *r) return false;
  return true;
}

// The version an unpacked application names in its VERSION file (blanks around it cut);
// none without such a file.
std::optional<std::string> unpacked_version(const fs::path& root) {
  const fs::path file = root / VERSION_FILE;
  struct stat st {};
  // lstat does not follow a link, so a VERSION that is a link counts as absent, and so does one
  // above 256 bytes. O_NOFOLLOW repeats the link rule at the moment of opening.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 256) return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char buf[257];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  const size_t begin = text.find_first_not_of(" \t\r\n");
  // A blank file gives an empty text, not none. Either way the install stops, since a version from
  // read_manifest is not empty.
  if (begin == std::string_view::npos) return std::string();
  return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

// Reader and disk writer share the C type archive but need different release functions, hence the
// two deleters.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct DiskDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The staging names beside the installed folder: "." + name + ".download-" or ".update-"
// and the six characters mkostemp and mkdtemp put in place of XXXXXX.
bool is_staging_name(const std::string& entry, const std::string& name) {
  for (const char* kind : {".download-", ".update-"}) {
    const std::string prefix = "." + name + kind;
    // For a folder named "app", ".app.update-Ab12Cd" matches: a prefix of 12 characters and 6
    // more. The exact length keeps longer names that begin the same from being deleted as
    // leftovers.
    if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) return true;
  }
  return false;
}

// Serves one attempt: check() first, then download_and_install() on the same object. Only check()
// takes the folder lock, and the object has to live until the install is over for the lock to
// cover it.
class LinuxUpdater : public Updater {
 public:
  explicit LinuxUpdater(UpdateSettings settings) : settings_(std::move(settings)) {}
  ~LinuxUpdater() override {
    // Closing the descriptor is what releases the flock.
    if (folder_lock_ >= 0) ::close(folder_lock_);
  }
  LinuxUpdater(const LinuxUpdater&) = delete;
  LinuxUpdater& operator=(const LinuxUpdater&) = delete;

  std::optional<Update> check() override {
    // Another copy running from the same folder (on another data folder) may be updating
    // it: its staging is no leftover, and one update of the folder at a time is enough.
    if (!take_folder()) return std::nullopt;
    remove_leftovers();
    StringSink body;
    long status = fetch(settings_.endpoint, body, settings_.max_manifest, settings_.manifest_timeout_s, settings_,
                        {"serveur de mise à jour injoignable", "manifeste de mise à jour trop volumineux"});
    if (status == 204) return std::nullopt;  // the server's way of saying "nothing new"
    if (status < 200 || status >= 300)
      throw UpdateError("le serveur de mise à jour a répondu HTTP " + std::to_string(status) + " (" +
                        shown_address(settings_.endpoint) + ")");
    return read_manifest(body.text, settings_);
  }

  void download_and_install(const Update& update, const ChunkFn& on_chunk, const FinishedFn& on_finished) override {
    std::error_code ec;
    // Links are resolved first, so that the parent, the name and the exchange below concern the
    // real folder and not a link to it.
    fs::path installed = fs::canonical(*settings_.install_dir, ec);
    if (ec || !fs::is_directory(installed))
      throw UpdateError("dossier de l'application introuvable : " + path_text(*settings_.install_dir));
    fs::path parent = installed.parent_path();
    std::string name = installed.filename().native();
    struct stat old {};
    if (::stat(installed.c_str(), &old) != 0)
      throw UpdateError("dossier de l'application introuvable : " + path_text(installed));

    // Staged beside the installed folder: a folder the user cannot write is
    // refused here, before anything is downloaded.
    Staged download;
    std::string pattern = (parent / ("." + name + ".download-XXXXXX")).native();
    // mkostemp creates the file and writes its final name into pattern, which is why the path is
    // recorded only after the call succeeded.
    download.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (download.fd < 0)
      throw UpdateError("dossier de l'application non modifiable : " + path_text(parent) + " (" + errno_text(errno) + ")");
    download.path = pattern;

    FileSink sink(download.fd);
    long status = fetch(update.url, sink, settings_.max_archive, settings_.archive_timeout_s, settings_,
                        {"téléchargement de la mise à jour impossible", "archive de la mise à jour trop volumineuse"},
                        &on_chunk);
    if (status < 200 || status >= 300)
      throw UpdateError("téléchargement de la mise à jour impossible : HTTP " + std::to_string(status) + " (" +
                        shown_address(update.url) + ")");
    // Says only that the bytes have arrived: the signature, the unpacking or the exchange can
    // still fail after this call.
    if (on_finished) on_finished();

    // Nothing is unpacked before the signature verifies.
    minisign::verify_file(minisign::decode_public_key_setting(settings_.pubkey), minisign::parse_signature(update.signature),
                          download.fd);

    Staged fresh;
    // The same parent matters for the exchange too: a rename cannot cross from one filesystem to
    // another.
    std::string folder = (parent / ("." + name + ".update-XXXXXX")).native();
    if (::mkdtemp(folder.data()) == nullptr)
      throw UpdateError("dossier de l'application non modifiable : " + path_text(parent) + " (" + errno_text(errno) + ")");
    // From here on, any exception removes the partly unpacked folder through fresh.
    fresh.path = folder;
    // Reads the very descriptor that was verified, so the path is not looked up again between the
    // check and the unpacking.
    unpack_archive(download.fd, fresh.path);
    for (const auto& required : settings_.required_files) {
      struct stat st {};
      fs::path program = fresh.path / required;
      // lstat makes a link fail even when it leads to a program: each required file must be a
      // regular file that its owner may execute.
      if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
        refuse("programme « " + required + " » absent");
    }
    // The signature vouches for the bytes, not for the version they hold: an older signed
    // archive must not pass for the newer version the manifest announces.
    if (unpacked_version(fresh.path) != update.version) throw UpdateError("version de l'archive différente du manifeste");
    // The mark goes with the folder, whatever the archive holds.
    fs::path mark = fresh.path / INSTALL_MARK;
    struct stat present {};
    // A mark brought by the archive is left alone; otherwise the old one is copied. Without a mark
    // the new copy would no longer count as installed, and updater() would refuse all later
    // updates.
    if (is_installed_copy(installed) && ::lstat(mark.c_str(), &present) != 0) {
      std::error_code copy_error;
      fs::copy_file(installed / INSTALL_MARK, mark, copy_error);
      if (copy_error) throw UpdateError("écriture de la mise à jour impossible : " + errno_text(copy_error.value()));
    }
    sync_tree(fresh.path);
    // mkdtemp made the folder with mode 0700. The old folder's mode comes back here, so that users
    // who could enter the application still can.
    if (::chmod(fresh.path.c_str(), old.st_mode & 07777) != 0)
      throw UpdateError("écriture de la mise à jour impossible : " + errno_text(errno));

    exchange_folders(fresh.path, installed);
    // The old version is now at the staged path and goes with it.
    try {
      // Flushes the exchange itself. A failure is swallowed because the new version is already in
      // place: a throw would make install_update report an error for an update that was installed.
      fsync_path(parent, true);
    } catch (...) {
    }
  }

 private:
  // Holds the installed folder for this updater's life (an advisory lock on the folder
  // itself); false when another process holds it.
  bool take_folder() {
    // A later check() on the same updater keeps the lock it already has.
    if (folder_lock_ >= 0) return true;
    std::error_code ec;
    fs::path installed = fs::canonical(*settings_.install_dir, ec);
    if (ec) return true;  // the install reports the missing folder
    int fd = ::open(installed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Only a lock held elsewhere counts as busy. When flock fails for another reason, the method
      // returns true and the work goes on without a lock. errno is read before close can change
      // it.
      const bool busy = errno == EWOULDBLOCK;
      ::close(fd);
      return !busy;
    }
    folder_lock_ = fd;
    return true;
  }

  // What an interrupted download or unpack left beside the installed folder.
  void remove_leftovers() {
    std::error_code ec;
    fs::path installed = fs::canonical(*settings_.install_dir, ec);
    if (ec) return;
    const std::string name = installed.filename().native();
    // Best effort: an error while listing ends the loop, and an entry that cannot be removed is
    // passed over, so neither keeps check() from reading the manifest.
    for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_staging_name(it->path().filename().native(), name)) continue;
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }

  UpdateSettings settings_;
  int folder_lock_ = -1;
};

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build part is cut first because it may hold dashes: in "1.2.3+a-b" the dash belongs to the
  // build and does not start a pre-release.
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    for (auto id : split(v.build, '.'))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers with a leading zero are refused, "01" for example, while "0" and "01a"
      // pass. compare_versions relies on this when it orders numbers by their length.
      if (!is_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = version_number(core[0]), minor = version_number(core[1]), patch = version_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Gives -1, 0 or 1. The build part is not compared: "1.4.0+1" and "1.4.0+2" are equal, so
// read_manifest sees no update between them.
int compare_versions(const Version& a, const Version& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    bool xn = is_numeric(x), yn = is_numeric(y);
    int c;
    // Numbers are compared as text, without a size limit. Having no leading zeros, the longer one
    // is the larger: "10" beats "9" by length, and equal lengths fall back on the order of the
    // digits. A number comes before a word.
    if (xn && yn) c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    else if (xn != yn) c = xn ? -1 : 1;
    else c = cmp(x.compare(y), 0);
    if (c) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "1.0.0-rc" comes before
  // "1.0.0-rc.1".
  return cmp(a.pre.size(), b.pre.size());
}

// The key looked up under "platforms" in the manifest: it has to match the server's spelling
// exactly.
std::string_view update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "unsupported processor"
#endif
}

UpdateSettings application_update_settings(const App& app) {
  UpdateSettings settings;
  auto endpoint = app.env("VELTORA_UPDATE_ENDPOINT");
  // The environment variable replaces the built-in endpoint when it is set, not empty and valid
  // UTF-8. It gets no exemption: updater() passes it through refuse_address like the built-in one.
  settings.endpoint = endpoint && !endpoint->empty() && is_valid_utf8(*endpoint) ? *endpoint : std::string(UPDATE_ENDPOINT);
  settings.pubkey = std::string(UPDATE_PUBKEY);
  settings.current_version = std::string(VERSION);
  settings.target = std::string(update_target());
  settings.install_dir = executable_dir();
  // False as well when the folder of the program is unknown; updater() reports that case on its
  // own before looking at this flag.
  settings.installed = settings.install_dir && is_installed_copy(*settings.install_dir);
  settings.required_files = {std::string(PROGRAM_NAME), std::string(ENGINE_PROGRAM)};
  return settings;
}

bool is_installed_copy(const fs::path& folder) {
  struct stat st {};
  // lstat and the regular file test mean that a link or a folder of that name does not count as
  // the mark.
  return ::lstat((folder / INSTALL_MARK).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> refuse_address(std::string_view url) {
  UrlParse parsed = parse_absolute_url(url);
  if (!parsed.url) return "adresse invalide : " + parsed.error;
  // https may go to any host; plain http only to this machine, as is_loopback judges the host.
  if (parsed.scheme == "https") return std::nullopt;
  if (parsed.scheme == "http") {
    if (is_loopback(parsed.host)) return std::nullopt;
    return "connexion non chiffrée refusée (https requis)";
  }
  return "protocole « " + parsed.scheme + " » refusé (https requis)";
}

// The stricter rule for what follows from the endpoint: each redirect and the archive's address.
// With an https endpoint, even http to a loopback host is refused, though the one-argument rule
// would accept it, so a secure start cannot slide into plain http.
std::optional<std::string> refuse_address(std::string_view url, std::string_view endpoint) {
  if (auto why = refuse_address(url)) return why;
  const UrlParse end = parse_absolute_url(endpoint);
  if (end.url && end.scheme == "http") return std::nullopt;  // a loopback endpoint: it passed the same rule
  if (parse_absolute_url(url).scheme == "https") return std::nullopt;
  return "connexion non chiffrée refusée (https requis)";
}

std::optional<Update> read_manifest(std::string_view body, const UpdateSettings& settings) {
  struct TooDeep {};
  nlohmann::json doc;
  try {
    // The callback runs during parsing, so a document nested too deeply is dropped on the way
    // instead of being built in full. TooDeep is a local type, which keeps this case apart from
    // the library's own exceptions.
    doc = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > 32) throw TooDeep{};
      return true;
    });
  } catch (const nlohmann::json::parse_error& e) {
    throw UpdateError("manifeste de mise à jour illisible : JSON invalide à l'octet " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    // A number past the double range ("1e400") is refused as out_of_range, not parse_error.
    throw UpdateError("manifeste de mise à jour illisible : nombre hors limites");
  } catch (const TooDeep&) {
    throw UpdateError("manifeste de mise à jour illisible : imbrication trop profonde");
  }
  if (!doc.is_object()) throw UpdateError("manifeste de mise à jour illisible : objet JSON attendu");
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string()) throw UpdateError("manifeste de mise à jour sans version");
  std::string version_text = version_it->get<std::string>();
  // A view into version_text, which must stay alive and unchanged. One leading 'v' is dropped:
  // "v1.4.0" is read, compared and stored as "1.4.0".
  std::string_view bare = version_text;
  if (bare.starts_with('v')) bare.remove_prefix(1);
  auto offered = parse_version(bare);
  if (!offered) throw UpdateError("version invalide dans le manifeste : « " + cap_code_points(version_text, 64) + " »");
  auto running = parse_version(settings.current_version);
  if (!running) throw UpdateError("version de l'application invalide : « " + settings.current_version + " »");
  // Equal or lower is no update: never a downgrade.
  if (compare_versions(*offered, *running) <= 0) return std::nullopt;

  // Looked at only for a newer version: a manifest that offers nothing new gives no update even
  // when it lacks this platform.
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) throw UpdateError("manifeste de mise à jour sans plateformes");
  auto entry = platforms->find(settings.target);
  if (entry == platforms->end() || !entry->is_object())
    throw UpdateError("aucune version pour " + settings.target + " dans le manifeste");
  // A field of the wrong type is treated like a missing one: an error when required, an empty text
  // otherwise.
  auto text_field = [&](const nlohmann::json& object, const char* key, bool required) -> std::string {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
    if (required)
      throw UpdateError(std::string("manifeste de mise à jour incomplet : « ") + key + " » absent pour " + settings.target);
    return {};
  };
  Update update;
  // Stored without the 'v', since download_and_install compares this text exactly with the
  // archive's VERSION file.
  update.version = std::string(bare);
  update.url = text_field(*entry, "url", true);
  update.signature = text_field(*entry, "signature", true);
  update.notes = text_field(doc, "notes", false);
  update.pub_date = text_field(doc, "pub_date", false);
  return update;
}

void unpack_archive(int fd, const fs::path& into) {
  // The download and the signature check moved the offset of the shared descriptor; the archive
  // has to be read from its first byte.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw UpdateError("lecture de la mise à jour impossible : " + errno_text(errno));
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  std::unique_ptr<archive, DiskDeleter> disk(archive_write_disk_new());
  if (!reader || !disk) throw UpdateError("décompression de la mise à jour impossible");
  // gzip and tar are the only formats turned on, so an archive of another kind fails as
  // unreadable.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Our own checks below stand for the absolute-path flag: every entry is
  // written under the new folder's absolute path.
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const std::string unreadable = "archive de la mise à jour illisible (tronquée ou corrompue)";
  if (archive_read_open_fd(reader.get(), fd, 1 << 16) != ARCHIVE_OK) throw UpdateError(unreadable);
  // Canonical for two reasons: the secure-symlinks option refuses a path that goes through a link,
  // and inside() below compares against resolved targets.
  const fs::path root = fs::canonical(into);

  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes fall as they get worse, so anything below ARCHIVE_WARN is a real failure,
    // while a warning lets the entry through. The same test is used on the writing side.
    if (rc < ARCHIVE_WARN) throw UpdateError(unreadable);
    const char* pathname = archive_entry_pathname(entry);
    // A copy: the entry's own text goes when its name is replaced below.
    const std::string name = pathname != nullptr ? pathname : "";
    const char* raw = name.c_str();
    std::string relative = relative_entry_path(pathname != nullptr ? raw : nullptr);
    // The mask below only takes bits away: 0775 on a program becomes 0755, 0664 on a data file
    // becomes 0644, and 0600 stays as it is.
    mode_t perm = archive_entry_perm(entry);
    if (perm & (S_ISUID | S_ISGID)) refuse("droits set-id sur " + quoted_name(raw));
    mode_t type = archive_entry_filetype(entry);
    // Only the owner may change the application: folders and programs at most 0755, other
    // files at most 0644, whatever the archive says.
    archive_entry_set_perm(entry, perm & (type == AE_IFDIR || (perm & 0111) != 0 ? 0755 : 0644));
    if (const char* link = archive_entry_hardlink(entry)) {
      // A second name for a file of the archive, never for one outside it.
      std::string target = relative_entry_path(link);
      // An empty path stands for the new folder itself, which can be neither the source nor the
      // name of a hard link.
      if (target.empty() || relative.empty()) refuse("lien vers le dossier lui-même " + quoted_name(raw));
      // A tar hard link names its target from the root of the archive, so it gets the same
      // absolute prefix as the entries; left relative, it would be looked up in the process's
      // working folder.
      archive_entry_set_hardlink(entry, (root / target).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      refuse("fichier spécial " + quoted_name(raw));
    }
    if (relative.empty()) {
      if (type != AE_IFDIR) refuse("entrée sans nom");
      // Its mode in the archive is ignored: download_and_install gives the new folder the mode of
      // the old one.
      continue;  // the folder itself
    }
    if (type == AE_IFLNK) check_link_target(relative, archive_entry_symlink(entry));
    const std::string full = (root / relative).native();
    // Replaces the archive's own name with the checked path below root, so the writer works from
    // the normalized form.
    archive_entry_set_pathname(entry, full.c_str());
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN)
      throw UpdateError("décompression de la mise à jour impossible : " + quoted_name(raw));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Each block comes with its offset, so the gaps of sparse files are kept. An entry without
    // data ends at once with ARCHIVE_EOF; any other end means a damaged archive.
    while ((rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK ||
           rc == ARCHIVE_WARN) {
      if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
        throw UpdateError("décompression de la mise à jour impossible : " + quoted_name(raw));
    }
    if (rc != ARCHIVE_EOF) throw UpdateError(unreadable);
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN)
      throw UpdateError("décompression de la mise à jour impossible : " + quoted_name(raw));
  }
  // Closing applies what libarchive put off until the end, such as the modes and times of folders,
  // so it has to come before the tree is examined and synced.
  if (archive_write_close(disk.get()) < ARCHIVE_WARN) throw UpdateError("décompression de la mise à jour impossible");

  // Links through other links escape a check on names alone: look at what
  // each one leads to on disk.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    std::error_code ec;
    // Example: "a/b" leads to ".." and "x" to "a/b/../..". By names alone both stay inside, yet on
    // disk "a/b" is the root, so "x" ends two levels above it and is refused. The weak form also
    // accepts a target that does not exist, provided it would lie inside.
    fs::path target = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), ec);
    if (ec || !inside(root, target))
      refuse("lien hors du dossier " + quoted_name(it->path().lexically_relative(root).c_str()));
  }
}

void exchange_folders(const fs::path& fresh, const fs::path& installed) {
  // The kernel swaps the two names in one step: the installed path names a complete folder at
  // every moment, and a failure leaves both where they were. Afterwards the path of fresh holds
  // the old version, which the caller's Staged removes.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    // EINVAL gets its own text because renameat2 gives it when the filesystem cannot exchange,
    // which a general "invalid argument" would not tell the user.
    std::string why = err == EINVAL ? "échange de dossiers non pris en charge par ce système de fichiers" : errno_text(err);
    throw UpdateError("remplacement du dossier de l'application impossible : " + why);
  }
}

LinuxUpdateService::LinuxUpdateService(std::optional<UpdateSettings> settings) : settings_(std::move(settings)) {}

std::unique_ptr<Updater> LinuxUpdateService::updater(const App& app) {
  // Settings given to the constructor win; without them they are built again from the app at each
  // call, so a call sees the environment and the install mark as they are then.
  UpdateSettings settings = settings_ ? *settings_ : application_update_settings(app);
  if (auto why = refuse_address(settings.endpoint)) throw UpdateError("adresse de mise à jour refusée : " + *why);
  // The decoded key is not kept: download_and_install decodes the setting again when it verifies
  // the archive.
  minisign::decode_public_key_setting(settings.pubkey);
  if (!parse_version(settings.current_version))
    throw UpdateError("version de l'application invalide : « " + settings.current_version + " »");
  if (!settings.install_dir) throw UpdateError("dossier de l'application introuvable");
  // Has its own exception type because waiting does not help: update_loop ends on it, while an
  // UpdateError from the checks above is tried again at the next interval.
  if (!settings.installed)
    throw UpdatesNotApplicable("les mises à jour ne s'appliquent qu'à une copie installée (make install) ; " +
                               path_text(*settings.install_dir) + " n'en est pas une : aucune vérification");
  return std::make_unique<LinuxUpdater>(std::move(settings));
}

}  // namespace veltora::shell

#include "veltora/web/commands.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/process.hpp"
#include "veltora/auto_refresh.hpp"
#include "veltora/web/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

namespace veltora::web {

namespace {

// Running threads may hold the store or a half-written answer: the process ends without
// running any destructor under them. (Only for threads started before the signals were
// blocked: the stops below are taken on threads of their own.)
extern "C" void end_on_interrupt(int) { ::_exit(0); }

// Ctrl+C, and SIGTERM (a logout, a service manager, kill's default).
sigset_t interrupt_only() {
  sigset_t interrupt;
  ::sigemptyset(&interrupt);
  ::sigaddset(&interrupt, SIGINT);
  ::sigaddset(&interrupt, SIGTERM);
  return interrupt;
}

// An interrupt is waited for by a thread of its own, the threads started from here on
// leaving it to that one: a handler runs only when the thread it lands on lets it, which
// under a thread checker was sometimes never. The handler stays for threads started before.
// The waiting thread starts once the address is said (an interrupt before stays pending).
void install_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = end_on_interrupt;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const sigset_t interrupt = interrupt_only();
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

// Each wait of a stop stays within this, so that the window's grace covers both.
constexpr std::chrono::milliseconds STOP_PATIENCE{1500};

// Every stop the engine has time for ends here: the store's log is written into its file
// (a user's copy of veltora.db alone then holds everything), then the process ends at
// once, without waiting for running requests or a running refresh. The first stop does it;
// a second one waits for the end.
[[noreturn]] void stop(const config::LiveConfig& live) {
  static std::mutex once;
  once.lock();
  try {
    if (!db::close_for_exit(live.get()->db_path, STOP_PATIENCE))
      logger().warning("Arrêt : le journal de la base n'a pas pu être reporté en entier dans le fichier");
  } catch (...) {
  }
  ::_exit(0);
}

void wait_for_interrupt(const config::LiveConfig& live) {
  std::thread([&live] {
    const sigset_t interrupt = interrupt_only();
    int sig = 0;
    while (::sigwait(&interrupt, &sig) != 0) {
    }
    stop(live);
  }).detach();
}

// The desktop shell's stop order: its end of our standard input closes.
void watch_stdin(const config::LiveConfig& live) {
  std::thread([&live] {
    try {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    } catch (...) {
    }
    stop(live);
  }).detach();
}

// The store's log written into its file once nothing was written for IDLE_FOLD, so that a
// kill of an engine at rest (the window's own past its grace, a power cut) leaves
// veltora.db whole by itself. Only the log's size and time are looked at each second.
constexpr std::chrono::seconds IDLE_LOOK{1};

void fold_log_when_idle(const config::LiveConfig& live) {
  std::thread([&live] {
    struct Seen {
      off_t size = 0;
      long long mtime = 0;
      bool operator==(const Seen&) const = default;
    };
    std::optional<Seen> last, folded;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(IDLE_LOOK);
      try {
        const fs::path store = live.get()->db_path;
        struct stat st {};
        if (::stat((store.string() + "-wal").c_str(), &st) != 0 || st.st_size == 0) {
          last.reset();
          continue;
        }
        const Seen now{st.st_size, static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
        if (now != last) {
          last = now;
          since = std::chrono::steady_clock::now();
          continue;
        }
        if (folded == now || std::chrono::steady_clock::now() - since < IDLE_FOLD) continue;
        if (db::fold_log(store)) folded = now;
      } catch (const std::exception& e) {
        // A store this engine cannot write (a read-only disk): tried again after its next change.
        folded = last;
        logger().info("Report du journal de la base remis : {}", e.what());
      } catch (...) {
        folded = last;
      }
    }
  }).detach();
}

// One engine per data folder: the first one holds a lock on this file for its whole life
// and writes its address in it; a second one reads that address and stops.
class FolderClaim {
 public:
  FolderClaim() : path_(config::home() / ENGINE_LOCK) {
    disk::create_private_folders(config::home());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;  // a folder that cannot hold it: nothing to guard with
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    std::string address;
    try {
      address = disk::read_file(path_);
    } catch (const std::exception&) {
    }
    ::close(fd_);
    fd_ = -1;
    while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
    if (address.starts_with("http://127.0.0.1:"))
      throw OperationError(fmt::format("Veltora est déjà ouverte sur {} pour le dossier de données {}", address,
                                       config::home().string()));
    throw OperationError(
        fmt::format("Veltora est déjà ouverte (en démarrage) pour le dossier de données {}", config::home().string()));
  }
  ~FolderClaim() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

  // Written in place, under the lock, in one write over the last engine's address: a longer
  // one left is covered with line ends, which readers drop (cutting the file to nothing
  // first cost half a millisecond of the start on ext4, and left a moment with no address).
  void announce(const std::string& url) {
    if (fd_ < 0) return;
    std::string line = url + "\n";
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    const auto left = static_cast<std::size_t>(st.st_size);
    if (left > MAX_PADDING) {
      if (::ftruncate(fd_, 0) != 0) return;
    } else if (left > line.size()) {
      line.append(left - line.size(), '\n');
    }
    [[maybe_unused]] const ssize_t n = ::pwrite(fd_, line.data(), line.size(), 0);
  }

 private:
  static constexpr std::size_t MAX_PADDING = 256;  // past that, not an address of ours
  fs::path path_;
  int fd_ = -1;
};

Server bind_server(config::LiveConfig& live, int port) {
  try {
    return Server(live, port);
  } catch (const std::system_error& e) {
    if (e.code().value() != EADDRINUSE) throw;
    throw OperationError(fmt::format(
        "le port {} est déjà pris par un autre programme : choisis-en un autre avec --port (--port 0 : un port libre)",
        port));
  }
}

struct Running {
  FolderClaim claim;
  config::LiveConfig live;
  Server server;
  std::unique_ptr<refresh::AutoRefresh> auto_refresh;

  Running(config::Config config, int port) : live(std::move(config)), server(bind_server(live, port)) {
    // A CV import that a stop cut short is finished or undone before anyone reads the CVs.
    onboarding::settle_cvs(*live.get());
    claim.announce(server.url());
  }

  double auto_refresh_hours() const { return live.get()->auto_refresh_hours; }

  // The background threads start once the address is said: the window waits for that line
  // only, and their start would stand before it.
  void start_background(bool watch_stdin_end) {
    wait_for_interrupt(live);
    if (watch_stdin_end) watch_stdin(live);
    fold_log_when_idle(live);
    auto_refresh = refresh::start_auto_refresh(live);
  }
};

}  // namespace

int serve_command(int port, bool watch_stdin_end, std::ostream& out) {
  install_signals();
  read_desktop_flag();
  Running running(config::load_config(), port);
  out << "VELTORA_READY " << running.server.url() << "\n" << std::flush;
  running.start_background(watch_stdin_end);
  running.server.serve_forever();
  return 0;
}

int ui_command(int port, bool no_open, std::ostream& out) {
  install_signals();
  read_desktop_flag();
  Running running(config::load_config(), port);
  if (const double hours = running.auto_refresh_hours(); hours > 0)
    out << fmt::format("Rafraîchissement automatique toutes les {} h\n", hours);
  const std::string url = running.server.url();
  out << "Interface sur " << url << " (Ctrl+C pour arrêter)\n" << std::flush;
  running.start_background(false);
  if (!no_open) {
    try {
      process::open_browser(url);
    } catch (const std::exception& e) {
      logger().warning("Navigateur non ouvert : {}", e.what());
    }
  }
  running.server.serve_forever();
  return 0;
}

}  // namespace veltora::web

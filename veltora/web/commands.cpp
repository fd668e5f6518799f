#include "veltora/web/commands.hpp"

#include "veltora/config.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/process.hpp"
#include "veltora/refresh.hpp"
#include "veltora/web/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <system_error>
#include <thread>

namespace veltora::web {

namespace {

// Running threads may hold the store or a half-written answer: the process ends without
// running any destructor under them.
extern "C" void end_on_interrupt(int) { ::_exit(0); }

sigset_t interrupt_only() {
  sigset_t interrupt;
  ::sigemptyset(&interrupt);
  ::sigaddset(&interrupt, SIGINT);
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
  const sigset_t interrupt = interrupt_only();
  ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

void wait_for_interrupt() {
  std::thread([] {
    const sigset_t interrupt = interrupt_only();
    int sig = 0;
    while (::sigwait(&interrupt, &sig) != 0) {
    }
    ::_exit(0);
  }).detach();
}

// The desktop shell's stop order: its end of our standard input closes.
void watch_stdin() {
  std::thread([] {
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
    ::_exit(0);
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
    claim.announce(server.url());
  }

  double auto_refresh_hours() const { return live.get()->auto_refresh_hours; }

  // The background threads start once the address is said: the window waits for that line
  // only, and their start would stand before it.
  void start_background(bool watch_stdin_end) {
    wait_for_interrupt();
    if (watch_stdin_end) watch_stdin();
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

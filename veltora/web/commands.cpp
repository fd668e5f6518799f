#include "veltora/web/commands.hpp"

#include "veltora/config.hpp"
#include "veltora/process.hpp"
#include "veltora/refresh.hpp"
#include "veltora/web/server.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <thread>

namespace veltora::web {

namespace {

// Running threads may hold the store or a half-written answer: the process ends without
// running any destructor under them.
extern "C" void end_on_interrupt(int) { ::_exit(0); }

void install_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = end_on_interrupt;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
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

struct Running {
  config::LiveConfig live;
  Server server;
  std::unique_ptr<refresh::AutoRefresh> auto_refresh;

  Running(config::Config config, int port) : live(std::move(config)), server(live, port) {
    auto_refresh = refresh::start_auto_refresh(live);
  }
};

}  // namespace

int serve_command(int port, bool watch_stdin_end, std::ostream& out) {
  install_signals();
  read_desktop_flag();
  Running running(config::load_config(), port);
  if (watch_stdin_end) watch_stdin();
  out << "VELTORA_READY " << running.server.url() << "\n" << std::flush;
  running.server.serve_forever();
  return 0;
}

int ui_command(int port, bool no_open, std::ostream& out) {
  install_signals();
  read_desktop_flag();
  Running running(config::load_config(), port);
  if (running.auto_refresh)
    out << fmt::format("Rafraîchissement automatique toutes les {} h\n", running.auto_refresh->hours());
  const std::string url = running.server.url();
  out << "Interface sur " << url << " (Ctrl+C pour arrêter)\n" << std::flush;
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

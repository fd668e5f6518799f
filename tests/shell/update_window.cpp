// The real window, setup and update service with a test's settings: the key
// is the test's throw-away one (UPDATE_TEST_PUBKEY) and the application
// folder is the test's (UPDATE_TEST_APP_DIR). Pauses wait for the test: each
// prints "pause <milliseconds>" and waits for a line on standard input.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform_gtk.hpp"
#include "shell.hpp"
#include "updater.hpp"

namespace shell = veltora::shell;

namespace {

std::mutex out_lock;

void say(const std::string& line) {
  std::lock_guard lock(out_lock);
  shell::write_all(STDOUT_FILENO, line + "\n");
}

class SteppedRuntime : public shell::Runtime {
 public:
  void spawn(std::function<void()> task) override {
    std::thread([task = std::move(task)] {
      task();
      say("tâche terminée");
    }).detach();
  }
  std::future<void> spawn_blocking(std::function<void()> job) override { return inner_.spawn_blocking(std::move(job)); }
  void sleep(std::chrono::milliseconds duration) override {
    say("pause " + std::to_string(duration.count()));
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) std::this_thread::sleep_for(std::chrono::hours(1));
  }

 private:
  shell::ThreadRuntime inner_;
};

}  // namespace

int main() {
  shell::BuildResult built = shell::build_gtk_app(shell::MAIN_WINDOW);
  if (!built.app) return 101;
  shell::App& app = shell::app_of(*built.app);
  shell::UpdateSettings settings = shell::application_update_settings(app);
  settings.pubkey = std::getenv("UPDATE_TEST_PUBKEY");
  settings.install_dir = std::getenv("UPDATE_TEST_APP_DIR");
  settings.installed = shell::is_installed_copy(*settings.install_dir);
  app.state().manage<shell::UpdateService>(std::make_shared<shell::LinuxUpdateService>(settings));
  shell::use_runtime(*built.app, std::make_unique<SteppedRuntime>());
  static shell::GtkApp* keep = built.app.release();
  int code = shell::run_gtk_app(*keep, shell::setup_shell, shell::on_run_event);
  std::fflush(nullptr);
  _exit(code);
}

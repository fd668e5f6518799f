// The shell without a display, for the process tests: the real setup step,
// exit handler, process service, engine watcher and update service. The window prints what it
// is asked to do on standard output; SIGTERM or SIGINT is the application's
// exit.
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "app_config.hpp"
#include "process_posix.hpp"
#include "shell.hpp"
#include "updater.hpp"

namespace shell = veltora::shell;

namespace {

class PrintingWindow : public shell::Window {
 public:
  void navigate(const std::string& url) override { print("navigate " + url + "\n"); }
  void eval(const std::string& script) override { print("eval " + script + "\n"); }

 private:
  void print(const std::string& line) {
    std::lock_guard lock(mutex_);
    shell::write_all(STDOUT_FILENO, line);
  }
  std::mutex mutex_;
};

class HeadlessApp : public shell::App {
 public:
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    return label == shell::MAIN_WINDOW.label ? window_ : nullptr;
  }
  std::optional<std::string> env(std::string_view name) const override { return shell::process_env(name); }
  std::optional<std::filesystem::path> app_data_dir() const override {
    return shell::xdg_app_data_dir(shell::process_env, shell::IDENTIFIER);
  }
  shell::ProcessService& process() override { return process_; }
  shell::Runtime& runtime() override { return runtime_; }
  shell::StderrSink stderr_sink() override {
    return [](std::string_view text) { shell::write_all(STDERR_FILENO, text); };
  }

 private:
  std::shared_ptr<PrintingWindow> window_ = std::make_shared<PrintingWindow>();
  shell::PosixProcessService process_{shell::executable_dir()};
  shell::ThreadRuntime runtime_;
};

}  // namespace

int main() {
  // Blocked before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Kept to the very end, as in the real program: the update task uses it.
  static HeadlessApp app;
  app.state().manage<shell::UpdateService>(std::make_shared<shell::LinuxUpdateService>());
  int code = shell::run_setup(app, shell::setup_shell);
  if (code != 0) _exit(code);
  shell::write_all(STDOUT_FILENO, "setup done\n");
  int received = 0;
  sigwait(&stop, &received);
  shell::on_run_event(app, shell::RunEvent::Exit);
  shell::write_all(STDOUT_FILENO, "exited\n");
  _exit(0);
}

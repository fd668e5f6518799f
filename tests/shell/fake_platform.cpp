/*
 * Plays the platform in memory for the shell's tests: a test sets the script and the failures on
 * public members first, runs the shell, then reads back what it asked for. A failure chosen that
 * way comes out as an exception from the call concerned. The window's lists and the error text sit
 * behind mutexes, while the runtime's and the update service's records are plain members without a
 * lock. FakeApp ties the pieces together and passes start and exit to the shell's real entry
 * points.
 */
#include "fake_platform.hpp"

#include <algorithm>
#include <future>

#include "shell.hpp"

namespace veltora::shell::testing {

void FakeWindow::navigate(const std::string& url) {
  std::lock_guard lock(mutex_);
  if (fail_navigate) throw ShellError("navigation refusée");
  navigations_.push_back(url);
}

void FakeWindow::eval(const std::string& script) {
  std::lock_guard lock(mutex_);
  if (fail_eval) throw ShellError("script refusé");
  scripts_.push_back(script);
}

std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

void FakeChild::kill() {
  // Counted before the throw, so a kill that fails is still seen in the log.
  ++log_->kills;
  if (fail_) throw ShellError("no such process");
}

Command FakeProcessService::sidecar(std::string_view program) { return program_beside(program_dir, program); }

Spawned FakeProcessService::spawn(const Command& command) {
  if (spawn_error) throw ShellError(*spawn_error);
  spawned.push_back(command);
  auto channel = std::make_shared<EventChannel>();
  for (const auto& event : script) channel->send(event);
  channel->close();
  return {channel, std::make_unique<FakeChild>(kill_log, kill_fails)};
}

std::future<void> FakeRuntime::spawn_blocking(std::function<void()> job) {
  // The count starts at 0, so a test must set blocking_left before any job can run. This error
  // leaves the call itself, whereas one thrown by the job travels in the future.
  if (blocking_left == 0) throw ShellError("aucun fil d'exécution disponible");
  --blocking_left;
  std::promise<void> done;
  try {
    job();
    done.set_value();
  } catch (...) {
    done.set_exception(std::current_exception());
  }
  return done.get_future();
}

void FakeRuntime::sleep(std::chrono::milliseconds duration) {
  pauses.push_back(duration);
  if (on_sleep) on_sleep();
}

namespace {

class FakeUpdater : public Updater {
 public:
  explicit FakeUpdater(FakeUpdateService& service) : service_(service) {}
  std::optional<Update> check() override {
    auto& steps = service_.steps;
    std::size_t index = service_.checks++;
    if (steps.empty()) return std::nullopt;
    // With two steps, checks 0, 1, 2 play steps 0, 1, 1. The empty case has returned above, so
    // size() - 1 cannot wrap.
    const auto& step = steps[std::min(index, steps.size() - 1)];
    if (step.error) throw UpdateError(*step.error);
    return step.update;
  }
  void download_and_install(const Update& update, const ChunkFn&, const FinishedFn&) override {
    if (service_.install_error) throw UpdateError(*service_.install_error);
    service_.installed.push_back(update.version);
  }

 private:
  FakeUpdateService& service_;
};

}  // namespace

std::unique_ptr<Updater> FakeUpdateService::updater(const App&) {
  if (updater_error) throw UpdateError(*updater_error);
  return std::make_unique<FakeUpdater>(*this);
}

void FakeRuntime::run_all() {
  // Taken out first, so a task that spawns another adds it for the next run_all, not to the list
  // being walked.
  auto pending = std::move(tasks);
  tasks.clear();
  for (auto& task : pending) task();
}

FakeApp::FakeApp(bool fake_updates) : main_window(std::make_shared<FakeWindow>()) {
  windows["main"] = main_window;
  if (fake_updates) state().manage<UpdateService>(updates);
}

std::shared_ptr<Window> FakeApp::window(std::string_view label) {
  auto it = windows.find(std::string(label));
  if (it == windows.end()) return nullptr;
  return it->second;
}

std::optional<std::string> FakeApp::env(std::string_view name) const {
  auto it = vars.find(std::string(name));
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

StderrSink FakeApp::stderr_sink() {
  // Captures the shared log, not the app, so the sink stays usable after the app is gone.
  return [log = err_](std::string_view text) {
    std::lock_guard lock(log->mutex);
    log->text += text;
  };
}

int FakeApp::start() { return run_setup(*this, setup_shell); }

void FakeApp::exit() { on_run_event(*this, RunEvent::Exit); }

std::string FakeApp::stderr_text() const {
  std::lock_guard lock(err_->mutex);
  return err_->text;
}

}  // namespace veltora::shell::testing

// A headless platform for the shell's tests: a recorded window, scripted
// child events, recorded tasks and pauses.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform.hpp"

namespace veltora::shell::testing {

class FakeWindow : public Window {
 public:
  void navigate(const std::string& url) override;
  void eval(const std::string& script) override;
  std::vector<std::string> navigations() const;
  std::vector<std::string> scripts() const;

  bool fail_navigate = false;
  bool fail_eval = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
};

struct KillLog {
  std::atomic<int> kills{0};
};

class FakeChild : public ChildHandle {
 public:
  FakeChild(std::shared_ptr<KillLog> log, bool fail) : log_(std::move(log)), fail_(fail) {}
  int pid() const override { return 4242; }
  void kill() override;

 private:
  std::shared_ptr<KillLog> log_;
  bool fail_;
};

class FakeProcessService : public ProcessService {
 public:
  Command sidecar(std::string_view program) override;
  Spawned spawn(const Command& command) override;

  std::optional<std::filesystem::path> program_dir = std::filesystem::path("/opt/veltora/bin");
  std::optional<std::string> spawn_error;
  bool kill_fails = false;
  // Delivered on the child's channel at spawn, then the channel is closed.
  std::vector<ChildEvent> script;
  std::vector<Command> spawned;
  std::shared_ptr<KillLog> kill_log = std::make_shared<KillLog>();
};

// Tasks are kept until run_all; blocking jobs run at once, and sleeps only
// record their length. Once `blocking_left` jobs have run, no thread is left
// for another one.
class FakeRuntime : public Runtime {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  std::future<void> spawn_blocking(std::function<void()> job) override;
  void sleep(std::chrono::milliseconds duration) override;
  void run_all();

  std::vector<std::function<void()>> tasks;
  std::vector<std::chrono::milliseconds> pauses;
  std::size_t blocking_left = 0;
  std::function<void()> on_sleep;  // runs during each sleep
};

// An update service that plays a script: what each check gives, in order
// (the last step again once the script is played).
class FakeUpdateService : public UpdateService {
 public:
  struct Step {
    std::optional<std::string> error;  // the check fails with it
    std::optional<Update> update;      // else offers this, else nothing
  };
  std::unique_ptr<Updater> updater(const App& app) override;

  std::optional<std::string> updater_error;
  std::optional<std::string> install_error;
  std::vector<Step> steps;
  std::size_t checks = 0;
  std::vector<std::string> installed;
};

struct StderrLog {
  std::mutex mutex;
  std::string text;
};

class FakeApp : public App {
 public:
  // Without the fake update service, for tests that register their own.
  explicit FakeApp(bool fake_updates = true);
  std::shared_ptr<Window> window(std::string_view label) override;
  std::optional<std::string> env(std::string_view name) const override;
  std::optional<std::filesystem::path> app_data_dir() const override { return data_dir; }
  ProcessService& process() override { return process_override ? *process_override : processes; }
  Runtime& runtime() override { return runtime_override ? *runtime_override : tasks; }
  StderrSink stderr_sink() override;

  // The setup step as the run loop calls it; the exit code it stops with.
  int start();
  void exit();
  std::string stderr_text() const;

  std::map<std::string, std::string> vars;
  std::optional<std::filesystem::path> data_dir;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::shared_ptr<FakeWindow> main_window;
  // Registered at construction: by default nothing new is ever offered.
  std::shared_ptr<FakeUpdateService> updates = std::make_shared<FakeUpdateService>();
  FakeProcessService processes;
  FakeRuntime tasks;
  ProcessService* process_override = nullptr;
  Runtime* runtime_override = nullptr;

 private:
  std::shared_ptr<StderrLog> err_ = std::make_shared<StderrLog>();
};

}  // namespace veltora::shell::testing

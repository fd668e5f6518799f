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

class FakeRuntime : public Runtime {
 public:
  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void pause(std::chrono::milliseconds duration) override { pauses.push_back(duration); }
  void run_all();

  std::vector<std::function<void()>> tasks;
  std::vector<std::chrono::milliseconds> pauses;
};

struct StderrLog {
  std::mutex mutex;
  std::string text;
};

class FakeApp : public App {
 public:
  FakeApp();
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
  FakeProcessService processes;
  FakeRuntime tasks;
  ProcessService* process_override = nullptr;
  Runtime* runtime_override = nullptr;

 private:
  std::shared_ptr<StderrLog> err_ = std::make_shared<StderrLog>();
};

}  // namespace veltora::shell::testing

// The few services of the desktop platform the shell uses: a run loop with a
// setup step and a final exit event, the window, child processes, detached
// tasks and application-wide state. Implemented over GTK + WebKitGTK for the
// real program and by a headless fake in the tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace veltora::shell {

// A failure of a platform call or of the setup step.
struct ShellError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A start-up failure that stops the program at once with its message.
struct FatalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ChildEvent {
  enum class Kind { Stdout, Stderr, Error, Terminated };
  Kind kind;
  std::string data;  // one line's bytes without its line end, or an error text
  std::optional<int> code;    // Terminated: exit code
  std::optional<int> signal;  // Terminated: terminating signal

  static ChildEvent stdout_line(std::string bytes) { return {Kind::Stdout, std::move(bytes), {}, {}}; }
  static ChildEvent stderr_line(std::string bytes) { return {Kind::Stderr, std::move(bytes), {}, {}}; }
  static ChildEvent error(std::string text) { return {Kind::Error, std::move(text), {}, {}}; }
  static ChildEvent terminated(std::optional<int> code, std::optional<int> signal) {
    return {Kind::Terminated, {}, code, signal};
  }
};

// The events of one child, in the order they were produced. Any thread may
// send; one consumer receives.
class EventChannel {
 public:
  void send(ChildEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }

  // No more events will come; the receiver drains what is queued.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Blocks for the next event; empty once the channel is closed and drained.
  std::optional<ChildEvent> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    ChildEvent event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ChildEvent> queue_;
  bool closed_ = false;
};

class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual int pid() const = 0;
  // SIGKILL; a child that already ended is left alone. Throws ShellError.
  virtual void kill() = 0;
  // The stop order first: the child's input closes and it has `grace` to end by itself
  // (the engine writes its store's log into the store then); killed past that.
  virtual void stop(std::chrono::milliseconds grace) {
    (void)grace;
    kill();
  }
};

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set on top of the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Spawned {
  std::shared_ptr<EventChannel> events;
  std::unique_ptr<ChildHandle> child;
};

// A command for `program` in `dir` (the folder of the shell's executable).
Command program_beside(const std::optional<std::filesystem::path>& dir, std::string_view program);

class ProcessService {
 public:
  virtual ~ProcessService() = default;
  // A command for a program placed beside the shell's executable.
  virtual Command sidecar(std::string_view program) = 0;
  // Starts the command with three pipes as its standard streams.
  virtual Spawned spawn(const Command& command) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  // Both may be called from any thread; they throw ShellError.
  virtual void navigate(const std::string& url) = 0;
  virtual void eval(const std::string& script) = 0;
};

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Starts a detached task.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs a job on the pool for blocking work; the future ends with the job.
  // Throws ShellError when no thread can be started for it.
  virtual std::future<void> spawn_blocking(std::function<void()> job) = 0;
  // The blocking sleep a pause runs on that pool.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// A failure of the update service, with its French text.
struct UpdateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The running copy is not one the update service replaces (not installed): no check is
// ever made from it.
struct UpdatesNotApplicable : UpdateError {
  using UpdateError::UpdateError;
};

// A newer version the update server offers.
struct Update {
  std::string version;  // as the manifest gives it, without a leading "v"
  std::string notes;
  std::string pub_date;
  std::string url;        // of the archive
  std::string signature;  // the minisign signature of the archive
};

// Download progress: bytes of this chunk, and the whole size when known.
using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using FinishedFn = std::function<void()>;

class App;

// One round of the update service. Every call throws UpdateError on failure.
class Updater {
 public:
  virtual ~Updater() = default;
  // The update the server offers above the running version, or none.
  virtual std::optional<Update> check() = 0;
  // Downloads the archive, verifies its signature and replaces the installed
  // application folder in place; the running program goes on unchanged.
  virtual void download_and_install(const Update& update, const ChunkFn& on_chunk, const FinishedFn& on_finished) = 0;
};

// The self-update service, registered as application state.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // An updater with the settings of the application configuration; UpdatesNotApplicable
  // when the running copy is not an installed one.
  virtual std::unique_ptr<Updater> updater(const App& app) = 0;
};

// Application-wide state, one value per type.
class StateRegistry {
 public:
  // Registers the value; when one of this type exists it stays and false is returned.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

enum class RunEvent { Ready, ExitRequested, Exit };

// Writes text to the shell's standard error; safe to keep beyond the App.
using StderrSink = std::function<void(std::string_view)>;

class App {
 public:
  virtual ~App() = default;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // The raw value of a variable of the shell's environment.
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  // The per-user application data folder, when it can be determined.
  virtual std::optional<std::filesystem::path> app_data_dir() const = 0;
  virtual ProcessService& process() = 0;
  virtual Runtime& runtime() = 0;
  virtual StderrSink stderr_sink() = 0;
  StateRegistry& state() { return state_; }

 private:
  StateRegistry state_;
};

using SetupFn = std::function<void(App&)>;
using EventFn = std::function<void(App&, RunEvent)>;

// Runs the setup step and reports its failure; returns the exit code the
// program stops with, or 0 when the setup succeeded.
int run_setup(App& app, const SetupFn& setup);

// Detached tasks and blocking jobs, each on a thread of its own.
class ThreadRuntime : public Runtime {
 public:
  void spawn(std::function<void()> task) override;
  std::future<void> spawn_blocking(std::function<void()> job) override;
  void sleep(std::chrono::milliseconds duration) override;
};

// Writes all of text to a file descriptor in as few calls as it takes.
void write_all(int fd, std::string_view text);

// A variable of this process's environment.
std::optional<std::string> process_env(std::string_view name);

using GetEnv = std::function<std::optional<std::string>(std::string_view)>;

// The user's home folder: HOME, else the password database.
std::optional<std::filesystem::path> home_dir(const GetEnv& getenv);

// The XDG rule for the per-user folder named by the identifier.
std::optional<std::filesystem::path> xdg_app_data_dir(const GetEnv& getenv, std::string_view identifier);

}  // namespace veltora::shell

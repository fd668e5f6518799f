#include "process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

extern char** environ;

namespace veltora::shell {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec from the start: no other program the shell starts (the
  // webview's helpers among them) may hold these ends open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ShellError("pipe : " + errno_text(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

// What the kill and the reaping share: the pid is only signalled while the
// child is known not to have been reaped, so it can never be a reused one.
struct ChildState {
  std::mutex mutex;
  pid_t pid = -1;
  bool reaped = false;
};

class PosixChild : public ChildHandle {
 public:
  PosixChild(std::shared_ptr<ChildState> state, Fd stdin_write)
      : state_(std::move(state)), stdin_(std::move(stdin_write)) {}
  int pid() const override { return state_->pid; }
  void kill() override {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return;
    if (::kill(state_->pid, SIGKILL) != 0) throw ShellError("kill : " + errno_text(errno));
  }

 private:
  std::shared_ptr<ChildState> state_;
  Fd stdin_;  // kept open, never written: its end is the engine's stop order
};

class LineSplitter {
 public:
  explicit LineSplitter(bool is_stdout) : stdout_(is_stdout) {}
  void feed(const char* data, size_t size, EventChannel& out) {
    buffer_.append(data, size);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1)
      emit(buffer_.substr(start, nl - start), out);
    buffer_.erase(0, start);
  }
  void finish(EventChannel& out) {
    if (!buffer_.empty()) emit(std::move(buffer_), out);
    buffer_.clear();
  }

 private:
  void emit(std::string line, EventChannel& out) {
    out.send(stdout_ ? ChildEvent::stdout_line(std::move(line)) : ChildEvent::stderr_line(std::move(line)));
  }
  bool stdout_;
  std::string buffer_;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  return -1;
#endif
}

// Reads both output pipes, observes the child's end and reports it after the
// last lines. Runs on its own thread.
void pump(std::shared_ptr<ChildState> state, Fd out_fd, Fd err_fd, Fd pidfd, std::shared_ptr<EventChannel> events) {
  using clock = std::chrono::steady_clock;
  LineSplitter out_lines(true), err_lines(false);
  bool exited = false;
  std::optional<int> code, signal;
  clock::time_point deadline{};

  auto check_exit = [&] {
    siginfo_t info{};
    // Look without reaping, then reap under the lock the kill takes.
    if (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return;
      if (errno == ECHILD) {  // reaped elsewhere: nothing more to learn
        std::lock_guard lock(state->mutex);
        state->reaped = true;
        exited = true;
        deadline = clock::now() + PosixProcessService::PIPE_GRACE;
      }
      return;
    }
    if (info.si_pid == 0) return;
    std::lock_guard lock(state->mutex);
    int status = 0;
    if (::waitpid(state->pid, &status, 0) == state->pid) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    }
    state->reaped = true;
    exited = true;
    deadline = clock::now() + PosixProcessService::PIPE_GRACE;
  };

  char buffer[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0 || !exited) {
    pollfd fds[3];
    nfds_t count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_fd.get() >= 0) {
      out_index = static_cast<int>(count);
      fds[count++] = {out_fd.get(), POLLIN, 0};
    }
    if (err_fd.get() >= 0) {
      err_index = static_cast<int>(count);
      fds[count++] = {err_fd.get(), POLLIN, 0};
    }
    if (!exited && pidfd.get() >= 0) {
      pid_index = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(left);
    } else if (pidfd.get() < 0) {
      timeout = 100;  // no pidfd: look at the child now and then
    }
    int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      events->send(ChildEvent::error("poll : " + errno_text(errno)));
      break;
    }
    auto drain = [&](int index, Fd& fd, LineSplitter& lines) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        lines.feed(buffer, static_cast<size_t>(n), *events);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) events->send(ChildEvent::error("read : " + errno_text(errno)));
        lines.finish(*events);
        fd.reset();
      }
    };
    drain(out_index, out_fd, out_lines);
    drain(err_index, err_fd, err_lines);
    if (!exited && (pid_index < 0 || fds[pid_index].revents != 0)) check_exit();
  }
  out_lines.finish(*events);
  err_lines.finish(*events);
  out_fd.reset();
  err_fd.reset();
  events->send(ChildEvent::terminated(code, signal));
  events->close();
}

std::vector<std::string> child_environment(const Command& command) {
  std::set<std::string> overridden;
  for (const auto& [name, value] : command.env) overridden.insert(name);
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq != std::string_view::npos && overridden.count(std::string(item.substr(0, eq)))) continue;
    env.emplace_back(item);
  }
  for (const auto& [name, value] : command.env) env.push_back(name + "=" + value);
  return env;
}

}  // namespace

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

PosixProcessService::PosixProcessService(std::optional<fs::path> program_dir) : program_dir_(std::move(program_dir)) {}

Command PosixProcessService::sidecar(std::string_view program) { return program_beside(program_dir_, program); }

Spawned PosixProcessService::spawn(const Command& command) {
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();

  std::vector<std::string> args;
  args.push_back(command.program.native());
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ShellError(errno_text(rc));

  in.read.reset();
  out.write.reset();
  err.write.reset();

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  auto events = std::make_shared<EventChannel>();
  Fd pidfd(open_pidfd(pid));
  auto run = [state, out_fd = std::move(out.read), err_fd = std::move(err.read), pidfd = std::move(pidfd),
              events]() mutable {
    try {
      pump(state, std::move(out_fd), std::move(err_fd), std::move(pidfd), events);
    } catch (const std::exception& e) {
      events->send(ChildEvent::error(e.what()));
      events->send(ChildEvent::terminated(std::nullopt, std::nullopt));
      events->close();
    } catch (...) {
      events->send(ChildEvent::terminated(std::nullopt, std::nullopt));
      events->close();
    }
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw ShellError(e.what());
  }

  return {events, std::make_unique<PosixChild>(state, std::move(in.write))};
}

}  // namespace veltora::shell


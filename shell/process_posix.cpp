/*
 * Starts a child program with its three standard streams on pipes and turns what it does into a
 * stream of events. The spawn call builds the pipes, environment and signal state, then hands the
 * read ends to a detached thread running the pump, which splits output into lines, reaps the child
 * and sends the termination event last. The caller gets that event channel and a handle that can
 * kill or stop the child. Handle and thread share one ChildState, whose mutex orders signalling
 * against reaping.
 */
#include "process_posix.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>

#include "text.hpp"

extern char** environ;

namespace veltora::shell {
namespace fs = std::filesystem;
namespace {

// Sole owner of a descriptor, closed on destruction; -1 means none. Declaring the moves removes
// copying, so no descriptor is closed twice.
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
  std::condition_variable ended;  // told once reaped
  pid_t pid = -1;
  bool reaped = false;
};

class PosixChild : public ChildHandle {
 public:
  PosixChild(std::shared_ptr<ChildState> state, Fd stdin_write)
      : state_(std::move(state)), stdin_(std::move(stdin_write)) {}
  // Read without the lock: the pid is stored before the pump thread starts and does not change
  // afterwards.
  int pid() const override { return state_->pid; }
  // Holds the lock across the signal, so the pump cannot reap the child between the test and the
  // kill. Once the child is reaped this does nothing.
  void kill() override {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return;
    if (::kill(state_->pid, SIGKILL) != 0) throw ShellError("kill : " + errno_text(errno));
  }
  // Closes the child's stdin, then waits up to grace for the pump to report the reaping; the wait
  // releases the mutex so that the pump can take it. The inner scope must end before kill(), which
  // locks the same non-recursive mutex.
  void stop(std::chrono::milliseconds grace) override {
    {
      std::unique_lock lock(state_->mutex);
      stdin_.reset();
      if (state_->ended.wait_for(lock, grace, [&] { return state_->reaped; })) return;
    }
    kill();
  }

 private:
  std::shared_ptr<ChildState> state_;
  Fd stdin_;  // kept open, never written: its end is the engine's stop order
};

// Gives a descriptor that polls readable when the child ends, or -1 where there is none; the pump
// then looks at the child on a timer instead.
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
  LineSplitter out_lines, err_lines;
  const LineSplitter::Emit out_emit = [&](std::string line) { events->send(ChildEvent::stdout_line(std::move(line))); };
  const LineSplitter::Emit err_emit = [&](std::string line) { events->send(ChildEvent::stderr_line(std::move(line))); };
  bool exited = false;
  std::optional<int> code, signal;
  clock::time_point deadline{};

  auto check_exit = [&] {
    // Must start zeroed: with WNOHANG, waitid also succeeds when the child is still running, and
    // si_pid left at 0 is what tells that case apart.
    siginfo_t info{};
    // Look without reaping, then reap under the lock the kill takes.
    if (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return;
      if (errno == ECHILD) {  // reaped elsewhere: nothing more to learn
        std::lock_guard lock(state->mutex);
        state->reaped = true;
        state->ended.notify_all();
        exited = true;
        deadline = clock::now() + PosixProcessService::PIPE_GRACE;
      }
      return;
    }
    if (info.si_pid == 0) return;
    std::lock_guard lock(state->mutex);
    int status = 0;
    // Does not block: WNOWAIT left the ended child waitable, so its status is ready to collect.
    if (::waitpid(state->pid, &status, 0) == state->pid) {
      if (WIFEXITED(status)) code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) signal = WTERMSIG(status);
    }
    state->reaped = true;
    state->ended.notify_all();
    exited = true;
    // A descendant of the child may still hold the pipes open, so their end might not come. From
    // here the loop waits for it no longer than PIPE_GRACE.
    deadline = clock::now() + PosixProcessService::PIPE_GRACE;
  };

  char buffer[65536];
  // Goes on until both pipes have ended and the child's end is known; these can happen in either
  // order.
  while (out_fd.get() >= 0 || err_fd.get() >= 0 || !exited) {
    pollfd fds[3];
    nfds_t count = 0;
    // An index of -1 marks a descriptor left out of this round's poll.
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
    // One read per pipe and round, so a chatty stream cannot starve the other. Any revents bit
    // leads to a read, since a hang-up may arrive without POLLIN; buffered data is still read
    // first, and a result of 0 then closes the pipe.
    auto drain = [&](int index, Fd& fd, LineSplitter& lines, const LineSplitter::Emit& emit) {
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        lines.feed(std::string_view(buffer, static_cast<size_t>(n)), emit);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (n < 0) events->send(ChildEvent::error("read : " + errno_text(errno)));
        lines.finish(emit);
        fd.reset();
      }
    };
    drain(out_index, out_fd, out_lines, out_emit);
    drain(err_index, err_fd, err_lines, err_emit);
    // Without a pidfd, every round checks the child, whether output or the 100 ms timeout woke it.
    if (!exited && (pid_index < 0 || fds[pid_index].revents != 0)) check_exit();
  }
  // Matters when the loop broke off with a pipe still open: an unterminated last line is sent
  // here. For a pipe that reached its end the splitter is already empty and nothing is sent twice.
  out_lines.finish(out_emit);
  err_lines.finish(err_emit);
  out_fd.reset();
  err_fd.reset();
  events->send(ChildEvent::terminated(code, signal));
  events->close();
}

// Inherited variables that the command also sets are dropped before its own are appended, so an
// inherited value cannot shadow the command's.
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

// Lines may span calls: "ab\ncd" emits "ab" and keeps "cd", and a following "e\n" emits "cde". An
// empty line is emitted as an empty string.
void LineSplitter::feed(std::string_view data, const Emit& emit) {
  while (!data.empty()) {
    size_t nl = data.find('\n');
    append(data.substr(0, nl));
    if (nl == std::string_view::npos) return;
    emit(take());
    data.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const Emit& emit) {
  if (!line_.empty() || cut_) emit(take());
}

// Keeps at most MAX_LINE bytes of a line. After the cut, the rest of that line is discarded until
// take() resets the state.
void LineSplitter::append(std::string_view part) {
  if (cut_ || part.empty()) return;
  size_t room = MAX_LINE - line_.size();
  if (part.size() <= room) {
    line_.append(part);
    return;
  }
  line_.append(part.substr(0, room));
  cut_ = true;
  // Step back over a sequence the cut left unfinished.
  size_t lead = line_.size();
  size_t back = 0;
  while (lead > 0 && back < 4 && (static_cast<unsigned char>(line_[lead - 1]) & 0xC0) == 0x80) --lead, ++back;
  if (lead == 0) return;
  auto b = static_cast<unsigned char>(line_[lead - 1]);
  // The lead byte gives the length of the UTF-8 sequence. If the kept text ends in E2 82, need is
  // 3 but only 2 bytes are there, so both go; E2 82 AC is complete and stays.
  size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (need > 1 && line_.size() - (lead - 1) < need) line_.resize(lead - 1);
}

// Hands over the line and resets for the next one. A cut line gets a three-byte ellipsis on top,
// so it can exceed MAX_LINE slightly.
std::string LineSplitter::take() {
  std::string out = std::move(line_);
  line_.clear();
  if (cut_) out += "\xE2\x80\xA6";
  cut_ = false;
  return out;
}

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
  // These pointers lead into the strings of args, which must stay unchanged until posix_spawn has
  // returned; the same holds for envp and env.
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
  // Whatever else is open here (descriptors the web engine opened without
  // close-on-exec among them) stays out of the engine.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive an exec. Both are reset so that the child does not
  // inherit the shell's choices.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw ShellError(errno_text(rc));

  // The child has its own copies now. Keeping the write ends here would prevent the output pipes
  // from ever reporting their end.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  auto events = std::make_shared<EventChannel>();
  Fd pidfd(open_pidfd(pid));
  auto run = [state, out_fd = std::move(out.read), err_fd = std::move(err.read), pidfd = std::move(pidfd),
              events]() mutable {
    // An exception leaving the thread would terminate the whole program. Listeners still get a
    // termination event, without code or signal, and a closed channel.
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
  // If no thread can be started, nobody would read the output or reap the child, so it is killed
  // and reaped here before the error is thrown.
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw ShellError("aucun fil d'exécution disponible : " + errno_text(e.code().value()));
  }

  // The handle takes the only write end of the child's stdin kept here, so dropping the handle
  // also closes that stream.
  return {events, std::make_unique<PosixChild>(state, std::move(in.write))};
}

}  // namespace veltora::shell


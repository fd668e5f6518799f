/*
 * Runs child programs and collects what they print. run() sets up three pipes, spawns the child
 * with its edited environment, then a single poll loop feeds its input and drains both outputs
 * until they end or the deadline passes; after that the child is reaped and its status decoded.
 * open_browser() only picks a program and passes it on to be started detached.
 */
#include "veltora/process.hpp"

#include "base/spawn.hpp"
#include "veltora/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace veltora::process {

using spawn::child_signals;
using spawn::resolve_program;

namespace {

[[noreturn]] void sys_fail(const char* what, int err = errno) { throw std::system_error(err, std::generic_category(), what); }

// Both ends are closed when run() is left, by a throw too. Close-on-exec keeps the pipe ends
// themselves out of the child, which gets only the copies that dup2 puts on 0, 1 and 2.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fd, O_CLOEXEC) != 0) sys_fail("pipe");
  }
  ~Pipe() {
    for (int& f : fd) close_end(f);
  }
  // Leaves -1 behind, so a second call does nothing and the poll loop sees that the end is gone.
  static void close_end(int& f) {
    if (f >= 0) ::close(f);
    f = -1;
  }
};

// Every changed name is first left out of the inherited list, then added again if it has a value,
// so no name appears twice. With A=1, B=1, C=1 and the changes {A: none, B: "2"}, the child gets
// C=1, B=2.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!changes.count(name)) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null marks the end of the list for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives 3; a child ended by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  const std::string program = resolve_program(argv[0]);
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = child_environment(options.env);
  auto c_args = c_strings(args);
  auto c_envs = c_strings(envs);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_signals(attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_args.data(), c_envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno, hence the explicit `rc`.
  if (rc != 0) sys_fail(argv[0].c_str(), rc);
  // While the parent held a write end of the outputs, their reads would never reach end of file
  // and the loop below would not finish.
  Pipe::close_end(in.fd[0]);
  Pipe::close_end(out.fd[1]);
  Pipe::close_end(err.fd[1]);

  Result result;
  std::size_t written = 0;
  // With a blocking pipe, a large write could stall here while the child is itself stalled on a
  // full output pipe, and neither would move again.
  if (options.input.empty()) Pipe::close_end(in.fd[1]);
  else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
  // A child that stops reading must not end us with SIGPIPE: blocked on this thread only,
  // and a pending one is taken back after a failed write.
  sigset_t pipe_set, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out.fd[0] >= 0) fds[idx_out = n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[idx_err = n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[idx_in = n++] = {in.fd[1], POLLOUT, 0};
    int wait_ms = -1;
    if (deadline) {
      // Worked out again each round, so interrupted or short waits do not extend the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Hang-up also leads to a read, since data may remain in the pipe; the stream is closed only
    // at end of file or on a real error. One read a round keeps both streams moving.
    auto drain = [&](int idx, int& fd, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      char buf[8192];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) Pipe::close_end(fd);
    };
    drain(idx_out, out.fd[0], result.out);
    drain(idx_err, err.fd[0], result.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if (w < 0 && errno == EPIPE) {
        const timespec zero{0, 0};
        ::sigtimedwait(&pipe_set, nullptr, &zero);
      }
      // On EAGAIN or EINTR `written` has not moved, and the same bytes are offered again next
      // round.
      if (w < 0 && errno != EAGAIN && errno != EINTR) Pipe::close_end(in.fd[1]);
      if (written >= options.input.size()) Pipe::close_end(in.fd[1]);
    }
  }
  // Input may be left over if the outputs ended first. Closing it before the wait gives a child
  // that still reads its end of file.
  Pipe::close_end(in.fd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  result.exit_code = decode_status(status);
  return result;
}

void spawn_detached(const std::vector<std::string>& argv) { spawn::spawn_detached(argv); }

void open_browser(const std::string& url) {
  // It chooses a program: the real environment only, never the data folder's .env.
  std::string program = config::real_env("VELTORA_BROWSER").value_or("");
  if (program.empty()) {
#if defined(__APPLE__)
    program = "open";
#else
    program = "xdg-open";
#endif
  }
  spawn_detached({program, url});
}

}  // namespace veltora::process

/*
 * Starts programs with posix_spawn from a path settled beforehand. spawn_detached() gets that path
 * from resolve_program(), points the child's three standard streams at /dev/null, lets
 * child_signals() fill the attributes and leaves the wait to a detached thread. A failed lookup or
 * start surfaces as std::system_error with the errno value.
 */
#include "base/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace veltora::spawn {

namespace {

[[noreturn]] void sys_fail(const char* what, int err) { throw std::system_error(err, std::generic_category(), what); }

}  // namespace

std::string resolve_program(const std::string& name) {
  if (name.empty()) sys_fail("programme sans nom", ENOENT);
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  // The real environment: a program is never chosen by the data folder's settings.
  if (const char* v = std::getenv("PATH")) {
    path = v;
  } else {
    // Called without a buffer, confstr() returns the size it needs, the NUL included.
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!path.empty()) {
      ::confstr(_CS_PATH, path.data(), path.size());
      path.pop_back();  // the terminating NUL
    }
  }
  // Becomes EACCES once a regular file of that name is found that may not be executed; the search
  // still goes on to later folders.
  int err = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  sys_fail(name.c_str(), err);
}

void child_signals(posix_spawnattr_t& attr, short flags) {
  sigset_t none, reset;
  sigemptyset(&none);
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  sigaddset(&reset, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &reset);
  // The mask and the default set take effect only with these two flags, and this call replaces
  // flags set earlier, so the caller's have to come in through `flags`.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("empty argument vector");
  const std::string program = resolve_program(argv[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  child_signals(attr, POSIX_SPAWN_SETSID);
  // posix_spawn() wants non-const pointers, so they point into this copy, which must outlive the
  // call.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn() returns the error number instead of setting errno.
  if (rc != 0) sys_fail(argv[0].c_str(), rc);
  // Reap it in the background so that it never stays a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace veltora::spawn

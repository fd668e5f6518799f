// Starting, watching and cleaning up real processes in the shell's tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.hpp"

extern char** environ;

namespace veltora::shell::testing {

using namespace std::chrono_literals;

// Orphans of the programs under test come back to this process, so their
// end can be observed and none is left behind.
inline void become_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

struct ProcessStart {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;  // nullopt: removed
  std::string stdout_path, stderr_path;
  int stdin_fd = -1;  // else /dev/null
};

inline pid_t start_process(const ProcessStart& start) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string item(*e);
    std::string name = item.substr(0, item.find('='));
    if (!start.env.count(name)) env.push_back(item);
  }
  for (const auto& [name, value] : start.env)
    if (value) env.push_back(name + "=" + *value);
  std::vector<std::string> args{start.program};
  args.insert(args.end(), start.args.begin(), start.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (start.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, start.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!start.stdout_path.empty())
    posix_spawn_file_actions_addopen(&actions, 1, start.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!start.stderr_path.empty())
    posix_spawn_file_actions_addopen(&actions, 2, start.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, start.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn " + start.program + ": " + std::to_string(rc));
  return pid;
}

// Waits for a child of this process to end; its wait status, or nothing on
// time-out.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Whether a process is gone (ended and reaped, or a zombie we reap now).
inline bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Kills what is still there and reaps every ended child.
inline void clean_up(const std::set<pid_t>& pids) {
  for (pid_t pid : pids)
    if (pid > 0 && kill(pid, 0) == 0) kill(pid, SIGKILL);
  for (pid_t pid : pids)
    if (pid > 0) wait_gone(pid, 2000ms);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Waits until a predicate on a file's text holds.
template <typename Pred>
bool wait_for_file(const std::filesystem::path& path, Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(path) && pred(read_file(path))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The values "key=value" of a fake engine's record, in order.
inline std::vector<std::string> record_all(const std::string& record, const std::string& key) {
  std::vector<std::string> out;
  std::stringstream in(record);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
  return out;
}

inline std::string record_value(const std::string& record, const std::string& key) {
  auto all = record_all(record, key);
  return all.empty() ? std::string() : all.front();
}

// The pid a fake engine wrote in its record, once it is there; 0 after the time-out.
inline pid_t recorded_engine_pid(const std::filesystem::path& record, std::chrono::milliseconds timeout) {
  if (!wait_for_file(record, [](const std::string& r) { return !r.empty(); }, timeout)) return 0;
  return std::stoi(record_value(read_file(record), "pid"));
}

}  // namespace veltora::shell::testing

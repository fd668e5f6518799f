#pragma once
// Child programs, always started from an argument vector (never through a shell).
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltora::process {

struct Options {
  // Variables set (a value) or removed (none) on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  std::string input;  // written to the child's standard input, which is then closed
  std::optional<std::chrono::milliseconds> timeout;  // the child is killed past it
};

struct Result {
  int exit_code = -1;  // 128 + signal number when a signal ended the child
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv[0]` and waits for its end. A name without "/" is looked up in the absolute
// folders of PATH only: an empty or relative entry is never searched.
// Throws std::system_error when the program cannot be started.
Result run(const std::vector<std::string>& argv, const Options& options = {});

// Starts a program (found as run() finds it) without waiting for it and without keeping any
// of its streams.
void spawn_detached(const std::vector<std::string>& argv);

// Opens an address in the user's browser: the program VELTORA_BROWSER names in the real
// environment (never from .env) when set, else the system's opener, detached with its
// streams on /dev/null. The address is its only argument. Throws std::system_error when the
// program cannot be started.
void open_browser(const std::string& url);

}  // namespace veltora::process

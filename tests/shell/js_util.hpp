// The page's script language without a page, for the shell's tests: scripts
// run by JavaScriptCore in a helper program.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veltora::shell::testing {

class Js {
 public:
  // Evaluates the script (after every earlier one) and gives its value as
  // text; throws on a script error.
  std::string eval(const std::string& code) {
    prelude_ += code;
    prelude_ += "\n;";
    return run(prelude_);
  }

  // The code points of the string an expression evaluates to (NUL included).
  std::vector<uint32_t> string_code_points(const std::string& expression) {
    std::string joined = run(prelude_ + "Array.from(" + expression + ", c => c.codePointAt(0)).join(',')");
    std::vector<uint32_t> out;
    std::stringstream in(joined);
    for (std::string item; std::getline(in, item, ',');) out.push_back(static_cast<uint32_t>(std::stoul(item)));
    return out;
  }

 private:
  static std::string run(const std::string& code) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char program[] = JS_EVAL;
    char* argv[] = {program, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, JS_EVAL, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " JS_EVAL);
    std::thread writer([fd = in[1], &code] {
      size_t done = 0;
      while (done < code.size()) {
        ssize_t n = write(fd, code.data() + done, code.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    });
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(result.empty() ? "js_eval failed" : result);
    return result;
  }

  std::string prelude_;
};

}  // namespace veltora::shell::testing

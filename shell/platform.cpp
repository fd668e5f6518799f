/*
 * Implements the platform helpers that need no window: detached threads, descriptor writes,
 * environment and folder lookups, and the setup step's exit codes. Folder lookups read variables
 * through the GetEnv they are given, falling back from XDG_DATA_HOME to the home folder and from
 * HOME to the password database.
 */
#include "platform.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "text.hpp"

namespace veltora::shell {
namespace fs = std::filesystem;

void ThreadRuntime::spawn(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    // An exception that left the thread's function would end the whole process through
    // std::terminate, so it is reported here instead.
    try {
      task();
    } catch (const std::exception& e) {
      write_all(STDERR_FILENO, std::string("veltora : tâche interrompue : ") + e.what() + "\n");
    } catch (...) {
      write_all(STDERR_FILENO, "veltora : tâche interrompue\n");
    }
  }).detach();
}

std::future<void> ThreadRuntime::spawn_blocking(std::function<void()> job) {
  // The packaged task carries the job's exception into the future, which must be taken before the
  // task moves into the thread.
  std::packaged_task<void()> packaged(std::move(job));
  std::future<void> done = packaged.get_future();
  try {
    std::thread(std::move(packaged)).detach();
  } catch (const std::system_error& e) {
    throw ShellError("aucun fil d'exécution disponible : " + errno_text(e.code().value()));
  }
  return done;
}

void ThreadRuntime::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may accept only part of the text; the loop goes on with the rest. Errors other than
    // an interruption drop it silently.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int run_setup(App& app, const SetupFn& setup) {
  StderrSink err = app.stderr_sink();
  try {
    setup(app);
    // FatalError must be caught before its base std::exception, or it would return 1 instead of
    // 101.
    return 0;
  } catch (const FatalError& e) {
    err(std::string(e.what()) + "\n");
    return 101;
  } catch (const std::exception& e) {
    err("veltora : échec du démarrage : " + std::string(e.what()) + "\n");
    return 1;
  } catch (...) {
    err("veltora : échec du démarrage\n");
    return 1;
  }
}

std::optional<fs::path> home_dir(const GetEnv& getenv) {
  if (auto home = getenv("HOME"); home && !home->empty()) return fs::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // A missing user entry also returns 0, with found left null, so both are tested. pw_dir points
  // into buffer and is copied into the path before that goes away.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> xdg_app_data_dir(const GetEnv& getenv, std::string_view identifier) {
  // A relative base is invalid by the XDG rules and is ignored.
  if (auto base = getenv("XDG_DATA_HOME"); base && !base->empty() && fs::path(*base).is_absolute())
    return fs::path(*base) / identifier;
  auto home = home_dir(getenv);
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / identifier;
}

Command program_beside(const std::optional<fs::path>& dir, std::string_view program) {
  if (!dir) throw ShellError("dossier du programme introuvable");
  Command command;
  command.program = *dir / program;
  return command;
}

}  // namespace veltora::shell

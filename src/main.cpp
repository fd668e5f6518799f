// veltora: the desktop shell. One window on the embedded loading page, the
// engine started beside it, watched, and killed on exit.
#include <unistd.h>

#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app_config.hpp"
#include "platform_gtk.hpp"
#include "shell.hpp"
#include "text.hpp"
#include "updater.hpp"

namespace veltora::shell {

int shell_main() {
  BuildResult built = build_gtk_app(MAIN_WINDOW);
  if (built.running_on) {
    std::fprintf(stderr, "veltora : l'app est déjà ouverte sur le dossier de données %s\n",
                 decode_lossy(built.running_on->native()).c_str());
    return 0;
  }
  if (!built.app) {
    std::fprintf(stderr, "impossible de démarrer l'app : %s\n", built.error.c_str());
    return 101;
  }
  // After the child-process service the application was built with.
  app_of(*built.app).state().manage<UpdateService>(std::make_shared<LinuxUpdateService>());
  // Kept to the very end: detached tasks may still look at it while the
  // process ends.
  static GtkApp* app = built.app.release();
  return run_gtk_app(*app, setup_shell, on_run_event);
}

// After the exit path, the process ends without the libraries' clean-ups:
// a detached task (an update download) may still be running under them.
[[noreturn]] void end_process(int code) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace veltora::shell

int main() { veltora::shell::end_process(veltora::shell::shell_main()); }

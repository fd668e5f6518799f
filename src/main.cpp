// veltora: the desktop shell. One window on the embedded loading page, the
// engine started beside it, watched, and killed on exit.
#include <cstdio>

#include "app_config.hpp"
#include "platform_gtk.hpp"
#include "shell.hpp"

namespace veltora::shell {

int shell_main() {
  // The update service will be registered here, after the process service.
  BuildResult built = build_gtk_app(MAIN_WINDOW);
  if (!built.app) {
    std::fprintf(stderr, "impossible de démarrer l'app : %s\n", built.error.c_str());
    return 101;
  }
  return run_gtk_app(*built.app, setup_shell, on_run_event);
}

}  // namespace veltora::shell

int main() { return veltora::shell::shell_main(); }

// veltora: the desktop shell. One window on the embedded loading page, the
// engine started beside it, watched, and stopped on exit (killed when it does not end in time).
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string_view>
#if defined(VELTORA_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "app_config.hpp"
#include "platform_gtk.hpp"
#include "shell.hpp"
#include "text.hpp"
#include "updater.hpp"

namespace veltora::shell {

// The window takes no argument; these two only print, for a user at a terminal.
constexpr std::string_view USAGE = "Utilisation : veltora [--help | --version]\n";

// A code to end with before anything starts, or none to open the window.
std::optional<int> answer_arguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::printf(
        "%.*s"
        "Ouvre la fenêtre de %.*s sur le dossier de données (VELTORA_HOME, sinon le dossier de l'app)\n"
        "et démarre son moteur à côté.\n\n"
        "  -h, --help   affiche cette aide et quitte\n"
        "  --version    affiche la version et quitte\n\n"
        "Les commandes du moteur (list, fetch, gmail-auth…) : veltora-server --help\n",
        static_cast<int>(USAGE.size()), USAGE.data(), static_cast<int>(PRODUCT_NAME.size()), PRODUCT_NAME.data());
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::printf("veltora %.*s\n", static_cast<int>(VERSION.size()), VERSION.data());
    return 0;
  }
  std::fprintf(stderr, "%.*sveltora : argument inattendu : %s\n", static_cast<int>(USAGE.size()), USAGE.data(),
               decode_lossy(argv[1]).c_str());
  return 2;
}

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
#if defined(VELTORA_ASAN)
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace veltora::shell

int main(int argc, char** argv) {
  if (auto code = veltora::shell::answer_arguments(argc, argv)) veltora::shell::end_process(*code);
  veltora::shell::end_process(veltora::shell::shell_main());
}

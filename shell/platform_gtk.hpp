// The real platform: GTK 3 + WebKitGTK 4.1 on Linux.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_config.hpp"
#include "platform.hpp"

namespace veltora::shell {

class GtkApp;
struct GtkAppDeleter {
  void operator()(GtkApp* app) const;
};

struct BuildResult {
  std::unique_ptr<GtkApp, GtkAppDeleter> app;
  std::string error;
  // Another launch already runs on this data folder (its window was asked to come
  // forward): no application was built, and the program ends with 0.
  std::optional<std::filesystem::path> running_on;
};

// Builds the application and its window "main" on the loading page. One application runs
// per data folder: a GtkApplication named by instance_id where a session bus exists, and
// an advisory lock on the data folder in every case.
BuildResult build_gtk_app(const WindowConfig& config);

// The application as the shell's logic sees it (plug-in state, window...).
App& app_of(GtkApp& app);

// Replaces the runtime that detached tasks and pauses run on.
void use_runtime(GtkApp& app, std::unique_ptr<Runtime> runtime);

// Runs the setup step and then the run loop; gives the exit code.
int run_gtk_app(GtkApp& app, const SetupFn& setup, const EventFn& on_event);

}  // namespace veltora::shell

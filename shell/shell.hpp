// The shell's own logic over the platform layer: setup, exit and the engine
// watcher.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace veltora::shell {

inline constexpr std::string_view READY_PREFIX = "VELTORA_READY ";
inline constexpr std::string_view ECHO_PREFIX = "[moteur] ";
inline constexpr std::string_view FAILED_WITH_LINE = "Le moteur de l'app s'est arrêté au démarrage : ";
inline constexpr std::string_view FAILED_WITHOUT_LINE = "Le moteur de l'app s'est arrêté au démarrage.";
// Code points of the engine's last error line that the page is given.
inline constexpr std::size_t MAX_ERROR_TEXT = 2000;

// At exit the engine's input closes and it has this long to write its store whole and end
// (its own waits stay within it); killed past that.
inline constexpr std::chrono::milliseconds ENGINE_STOP_GRACE{4000};

// The running engine; written once by the setup step, emptied at exit.
struct EngineChild {
  explicit EngineChild(std::unique_ptr<ChildHandle> child) : handle(std::move(child)) {}
  std::mutex lock;
  std::unique_ptr<ChildHandle> handle;
};

// A variable of the shell's environment, when set and valid UTF-8.
std::optional<std::string> env_text(const App& app, std::string_view name);

// The data folder: VELTORA_HOME (a leading "~" expanded), else the per-user one.
std::filesystem::path data_folder(const App& app);

// The data folder this launch would start its engine on, created and resolved (links
// and ".." gone): what makes two launches the same one. None in the outside-engine road,
// or when the folder cannot be had (the setup step then says why).
std::optional<std::filesystem::path> instance_folder(const App& app);

// The application identifier of a launch on that resolved data folder: IDENTIFIER for
// the per-user folder, else IDENTIFIER, ".d" and 16 hexadecimal digits of the SHA-256 of
// its path, so that each data folder has its own running window.
std::string instance_id(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& per_user);

// The engine's command line and environment, beside the shell's executable.
Command engine_command(App& app, const std::filesystem::path& home);

void setup_shell(App& app);
void on_run_event(App& app, RunEvent event);

std::string failure_script(std::string_view message);
void watch_engine(EventChannel& events, Window& window, const StderrSink& err);

}  // namespace veltora::shell

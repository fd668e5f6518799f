// The update task: a check at start and every 6 hours; after an install, a
// notice in the page, then no more checks until the next launch.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform.hpp"

namespace veltora::shell {

inline constexpr std::chrono::seconds UPDATE_INTERVAL{21600};
inline constexpr int NOTICE_ATTEMPTS = 20;
inline constexpr std::chrono::seconds NOTICE_INTERVAL{30};
// Before those, a notice every second for the first minute: an install that beats the
// interface is told within moments of the interface's arrival, not a whole interval later.
inline constexpr int NOTICE_QUICK_ATTEMPTS = 60;
inline constexpr std::chrono::seconds NOTICE_QUICK_INTERVAL{1};
inline constexpr std::string_view UPDATE_PREFIX = "[mise à jour] ";

struct InstallOutcome {
  enum class Kind { Error, NoUpdate, Installed, NotApplicable };
  Kind kind;
  std::string text;  // Error, NotApplicable: the service's text; Installed: the version

  static InstallOutcome error(std::string text) { return {Kind::Error, std::move(text)}; }
  static InstallOutcome not_applicable(std::string text) { return {Kind::NotApplicable, std::move(text)}; }
  static InstallOutcome none() { return {Kind::NoUpdate, {}}; }
  static InstallOutcome installed(std::string version) { return {Kind::Installed, std::move(version)}; }
};

// One check, and the download and install of what it found.
InstallOutcome install_update(App& app);

// The whole task; returns after the notice period, when a pause cannot run, or at once
// (after one line) when updates do not apply to this copy.
void update_loop(App& app);

// Waits on the runtime's blocking pool; false when no thread could be had.
bool pause(Runtime& runtime, std::chrono::milliseconds duration);

// The pause after each notice, in order.
std::vector<std::chrono::milliseconds> notice_pauses();

std::string notice_message(std::string_view version);
std::string notice_script(std::string_view version);

}  // namespace veltora::shell

#pragma once
// Set-up shared by the targets that run engine code.
#include "support.hpp"
#include "veltora/log.hpp"

namespace veltora::fuzz {

// Every log line is still formatted (outside text goes through the formatter) but goes
// nowhere, so a run is not slowed down by its own output.
inline void quiet_log() {
  log::set_level(log::Level::debug);
  log::set_sink([](std::string_view) {});
}

}  // namespace veltora::fuzz

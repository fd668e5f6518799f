#pragma once
// The fetch run: every enabled source in turn, each offer stored as it arrives, one
// fetch_runs row per source.
#include "veltora/config.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::fetch {

// One source's pass.
struct RunResult {
  std::string source;
  long long fetched = 0;
  long long inserted = 0;
  std::optional<std::string> error;  // why the pass ended early
};

// The sources in the order the run visits them.
inline constexpr std::array<std::string_view, 3> SOURCES{"france_travail", "adzuna", "gmail"};

// Runs the sources named in `only` (all when empty); one result per source visited.
std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only = {});

}  // namespace veltora::fetch

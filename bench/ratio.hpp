#pragma once
#include <string>
#include <utility>
#include <vector>

namespace veltora::bench {

// Pairs (measured, baseline) whose time ratio is printed after the run.
std::vector<std::pair<std::string, std::string>>& ratios();
inline bool add_ratio(std::string measured, std::string baseline) {
  ratios().emplace_back(std::move(measured), std::move(baseline));
  return true;
}

}  // namespace veltora::bench

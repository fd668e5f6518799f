#pragma once
#include <string>
#include <utility>
#include <vector>

namespace veltora::bench {

// A path measured beside its baseline, and the ratio it must stay within. The ratio is
// either the path's time over the baseline benchmark's time, or, when `counter` is set,
// that counter of the path's own (a measured time over an ideal the benchmark works out).
struct Goal {
  std::string path;
  std::string baseline;
  double goal = 0;
  std::string counter;
};

std::vector<Goal>& goals();
inline bool add_ratio(std::string measured, std::string baseline, double goal) {
  goals().push_back({std::move(measured), std::move(baseline), goal, {}});
  return true;
}
inline bool add_counter_ratio(std::string measured, std::string counter, std::string ideal, double goal) {
  goals().push_back({std::move(measured), std::move(ideal), goal, std::move(counter)});
  return true;
}

}  // namespace veltora::bench

// Runs the benchmarks, then prints the ratios between pairs that measure the same work two
// ways: from the medians when the runs were repeated (`make bench` repeats each five times,
// interleaved at random), else from the single run.
#include "bench/ratio.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <map>

namespace {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") medians_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration) single_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of each benchmark's repetitions, else its one run.
  std::map<std::string, double> times() const {
    std::map<std::string, double> t = single_;
    for (const auto& [name, median] : medians_) t[name] = median;
    return t;
  }

 private:
  std::map<std::string, double> single_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto t = reporter.times();
  bool header = false;
  for (const auto& [name, base] : veltora::bench::ratios()) {
    auto a = t.find(name), b = t.find(base);
    if (a == t.end() || b == t.end() || b->second <= 0) continue;
    if (!header) fmt::print("\nRatios (real time):\n"), header = true;
    fmt::print("  {} / {} = {:.2f}\n", name, base, a->second / b->second);
  }
  return 0;
}

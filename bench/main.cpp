// Runs the benchmarks, then prints each path's ratio to its baseline beside its goal: from
// the medians when the runs were repeated (`make bench` repeats each five times, interleaved
// at random), else from the single run. The rows are also appended, tab-separated, to the
// file VELTORA_BENCH_RATIOS names (bench/README.md), which `make bench` prints at the end
// with those of its other steps.
#include "bench/ratio.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <map>
#include <set>

namespace veltora::bench {

std::vector<Goal>& goals() {
  static std::vector<Goal> g;
  return g;
}

}  // namespace veltora::bench

namespace {

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  RecordingReporter() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.str();
      if (run.error_occurred) {
        failed_.insert(name);
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!median && run.run_type != Run::RT_Iteration) continue;
      auto& times = median ? medians_ : single_;
      times[name] = run.GetAdjustedRealTime();
      for (const auto& [counter, value] : run.counters) (median ? counter_medians_ : counters_)[name + "@" + counter] = value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median of each benchmark's repetitions, else its one run; counters as `name@counter`.
  std::map<std::string, double> times() const { return merged(single_, medians_); }
  std::map<std::string, double> counters() const { return merged(counters_, counter_medians_); }
  bool failed(const std::string& name) const { return failed_.count(name) > 0; }

 private:
  static std::map<std::string, double> merged(std::map<std::string, double> one, const std::map<std::string, double>& m) {
    for (const auto& [name, value] : m) one[name] = value;
    return one;
  }
  std::map<std::string, double> single_, medians_, counters_, counter_medians_;
  std::set<std::string> failed_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Every store and data folder of the run (close to a gigabyte) goes in one folder of the
  // system's temporary one, removed at the end; set before any thread starts.
  const std::string run = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltora-bench-XXXXXX").string();
    return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }();
  if (run.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("TMPDIR", run.c_str(), 1);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(run, ec);
  const auto t = reporter.times();
  const auto c = reporter.counters();
  std::string rows;
  for (const auto& g : veltora::bench::goals()) {
    std::optional<double> ratio;
    if (!g.counter.empty()) {
      if (auto it = c.find(g.path + "@" + g.counter); it != c.end()) ratio = it->second;
    } else if (auto a = t.find(g.path), b = t.find(g.baseline); a != t.end() && b != t.end() && b->second > 0) {
      ratio = a->second / b->second;
    }
    const bool failed = reporter.failed(g.path) || (g.counter.empty() && reporter.failed(g.baseline));
    if (!ratio && !failed) continue;  // filtered out
    const std::string verdict = failed ? "FAILED" : *ratio <= g.goal ? "ok" : "SHORT";
    rows += fmt::format("{}\t{}\t{:.2f}\t{}\t{}\n", g.path, ratio ? fmt::format("{:.2f}", *ratio) : "-", g.goal,
                        verdict, g.counter.empty() ? g.baseline : g.counter + " (" + g.baseline + ")");
  }
  if (rows.empty()) return 0;
  // Appended, so that every step of `make bench` adds its rows to the one table.
  if (const char* file = ::getenv("VELTORA_BENCH_RATIOS"); file && *file) {
    if (std::FILE* f = std::fopen(file, "a")) {
      std::fputs(rows.c_str(), f);
      std::fclose(f);
    }
  } else {
    // Alone: the same rows as one table (bench/table.sh prints `make bench`'s).
    std::vector<std::vector<std::string>> table = {{"path", "ratio", "goal", "verdict", "baseline"}};
    std::size_t width[5] = {};
    for (std::size_t at = 0, end; (end = rows.find('\n', at)) != std::string::npos; at = end + 1) {
      table.emplace_back();
      for (std::size_t cell = at, tab; cell <= end; cell = tab + 1) {
        tab = std::min(rows.find('\t', cell), end);
        table.back().push_back(rows.substr(cell, tab - cell));
      }
    }
    for (const auto& row : table)
      for (std::size_t i = 0; i < row.size() && i < 5; ++i) width[i] = std::max(width[i], row[i].size());
    fmt::print("\n");
    for (const auto& row : table)
      for (std::size_t i = 0; i < row.size() && i < 5; ++i)
        fmt::print("{:<{}}{}", row[i], width[i], i + 1 < row.size() ? "  " : "\n");
  }
  return 0;
}

// The bounded JSON reader against the library's own reader on a large answer.
#include "bench/ratio.hpp"
#include "veltora/json.hpp"

#include <benchmark/benchmark.h>

namespace veltora::bench {
namespace {

// Built once so that both readers get the same bytes. The 5 000 items mix accented text, integers,
// a fraction, arrays and nested objects, to touch the different paths of a parser.
const std::string& large_answer() {
  static const std::string text = [] {
    json::Json items = json::Json::array();
    for (int i = 0; i < 5000; ++i)
      items.push_back({{"id", i},
                       {"title", "Développeur Java H/F"},
                       {"reasons", {"Bon profil", "Lyon", "Télétravail partiel"}},
                       {"salary", {{"min", 38000.5}, {"max", 45000}}}});
    return json::dump(json::Json{{"results", items}});
  }();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  // The parsed tree is a temporary, so freeing it is timed as well, on both sides of the
  // comparison.
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(large_answer()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large_answer().size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonParseUnbounded(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::Json::parse(large_answer()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * large_answer().size()));
}
BENCHMARK(BM_JsonParseUnbounded)->Unit(benchmark::kMillisecond);
// The names must match the registered functions exactly, with the bounded reader first and its
// baseline second.
const bool kParseRatio = add_ratio("BM_JsonParse", "BM_JsonParseUnbounded", 1.5);

}  // namespace
}  // namespace veltora::bench

// Scoring and enrichment worker pools against a loopback stub that answers after a fixed
// delay (300 ms for a model's answer, 50 ms for a page): the measured time of a run beside the ideal offers × delay / workers. The scoring
// run commits each answer as it arrives, so on a slow disk its ratio shows the sync cost
// (TMPDIR=/dev/shm puts the store in memory).
#include "bench/ratio.hpp"
#include "support/http_stub.hpp"
#include "support/pdf.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/enrich.hpp"
#include "veltora/log.hpp"
#include "veltora/scoring.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace veltora::bench {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;

// Divides evenly by 4 and by 8 workers, so the ideal has no part-filled last round: 200 offers at
// 300 ms take 50 rounds, 15 s, with 4 workers and 7.5 s with 8.
constexpr int kPoolOffers = 200;
// The model's answer takes 300 ms; a page of a job board, 50 ms.
constexpr auto kScoringDelay = std::chrono::milliseconds(300);
constexpr auto kPageDelay = std::chrono::milliseconds(50);

// mkdtemp creates the folder and writes its unique name over the X's in place, so it needs the
// string's own writable buffer.
fs::path temp_home(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A data folder whose .env points the model service and the France Travail site at the stub.
struct Home {
  // The stub must already be listening, since its URL goes into the .env and into each offer's
  // link. Setting the home here also means a benchmark must load its configuration after building
  // this.
  explicit Home(const char* name, const HttpStub& stub, long long workers) : path(temp_home(name)) {
    config::set_home(path);
    write(path / ".env",
          "ANTHROPIC_BASE_URL=" + stub.url() + "\nANTHROPIC_API_KEY=bench\nVELTORA_FT_SITE_URL=" + stub.url() + "\n");
    write(path / "cv.pdf", testing::make_pdf({"Comptable confirmée, dix ans d'expérience"}));
    // max_per_run equals the number of offers so that a single run can take them all; a lower
    // limit would fail the benchmark's count check.
    write(path / "config.toml", fmt::format("[profile]\ncv_fr = \"{}\"\n\n[scoring]\nmodel = \"claude-haiku-5-5\"\n"
                                            "concurrency = {}\nmax_per_run = {}\n",
                                            (path / "cv.pdf").string(), workers, kPoolOffers));
    db::Db db = db::connect(path / "data" / "veltora.db");
    for (int i = 0; i < kPoolOffers; ++i)
      db.execute(
          "INSERT INTO offers (source, source_id, via, title, company, location, url, fetched_at) "
          "VALUES ('hellowork', ?, 'gmail:hellowork', ?, 'ACME', 'Lyon (69)', ?, datetime('now'))",
          {std::to_string(i), fmt::format("Comptable {}", i), stub.url(fmt::format("/page/{}", i))});
    db.commit();
  }
  ~Home() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The total is averaged over the iterations before it is compared. With 4 workers and 50 ms pages
// the ideal is 200 × 0.05 / 4 = 2.5 s, so a measured 2.6 s gives a ratio of 1.04.
void report(benchmark::State& state, double seconds_total, long long workers, std::chrono::milliseconds delay) {
  const double ideal = kPoolOffers * std::chrono::duration<double>(delay).count() / static_cast<double>(workers);
  const double measured = seconds_total / static_cast<double>(state.iterations());
  state.counters["ideal_s"] = ideal;
  state.counters["measured_s"] = measured;
  state.counters["ratio"] = measured / ideal;
}

void BM_ScoringPool(benchmark::State& state) {
  log::set_level(log::Level::warning);
  const long long workers = state.range(0);
  HttpStub stub;
  // The verdict is JSON dumped to a string, because it travels as the text of a message that is
  // itself JSON.
  const std::string answer = json::dump(Json{{"score", 70},
                                             {"verdict", "postuler"},
                                             {"language", "fr"},
                                             {"seniority", "confirme"},
                                             {"salary", "inconnu"},
                                             {"reasons", {"Profil aligné"}},
                                             {"concerns", Json::array()}});
  stub.on("POST", "/v1/messages", [answer](const StubRequest&) {
    return StubResponse::json(Json{{"type", "message"},
                                   {"content", Json::array({Json{{"type", "text"}, {"text", answer}}})},
                                   {"stop_reason", "end_turn"},
                                   {"usage", {{"input_tokens", 3000}, {"output_tokens", 150}}}})
        .after(kScoringDelay);
  });
  Home home("veltora-bench-scoring", stub, workers);
  double total = 0;
  for (auto _ : state) {
    // The reset is kept off the clock, and its block ends before the run so that this connection
    // is gone when scoring opens the store.
    state.PauseTiming();
    {
      db::Db db = db::connect(home.path / "data" / "veltora.db");
      db.execute(
          "UPDATE offers SET score = NULL, verdict = NULL, language = NULL, score_details = NULL, scored_at = NULL");
      // Token usage from an earlier run is cleared too, so each run starts from the same store.
      db.execute("DELETE FROM llm_usage");
      db.commit();
    }
    const config::Config cfg = config::load_config();
    state.ResumeTiming();
    // Timed separately from the library's clock, because report needs the total in seconds to work
    // out its counters.
    const auto start = std::chrono::steady_clock::now();
    const scoring::ScoreSummary s = scoring::run(cfg);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s.scored != kPoolOffers) state.SkipWithError("not every offer was scored");
  }
  report(state, total, workers, kScoringDelay);
}
// Workers spend their time waiting on the stub, so wall time is what counts; CPU time would hide
// the delay. One iteration is enough at 7.5 to 15 s each.
BENCHMARK(BM_ScoringPool)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// The fixed iteration count and the use of real time both become part of the benchmark's name, and
// "ratio" and "ideal_s" are the counters set by report; a change to either must be repeated here.
const bool kScoring4 = add_counter_ratio("BM_ScoringPool/4/iterations:1/real_time", "ratio", "ideal_s", 1.05);
const bool kScoring8 = add_counter_ratio("BM_ScoringPool/8/iterations:1/real_time", "ratio", "ideal_s", 1.05);

void BM_EnrichPool(benchmark::State& state) {
  log::set_level(log::Level::warning);
  // The pages are the stub's, on 127.0.0.1; set before any thread of this benchmark runs.
  ::setenv("VELTORA_ALLOW_LOCAL_FETCH", "1", 1);
  const auto workers = static_cast<std::size_t>(state.range(0));
  HttpStub stub;
  const std::string page =
      "<html><head><script type=\"application/ld+json\">{\"@type\": \"JobPosting\", \"description\": "
      "\"<p>Tenue de la comptabilité</p><ul><li>Saisie</li><li>Clôture</li></ul>\"}</script></head>"
      "<body><p>Offre</p></body></html>";
  stub.on("GET", "/page/*", StubResponse::text(page, 200, "text/html").after(kPageDelay));
  // The 4 only fills the scoring section of the configuration; the enrichment pool gets its size
  // as an argument to enrich::run.
  Home home("veltora-bench-enrich", stub, 4);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      db::Db db = db::connect(home.path / "data" / "veltora.db");
      // Both columns are cleared, since an offer that kept its description or its enrichment time
      // would no longer need a page, and later iterations would have less to do.
      db.execute("UPDATE offers SET enriched_at = NULL, description = NULL");
      db.commit();
    }
    const config::Config cfg = config::load_config();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const enrich::EnrichSummary s = enrich::run(cfg, std::nullopt, workers);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s.enriched != kPoolOffers) state.SkipWithError("not every offer was described");
  }
  report(state, total, static_cast<long long>(workers), kPageDelay);
}
// Runs are short here, about 2.5 s or 1.25 s at best, so three are averaged to even out the noise.
BENCHMARK(BM_EnrichPool)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
const bool kEnrich4 = add_counter_ratio("BM_EnrichPool/4/iterations:3/real_time", "ratio", "ideal_s", 1.05);
const bool kEnrich8 = add_counter_ratio("BM_EnrichPool/8/iterations:3/real_time", "ratio", "ideal_s", 1.05);

}  // namespace
}  // namespace veltora::bench

#pragma once
// One refresh brings the offer list up to date: fetch from every enabled source, enrich
// descriptions, score the new offers, read the replies. The interface's refresh button and
// the automatic refresh run it; the command `run` walks the same steps on its own.
#include "veltora/config.hpp"
#include "veltora/enrich.hpp"
#include "veltora/fetch.hpp"
#include "veltora/json.hpp"
#include "veltora/replies.hpp"
#include "veltora/scoring.hpp"

#include <array>
#include <functional>
#include <vector>

namespace veltora::refresh {

using Json = json::Json;

// The steps, in the order every chain of them walks them, each with its own failure rule:
// refresh() keeps a source's, the scoring's user failure and the replies' in its result and
// goes on; `run` stops at the first user failure.
enum class Step { fetch, enrich, score, replies };
inline constexpr std::array<Step, 4> STEPS{Step::fetch, Step::enrich, Step::score, Step::replies};

// The steps' work: fetch::run, enrich::run, scoring::run (batch or not), replies::run, and
// for the automatic refresh's batch collection scoring::has_open_batches and
// scoring::collect_open, by default; tests put their own in.
struct Steps {
  std::function<std::vector<fetch::RunResult>(const config::Config&)> fetch;
  std::function<enrich::EnrichSummary(const config::Config&)> enrich;
  std::function<scoring::ScoreSummary(const config::Config&, bool batch)> score;
  std::function<replies::RepliesSummary(const config::Config&)> replies;
  std::function<bool(const config::Config&)> has_open_batches;
  std::function<scoring::ScoreSummary(const config::Config&)> collect_open;
};
Steps default_steps();
// The steps refresh() and the automatic refresh use from now on (empty members: the real
// step). Set before any thread runs.
void set_steps(Steps steps);
Steps steps();

// {"inserted", "enriched", "scored", "prefiltered", "submitted", "replies_auto",
//  "replies_pending", "cost_usd", "errors", "problems"}. `errors` are text lines (the
// command line prints them); `problems` holds, for each line in the same order, what the
// interface reads instead of the text: {"step": "fetch", "score" or "replies", "source":
// the fetch source, "item": the offer, mail or batch the line names (none when the whole
// step failed), "offer": the offer id, "kind": kind_name(), "status": the HTTP status,
// "message": the failure's own text}, absent values null. The enrichment's failure, and any
// scoring failure other than an OperationError, fail the refresh.
Json refresh(const config::Config& config, bool batch = false);

}  // namespace veltora::refresh

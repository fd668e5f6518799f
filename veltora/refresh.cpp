/*
 * Runs the refresh steps in the order of STEPS and sums them up in one JSON result. The steps are
 * replaceable functions in a table shared under a mutex; refresh() works on its own copy of it.
 * Failures inside a step's result, and those caught around scoring and replies, are gathered by
 * Problems as text lines with structured twins, while an exception from fetching or enriching ends
 * the refresh. The table also holds two functions for open batches, which refresh() does not call.
 */
#include "veltora/refresh.hpp"

#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/llm.hpp"
#include "veltora/log.hpp"

#include <mutex>

namespace veltora::refresh {

namespace {

// The refresh is the local server's pipeline: its lines keep the server's name, the one the
// command line's log set-up knows for them.
constexpr log::Logger LOG("veltora.web.server");

// Guards the table returned by current_steps(); hold it for as long as that reference is used.
std::mutex steps_mutex;

Steps& current_steps() {
  static Steps s = default_steps();
  return s;
}

template <typename F>
void fill(F& slot, const F& fallback) {
  if (!slot) slot = fallback;
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The result's errors, and beside each line the same failure as the interface reads it.
struct Problems {
  // Filled together by add(), so errors[i] and problems[i] describe the same failure. Pushing to
  // one alone would break that pairing.
  std::vector<std::string> errors;
  Json problems = Json::array();

  void add(std::string line, std::string_view step, const std::optional<std::string>& source,
           const std::optional<std::string>& item, std::optional<long long> offer, const faults::Cause& cause,
           const std::string& message) {
    errors.push_back(std::move(line));
    Json p = Json::object();
    p["step"] = std::string(step);
    p["source"] = or_null(source);
    p["item"] = or_null(item);
    p["offer"] = offer ? Json(*offer) : Json();
    p["kind"] = std::string(kind_name(cause.kind));
    // A status of 0 means there is none and is sent as null.
    p["status"] = cause.status ? Json(cause.status) : Json();
    p["message"] = message;
    problems.push_back(std::move(p));
  }

  // A summary's item lines behind `prefix`. Lines without their failure (a summary not
  // made by its step) are told as they stand.
  void add_items(std::string_view prefix, std::string_view step, const std::vector<std::string>& lines,
                 const std::vector<faults::ItemFailure>& failures) {
    // Equal length is the only sign that failures[i] belongs to lines[i]. With 3 lines and 2
    // failures no pair can be relied on, so all three are told without details.
    const bool paired = failures.size() == lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string line = std::string(prefix) + lines[i];
      if (paired) {
        const faults::ItemFailure& f = failures[i];
        add(line, step, std::nullopt, f.item, f.offer, f.cause, f.error);
      } else {
        // With no details at hand, the unprefixed line serves as both item and message, and the
        // cause keeps its default values.
        add(line, step, std::nullopt, lines[i], std::nullopt, {}, lines[i]);
      }
    }
  }
};

}  // namespace

Steps default_steps() {
  Steps s;
  s.fetch = [](const config::Config& c) { return fetch::run(c); };
  s.enrich = [](const config::Config& c) { return enrich::run(c); };
  // The two optional arguments are fixed to none here, which leaves `batch` as the only choice for
  // the caller of the step.
  s.score = [](const config::Config& c, bool batch) { return scoring::run(c, std::nullopt, std::nullopt, batch); };
  s.replies = [](const config::Config& c) { return replies::run(c); };
  s.has_open_batches = [](const config::Config& c) { return scoring::has_open_batches(c); };
  s.collect_open = [](const config::Config& c) { return scoring::collect_open(c); };
  return s;
}

// Empty slots receive the real step, so every entry of the table can be called. A test may replace
// a single step, and passing Steps{} restores all the defaults.
void set_steps(Steps next) {
  const Steps real = default_steps();
  fill(next.fetch, real.fetch);
  fill(next.enrich, real.enrich);
  fill(next.score, real.score);
  fill(next.replies, real.replies);
  fill(next.has_open_batches, real.has_open_batches);
  fill(next.collect_open, real.collect_open);
  // Taken only for the swap; the defaults are built and filled in beforehand.
  std::lock_guard lock(steps_mutex);
  current_steps() = std::move(next);
}

// Returns a copy, so the lock is not held while steps run, and a set_steps() during a refresh
// takes effect from the next one.
Steps steps() {
  std::lock_guard lock(steps_mutex);
  return current_steps();
}

Json refresh(const config::Config& config, bool batch) {
  const Steps s = steps();
  Problems told;
  long long inserted = 0, enriched = 0;
  scoring::ScoreSummary score;
  replies::RepliesSummary answers;
  for (const Step step : STEPS) {
    switch (step) {
      case Step::fetch:
        // Each source's failure is in its run; only the store's fails the refresh.
        for (const auto& run : s.fetch(config)) {
          // Added even when the run has an error, so offers inserted before a source failed are
          // still counted.
          inserted += run.inserted;
          if (run.error)
            told.add(run.source + " : " + *run.error, "fetch", run.source, std::nullopt, std::nullopt, run.cause,
                     run.message.empty() ? *run.error : run.message);
        }
        break;
      case Step::enrich:
        // Not caught: the refresh fails.
        enriched = s.enrich(config).enriched;
        break;
      case Step::score:
        // Only OperationError is turned into a problem line; any other exception from scoring ends
        // the refresh. The replies step below is more tolerant and catches every std::exception.
        try {
          score = s.score(config, batch);
        } catch (const OperationError& e) {
          score = scoring::ScoreSummary{};
          told.add(e.what(), "score", std::nullopt, std::nullopt, std::nullopt, faults::cause(e), e.what());
        }
        break;
      case Step::replies:
        try {
          answers = s.replies(config);
        } catch (const std::exception& e) {
          LOG.failure("Échec de la lecture des réponses", e);
          // An empty summary keeps the counts at zero and adds no item lines below, so the failure
          // is told once.
          answers = replies::RepliesSummary{};
          told.add(std::string("réponses : ") + e.what(), "replies", std::nullopt, std::nullopt, std::nullopt,
                   faults::cause(e), e.what());
        }
        break;
    }
  }

  // Item lines come after the loop, so failures of whole steps stand first in the result, then
  // unscored offers, then unsorted mails.
  told.add_items("non classée ", "score", score.errors, score.failures);
  told.add_items("mail non classé ", "replies", answers.errors, answers.failures);

  Json result = Json::object();
  result["inserted"] = inserted;
  result["enriched"] = enriched;
  result["scored"] = score.scored;
  result["prefiltered"] = score.prefiltered;
  result["submitted"] = score.submitted;
  result["replies_auto"] = answers.automatic;
  result["replies_pending"] = answers.pending;
  // Added before rounding, so that two very small costs are not each rounded away.
  result["cost_usd"] = llm::rounded_cost(score.cost_usd + answers.cost_usd, 3);
  result["errors"] = told.errors;
  result["problems"] = std::move(told.problems);
  return result;
}

}  // namespace veltora::refresh

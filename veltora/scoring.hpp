#pragma once
// Offer scoring against the CV and the preferences: the pre-filter that discards offers
// clearly outside the wished contract kinds or regions without any model call, one
// judgement by the model, and scoring runs (a worker pool of direct requests, or one message
// batch at half price whose results a later run collects).
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/faults.hpp"
#include "veltora/json.hpp"
#include "veltora/llm.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::scoring {

using Json = json::Json;

// The one message that stops a step on the model's authentication error.
inline constexpr std::string_view AUTH_MESSAGE = "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)";
inline constexpr std::string_view CV_MISSING = "CV introuvable : renseigne [profile] cv_fr dans config.toml";
inline constexpr std::string_view NO_DESCRIPTION = "(Description indisponible : seule l'alerte e-mail est connue.)";
inline constexpr std::string_view TASK = "score";

// The answer's JSON schema: seven required fields, nothing else.
const Json& RESULT_SCHEMA();

// [preferences] remote key → its French wording; the keys are the accepted values.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> REMOTE{{
    {"any", "indifférent (sur site, hybride ou full remote)"},
    {"onsite", "sur site de préférence"},
    {"hybrid", "au moins quelques jours par semaine"},
    {"full", "full remote uniquement"},
}};

struct ContractKind {
  std::string_view key;
  std::string_view label;
  std::string_view pattern;  // whole words, any case
};
extern const std::array<ContractKind, 3> CONTRACT_KINDS;

// --- one judgement -----------------------------------------------------------------------

// The French CV's text when [profile] cv_fr is set, else the English one's; OperationError
// CV_MISSING when neither is set or the chosen file does not exist.
std::string load_cv(const config::Config& config);
std::string format_preferences(const Json& preferences);
// The system prompt with the preferences and the CV filled in.
std::string instructions(const Json& preferences, std::string_view cv);
// One text block marked for prompt caching, the same for every offer of a run.
Json build_system(const config::Config& config, std::string_view cv);
// The user message for one offer. The row carries `best_description` and `sources` (see
// pending); a row without them falls back to its own `description` and origin.
std::string format_offer(const db::Row& offer);

// The score as an integer clamped to 0..100 (a number cut toward zero, or a text of digits);
// LLMError for an answer that is not an object, lacks score, verdict, reasons or concerns,
// or whose score is no number.
Json checked_answer(Json answer);
// One direct request; the answer checked and its score clamped. Failures pass unchanged.
llm::JsonAnswer score_offer(const llm::Client& client, std::string_view model, std::string_view effort,
                            const Json& system, std::string_view offer_text);

// Canonical "new" offers without a score and outside any open batch, newest first, with
// `best_description` (the longest non-blank description of the offer and its duplicates)
// and `sources` (their distinct origins, via else source, joined by ",").
std::vector<db::Row> pending(db::Db& conn, long long limit);

// Stores the answer (score as given), records its usage at the discount, commits; gives the
// recorded cost.
double save(db::Db& conn, long long offer_id, std::string_view model, const Json& answer, const llm::Usage& usage,
            double discount = 1.0);

// --- pre-filter ----------------------------------------------------------------------------
// [preferences] contract cut at ",", "/", ";", " et ", " ou ", trimmed, lower-cased.
std::set<std::string> accepted_contracts(const Json& preferences);
std::optional<std::string> contract_outside(const db::Row& offer, const Json& preferences);
// The contract test, then the region test.
std::optional<std::string> prefilter(const db::Row& offer, const Json& preferences);
// Score 0, verdict "ecarter", the reason as the one concern, "prefiltered" true; no commit.
void save_prefiltered(db::Db& conn, long long offer_id, std::string_view reason);

// --- runs ------------------------------------------------------------------------------------
struct ScoreSummary {
  long long scored = 0;
  long long prefiltered = 0;
  long long submitted = 0;
  std::vector<std::string> errors;  // "{offer id} : {error}"
  std::vector<faults::ItemFailure> failures;  // the same items, one for each line of errors
  double cost_usd = 0.0;
  std::map<std::string, long long> by_verdict;  // pre-filtered offers count as "ecarter"

  void fail(faults::ItemFailure failure) {
    errors.push_back(failure.line());
    failures.push_back(std::move(failure));
  }
};

// Collects ended batches, pre-filters, then scores the rest directly (a pool of [scoring]
// concurrency workers) or submits them as one batch. A limit ≤ 0 or none takes [scoring]
// max_per_run. Without a client, the "score" client is made at first need. The model's
// authentication error ends the run with OperationError AUTH_MESSAGE.
ScoreSummary run(const config::Config& config, std::optional<long long> limit = std::nullopt,
                 std::optional<llm::Client> client = std::nullopt, bool batch = false);

// One message batch of all the offers; the batch row and the offers' marks in one commit
// after the service accepted it. Gives the number of offers sent.
long long submit_batch(db::Db& conn, const llm::Client& client, std::string_view model, std::string_view effort,
                       const Json& system, const std::vector<db::Row>& offers);
// Open scoring batches, oldest first.
std::vector<db::Row> open_batches(db::Db& conn);
// Stores the results of every open batch that has ended. A batch whose status or results
// cannot be read stays open and is listed in errors; the authentication error ends the
// collection with OperationError AUTH_MESSAGE.
void collect(db::Db& conn, const llm::Client& client, ScoreSummary& summary);
bool has_open_batches(const config::Config& config);
ScoreSummary collect_open(const config::Config& config, std::optional<llm::Client> client = std::nullopt);

}  // namespace veltora::scoring

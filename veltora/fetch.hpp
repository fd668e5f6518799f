#pragma once
// The fetch run: every enabled source in turn, each offer stored as it arrives, one
// fetch_runs row per source.
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/sources/sources.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::fetch {

// One source's pass.
struct RunResult {
  std::string source;
  long long fetched = 0;
  long long inserted = 0;            // new offers that a commit kept
  std::optional<std::string> error;  // why the pass ended early
  faults::Cause cause;               // why, when there is an error
  std::string message;               // the error's own text, without the failure's type
};

// The store failed outside a pass (a fetch_runs row that could not be written, a store
// that cannot be opened) with a fault the user is told about (faults::describe): the run
// stops there. `results` holds the passes so far, the one that failed with that text.
struct StoreFailure : OperationError {
  StoreFailure(const std::string& message, std::vector<RunResult> results)
      : OperationError(message), results(std::move(results)) {}
  std::vector<RunResult> results;
};

// The sources in the order the run visits them.
inline constexpr std::array<std::string_view, 3> SOURCES{"france_travail", "adzuna", "gmail"};

// The connection commits after every this many offers of a pass.
inline constexpr long long COMMIT_EVERY = 50;

// A source name (also the name of its configuration section) and the operation that yields
// its offers.
struct Source {
  std::string_view name;
  std::function<sources::OfferStream(const config::Config&)> fetch;
};

// SOURCES, in their order, each with its reader.
const std::vector<Source>& source_table();

// Runs the sources named in `only` (all when empty); one result per source visited.
std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only = {});

// The same over another table of sources (tests).
std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only,
                           const std::vector<Source>& sources);

}  // namespace veltora::fetch

#pragma once
// The fetch_runs table: one row per source and fetch, opened as the pass starts and closed
// with its counts and error. A run is committed as soon as it is opened or closed, so that
// it stands whatever becomes of the pass's offers.
#include "veltora/db.hpp"

namespace veltora::store::fetch_runs {

// The new run's id; commits.
long long start(db::Db& db, std::string_view source);
// Commits.
void finish(db::Db& db, long long run_id, long long fetched, long long inserted,
            const std::optional<std::string>& error = std::nullopt);

// When the last run without an error ended; none before the first.
std::optional<std::string> last_success(db::Db& db);
// The error of the mailbox's latest run; none without a run or when it succeeded.
std::optional<std::string> last_gmail_error(db::Db& db);

}  // namespace veltora::store::fetch_runs

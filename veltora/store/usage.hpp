#pragma once
// What the model's requests cost: llm_usage (one row per request, its running sum kept in
// llm_usage_total by the schema's triggers) and llm_batches (the message batches sent and
// not yet collected). Nothing here commits: a request's cost is recorded in the
// transaction of what it produced.
#include "veltora/db.hpp"

namespace veltora::llm {
struct Usage;
}

namespace veltora::store::usage {

// One request's tokens and its cost in dollars, now.
void record(db::Db& db, std::string_view task, std::optional<long long> offer_id, std::string_view model,
            const llm::Usage& usage, double cost_usd);
// The cost of every request so far, 0 before the first.
double total_cost(db::Db& db);
// The total of every request, and of the ones made from `month_start` (a date) on.
struct Spent {
  double total = 0;
  double month = 0;
};
Spent spent(db::Db& db, const std::string& month_start);

// A batch sent for `task`, sized in requests.
void record_batch(db::Db& db, const std::string& batch_id, std::string_view task, std::string_view model,
                  long long size);
// The task's batches not collected yet, oldest first: every column of llm_batches.
std::vector<db::Row> open_batches(db::Db& db, std::string_view task);
void end_batch(db::Db& db, const std::string& batch_id);

}  // namespace veltora::store::usage

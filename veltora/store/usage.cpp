/*
 * Keeps the ledger of model costs in SQL, with no state held between calls. record adds one row to
 * llm_usage; total_cost reads the running sum kept beside it, while spent adds the rows up again.
 * A batch stays open from record_batch until end_batch stamps ended_at, which takes it out of
 * open_batches.
 */
#include "veltora/store/usage.hpp"

#include "veltora/llm.hpp"

namespace veltora::store::usage {

void record(db::Db& db, std::string_view task, std::optional<long long> offer_id, std::string_view model,
            const llm::Usage& usage, double cost_usd) {
  db.execute(
      "INSERT INTO llm_usage (task, offer_id, model, input_tokens, output_tokens, cache_read, cache_write, cost_usd, "
      "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {task, offer_id, model, usage.input_tokens, usage.output_tokens, usage.cache_read_input_tokens,
       usage.cache_creation_input_tokens, cost_usd, db::now()});
}

double total_cost(db::Db& db) {
  // Read at every header request: stepped without a row copied.
  double c = 0;
  db.each_row("SELECT cost_usd AS c FROM llm_usage_total WHERE id = 1", {}, [&](const db::Cursor& row) {
    // A sum stored as an integer is accepted like a real one; with no row, or a NULL, c stays 0.
    if (row.type(0) == db::Cursor::Type::real) c = row.real(0);
    else if (row.type(0) == db::Cursor::Type::integer) c = static_cast<double>(row.integer(0));
  });
  return c;
}

Spent spent(db::Db& db, const std::string& month_start) {
  // An aggregate without GROUP BY gives one row even on an empty table, so row can be
  // dereferenced. Dates compare as text: from "2025-03-01", a row stamped "2025-03-01 00:00:00"
  // counts and "2025-02-28 23:59:59" does not.
  const auto row = db.query_one(
      "SELECT COALESCE(SUM(cost_usd), 0) AS total,"
      " COALESCE(SUM(CASE WHEN created_at >= ? THEN cost_usd ELSE 0 END), 0) AS month FROM llm_usage",
      {month_start});
  return Spent{row->real("total").value_or(0), row->real("month").value_or(0)};
}

void record_batch(db::Db& db, const std::string& batch_id, std::string_view task, std::string_view model,
                  long long size) {
  db.execute("INSERT INTO llm_batches (id, task, model, size, created_at) VALUES (?, ?, ?, ?, ?)",
             {batch_id, task, model, size, db::now()});
}

std::vector<db::Row> open_batches(db::Db& db, std::string_view task) {
  return db.query(
      "SELECT * FROM llm_batches WHERE task = ? AND (ended_at IS NULL OR ended_at = '') ORDER BY created_at, id",
      {task});
}

void end_batch(db::Db& db, const std::string& batch_id) {
  db.execute("UPDATE llm_batches SET ended_at = ? WHERE id = ?", {db::now(), batch_id});
}

}  // namespace veltora::store::usage

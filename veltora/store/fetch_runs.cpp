/*
 * Opens and closes the record of each fetch and answers two questions on past runs. The id given
 * by start() must be passed to finish().
 */
#include "veltora/store/fetch_runs.hpp"

namespace veltora::store::fetch_runs {

long long start(db::Db& db, std::string_view source) {
  db.execute("INSERT INTO fetch_runs (source, started_at) VALUES (?, ?)", {source, db::now()});
  // Read right after the insert, before another one on this connection can change it.
  long long id = db.last_insert_rowid();
  db.commit();
  return id;
}

void finish(db::Db& db, long long run_id, long long fetched, long long inserted,
            const std::optional<std::string>& error) {
  db.execute("UPDATE fetch_runs SET finished_at = ?, fetched = ?, inserted = ?, error = ? WHERE id = ?",
             {db::now(), fetched, inserted, error, run_id});
  db.commit();
}

// Read at every header request: stepped without a row copied.
std::optional<std::string> last_success(db::Db& db) {
  std::optional<std::string> t;
  // MAX gives one row even when no run matches, with a null that becomes none; it also skips runs
  // whose finished_at is null.
  db.each_row("SELECT MAX(finished_at) AS t FROM fetch_runs WHERE error IS NULL", {},
              [&](const db::Cursor& row) { t = row.text_or_none(0); });
  return t;
}

std::optional<std::string> last_gmail_error(db::Db& db) {
  std::optional<std::string> error;
  // The highest id is the latest run, whether finished or not.
  db.each_row("SELECT error FROM fetch_runs WHERE source = 'gmail' ORDER BY id DESC LIMIT 1", {},
              [&](const db::Cursor& row) { error = row.text_or_none(0); });
  return error;
}

}  // namespace veltora::store::fetch_runs

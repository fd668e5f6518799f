#include "veltora/store/fetch_runs.hpp"

namespace veltora::store::fetch_runs {

long long start(db::Db& db, std::string_view source) {
  db.execute("INSERT INTO fetch_runs (source, started_at) VALUES (?, ?)", {source, db::now()});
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

std::optional<std::string> last_success(db::Db& db) {
  auto row = db.query_one("SELECT MAX(finished_at) AS t FROM fetch_runs WHERE error IS NULL");
  return row ? row->text("t") : std::nullopt;
}

std::optional<std::string> last_gmail_error(db::Db& db) {
  const auto row = db.query_one("SELECT error FROM fetch_runs WHERE source = 'gmail' ORDER BY id DESC LIMIT 1");
  return row ? row->text("error") : std::nullopt;
}

}  // namespace veltora::store::fetch_runs

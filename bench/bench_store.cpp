// Text normalisation beside utf8proc's decomposition alone; offer insertion beside SQLite's
// C API inserting the same realistic rows, in one transaction and at the fetch's commit
// cadence, each commit timed; the list command beside the same query through the C API.
#include "bench/ratio.hpp"
#include "bench/realistic.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/models.hpp"
#include "veltora/store/offers.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <utf8proc.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <ostream>
#include <streambuf>

namespace veltora::bench {

namespace {

namespace fs = std::filesystem;

// The titles the normaliser sees most: accents, gender marks, punctuation.
const std::vector<std::string>& titles() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out;
    for (long long n = 0; n < 12; ++n) out.push_back(realistic_title(n));
    return out;
  }();
  return t;
}

void BM_Normalize(benchmark::State& state) {
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const std::string& title = titles()[i++ % titles().size()];
    benchmark::DoNotOptimize(models::normalize(title));
    bytes += title.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Normalize);

// The floor: utf8proc's compatibility decomposition of the same titles, nothing more.
void BM_Nfkd(benchmark::State& state) {
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const std::string& title = titles()[i++ % titles().size()];
    utf8proc_uint8_t* out = utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>(title.c_str()));
    benchmark::DoNotOptimize(out);
    std::free(out);
    bytes += title.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nfkd);
const bool kNormalizeRatio = add_ratio("BM_Normalize", "BM_Nfkd", 1.0);

models::Offer make_offer(long long n) {
  const json::Json item = realistic_adzuna_item(n);
  models::Offer o;
  o.source = n % 2 ? "adzuna" : "france_travail";
  o.source_id = fmt::format("id-{}", n);
  o.title = item["title"];
  o.url = item["redirect_url"];
  o.company = item["company"]["display_name"];
  o.location = "Lyon (69)";
  o.description = item["description"];
  o.contract_type = "CDI";
  o.salary = "42 000 – 50 000 €/an";
  o.raw = item;
  return o;
}

constexpr long long kStored = 50000;

// One store holding 50 000 offers, copied afresh for each benchmark so both start alike.
const fs::path& populated_store() {
  static const fs::path path = [] {
    fs::path dir = temp_folder("veltora-bench-store");
    fs::path file = dir / "veltora.db";
    db::Db db = db::connect(file);
    for (long long n = 0; n < kStored; ++n) {
      store::offers::upsert(db, make_offer(n));
      // Two in three scored, as the list shows them.
      if (n % 3) db.execute("UPDATE offers SET score = ?, verdict = 'postuler' WHERE id = ?", {n % 101, db.last_insert_rowid()});
    }
    db.commit();
    return file;
  }();
  return path;
}

fs::path fresh_copy(const char* name) {
  fs::path dir = temp_folder(name);
  fs::copy_file(populated_store(), dir / "veltora.db");
  return dir / "veltora.db";
}

constexpr int kBatch = 50;  // the fetch's commit cadence
// Offers stored per iteration: each side's last commit is timed with its offers.
constexpr int kPerIteration = 5000;

// Offers made once, so that neither side pays for building them; each insert gives one a
// new source id.
const std::vector<models::Offer>& offer_pool() {
  static const std::vector<models::Offer> pool = [] {
    std::vector<models::Offer> out;
    for (long long n = 0; n < 5000; ++n) out.push_back(make_offer(n));
    return out;
  }();
  return pool;
}

// The same offers as the columns a plain INSERT binds: fingerprint, raw JSON and search
// words computed.
struct RowValues {
  models::Offer offer;
  std::optional<std::string> fingerprint;
  std::string raw;
  std::string search_text;
};
const std::vector<RowValues>& row_pool() {
  static const std::vector<RowValues> pool = [] {
    std::vector<RowValues> out;
    for (const auto& o : offer_pool())
      out.push_back({o, o.fingerprint(), json::dump_spaced(o.raw), store::offers::search_text(o)});
    return out;
  }();
  return pool;
}

void BM_UpsertOffer(benchmark::State& state) {
  fs::path file = fresh_copy("veltora-bench-upsert");
  db::Db db = db::connect(file);
  std::vector<models::Offer> pool = offer_pool();
  long long n = 1'000'000;
  for (auto _ : state) {
    for (int k = 0; k < kPerIteration; ++k, ++n) {
      models::Offer& o = pool[static_cast<std::size_t>(n) % pool.size()];
      o.source_id = fmt::format("id-{}", n);
      store::offers::upsert(db, o);
      if ((k + 1) % kBatch == 0) db.commit();
    }
    db.commit();
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  db.close();
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_UpsertOffer)->Unit(benchmark::kMillisecond);

// The floor: SQLite's C API, one prepared INSERT of the same columns, stepped for each offer;
// committed every 50 offers as the fetch does, or once at the end.
void raw_insert(benchmark::State& state, bool commit_every_batch) {
  fs::path file = fresh_copy("veltora-bench-insert");
  { db::Db schema = db::connect(file); }
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO offers (source, source_id, via, title, company, location, description, url, "
                     "contract_type, salary, published_at, fetched_at, fingerprint, duplicate_of, raw, search_text) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  const auto text = [&](int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(insert, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    else sqlite3_bind_null(insert, i);
  };
  const std::vector<RowValues>& pool = row_pool();
  long long n = 1'000'000;
  char id[32];
  for (auto _ : state) {
    const std::string fetched_at = db::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int k = 0; k < kPerIteration; ++k, ++n) {
      const RowValues& r = pool[static_cast<std::size_t>(n) % pool.size()];
      const auto id_size = fmt::format_to_n(id, sizeof id, "id-{}", n).size;
      sqlite3_bind_text(insert, 1, r.offer.source.data(), static_cast<int>(r.offer.source.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, id, static_cast<int>(id_size), SQLITE_STATIC);
      text(3, r.offer.via);
      sqlite3_bind_text(insert, 4, r.offer.title.data(), static_cast<int>(r.offer.title.size()), SQLITE_STATIC);
      text(5, r.offer.company);
      text(6, r.offer.location);
      text(7, r.offer.description);
      sqlite3_bind_text(insert, 8, r.offer.url.data(), static_cast<int>(r.offer.url.size()), SQLITE_STATIC);
      text(9, r.offer.contract_type);
      text(10, r.offer.salary);
      sqlite3_bind_null(insert, 11);
      sqlite3_bind_text(insert, 12, fetched_at.data(), static_cast<int>(fetched_at.size()), SQLITE_STATIC);
      text(13, r.fingerprint);
      sqlite3_bind_null(insert, 14);
      sqlite3_bind_text(insert, 15, r.raw.data(), static_cast<int>(r.raw.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 16, r.search_text.data(), static_cast<int>(r.search_text.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_reset(insert);
      if (commit_every_batch && (k + 1) % kBatch == 0) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(file.parent_path());
}

void BM_RawInsertOneTransaction(benchmark::State& state) { raw_insert(state, false); }
BENCHMARK(BM_RawInsertOneTransaction)->Unit(benchmark::kMillisecond);
void BM_RawInsertCommitEvery50(benchmark::State& state) { raw_insert(state, true); }
BENCHMARK(BM_RawInsertCommitEvery50)->Unit(benchmark::kMillisecond);
// The upsert's baseline commits as often as it does. The one transaction shows what the
// cadence itself costs SQLite (1.5 to 1.8 times, the random index leaves written again at
// each commit): no ratio of ours, as the cadence stays; the fetch's goal against its bulk
// load in one transaction holds the whole path, commits included.
const bool kCadenceRatio = add_ratio("BM_UpsertOffer", "BM_RawInsertCommitEvery50", 1.3);

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A data folder whose store is the 50 000 offers, made once.
const fs::path& list_home() {
  static const fs::path home = [] {
    fs::path dir = temp_folder("veltora-bench-list");
    std::ofstream(dir / "config.toml") << "[general]\n";
    fs::create_directories(dir / "data");
    fs::copy_file(populated_store(), dir / "data" / "veltora.db");
    return dir;
  }();
  return home;
}

void BM_List10000(benchmark::State& state) {
  config::set_home(list_home());
  NullBuffer sink;
  std::ostream out(&sink);
  const std::vector<std::string> args = {"list", "-a", "--days", "30", "--limit", "10000"};
  for (auto _ : state) benchmark::DoNotOptimize(cli::main(args, out, out));
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);

// The floor: the list's query through the C API on a connection opened for the call, each
// row's columns written to the same sink.
void BM_ListQueryCApi10000(benchmark::State& state) {
  const std::string file = (list_home() / "data" / "veltora.db").string();
  NullBuffer sink;
  std::ostream out(&sink);
  std::string line;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, source, via, title, company, location, url, score, verdict, score_details FROM offers "
                       "WHERE duplicate_of IS NULL AND fetched_at >= datetime('now', ?) "
                       "ORDER BY score IS NULL, score DESC, COALESCE(published_at, fetched_at) DESC LIMIT ?",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "-30 days", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 2, 10000);
    long long rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      line.clear();
      for (int i = 0; i < 10; ++i) {
        const auto* v = sqlite3_column_text(stmt, i);
        line += v ? reinterpret_cast<const char*>(v) : "";
        line += i < 9 ? '|' : '\n';
      }
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      ++rows;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (rows != 10000) {
      state.SkipWithError("the query gave fewer rows than the list's");
      break;
    }
  }
}
BENCHMARK(BM_ListQueryCApi10000)->Unit(benchmark::kMillisecond);
const bool kListRatio = add_ratio("BM_List10000", "BM_ListQueryCApi10000", 1.5);

}  // namespace
}  // namespace veltora::bench

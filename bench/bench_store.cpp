// Text normalisation, offer insertion and listing on stores of realistic size. Insertion is
// measured beside SQLite's C API inserting the same rows, in one transaction and at the
// fetch's commit cadence.
#include "bench/ratio.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/models.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <ostream>
#include <streambuf>

namespace veltora::bench {

std::vector<std::pair<std::string, std::string>>& ratios() {
  static std::vector<std::pair<std::string, std::string>> r;
  return r;
}

namespace {

namespace fs = std::filesystem;

const char* const kTitles[] = {
    "Développeur Java H/F",
    "Chargé(e) de mission RSE F/H/NB",
    "Comptable fournisseurs (H/F) - CDI - Lyon 3e",
    "Ingénieur·e logiciel embarqué C++ – Toulouse",
    "Responsable d'agence bancaire H/F",
    "Assistant(e) de direction bilingue anglais",
    "Technicien de maintenance industrielle H/F/X",
    "Chef de projet œuvres sociales",
    "Data analyst – Île-de-France (télétravail partiel)",
    "Infirmier / Infirmière diplômé(e) d'État",
    "Vendeur conseil en magasin H-F",
    "Directeur·rice des ressources humaines",
};

fs::path temp_folder(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void BM_Normalize(benchmark::State& state) {
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    const char* title = kTitles[i++ % std::size(kTitles)];
    benchmark::DoNotOptimize(models::normalize(title));
    bytes += std::char_traits<char>::length(title);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Normalize);

models::Offer make_offer(long long n) {
  models::Offer o;
  o.source = n % 2 ? "adzuna" : "france_travail";
  o.source_id = fmt::format("id-{}", n);
  o.title = fmt::format("{} {}", kTitles[n % std::size(kTitles)], n % 997);
  o.url = fmt::format("https://offres.example/{}", n);
  o.company = fmt::format("Entreprise {}", n % 5000);
  o.location = "Lyon (69)";
  o.description = "Description de l'offre : missions, profil recherché, avantages.";
  o.contract_type = "CDI";
  o.raw = {{"id", o.source_id}, {"intitule", o.title}, {"lieu", "Lyon"}};
  return o;
}

// One store holding 100 000 offers, copied afresh for each benchmark so both start alike.
const fs::path& populated_store() {
  static const fs::path path = [] {
    fs::path dir = temp_folder("veltora-bench-store");
    fs::path file = dir / "veltora.db";
    db::Db db = db::connect(file);
    for (long long n = 0; n < 100000; ++n) db::upsert_offer(db, make_offer(n));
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

// The same offers as the columns a plain INSERT binds: fingerprint and raw JSON computed.
struct RowValues {
  models::Offer offer;
  std::optional<std::string> fingerprint;
  std::string raw;
};
const std::vector<RowValues>& row_pool() {
  static const std::vector<RowValues> pool = [] {
    std::vector<RowValues> out;
    for (const auto& o : offer_pool()) out.push_back({o, o.fingerprint(), json::dump_spaced(o.raw)});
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
    for (int k = 0; k < kBatch; ++k, ++n) {
      models::Offer& o = pool[static_cast<std::size_t>(n) % pool.size()];
      o.source_id = fmt::format("id-{}", n);
      db::upsert_offer(db, o);
    }
    db.commit();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  db.close();
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_UpsertOffer)->Unit(benchmark::kMicrosecond);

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
                     "contract_type, salary, published_at, fetched_at, fingerprint, duplicate_of, raw) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  const auto text = [&](int i, const std::optional<std::string>& v) {
    if (v) sqlite3_bind_text(insert, i, v->data(), static_cast<int>(v->size()), SQLITE_STATIC);
    else sqlite3_bind_null(insert, i);
  };
  const std::vector<RowValues>& pool = row_pool();
  long long n = 1'000'000;
  char id[32];
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    const std::string fetched_at = db::now();
    for (int k = 0; k < kBatch; ++k, ++n) {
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
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_reset(insert);
    }
    if (commit_every_batch) {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  state.SetItemsProcessed(state.iterations() * kBatch);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(file.parent_path());
}

void BM_RawInsertOneTransaction(benchmark::State& state) { raw_insert(state, false); }
BENCHMARK(BM_RawInsertOneTransaction)->Unit(benchmark::kMicrosecond);
void BM_RawInsertCommitEvery50(benchmark::State& state) { raw_insert(state, true); }
BENCHMARK(BM_RawInsertCommitEvery50)->Unit(benchmark::kMicrosecond);
const bool kUpsertRatio = add_ratio("BM_UpsertOffer", "BM_RawInsertOneTransaction");
const bool kCadenceRatio = add_ratio("BM_UpsertOffer", "BM_RawInsertCommitEvery50");

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_List10000(benchmark::State& state) {
  fs::path home = temp_folder("veltora-bench-list");
  config::set_home(home);
  std::ofstream(home / "config.toml") << "[general]\n";
  {
    db::Db db = db::connect(home / "data" / "veltora.db");
    for (long long n = 0; n < 10000; ++n) {
      db::upsert_offer(db, make_offer(n));
      if (n % 3) db.execute("UPDATE offers SET score = ?, verdict = 'postuler' WHERE id = ?", {n % 101, db.last_insert_rowid()});
    }
    db.commit();
  }
  NullBuffer sink;
  std::ostream out(&sink);
  const std::vector<std::string> args = {"list", "-a", "--limit", "10000"};
  for (auto _ : state) benchmark::DoNotOptimize(cli::main(args, out, out));
  fs::remove_all(home);
}
BENCHMARK(BM_List10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltora::bench

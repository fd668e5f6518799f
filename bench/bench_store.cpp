// Text normalisation, offer insertion and listing on stores of realistic size.
#include "bench/ratio.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/models.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

constexpr int kBatch = 50;

void BM_UpsertOffer(benchmark::State& state) {
  fs::path file = fresh_copy("veltora-bench-upsert");
  db::Db db = db::connect(file);
  long long n = 1'000'000;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) db::upsert_offer(db, make_offer(n++));
    db.commit();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  db.close();
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_UpsertOffer)->Unit(benchmark::kMicrosecond);

void BM_PlainInsert(benchmark::State& state) {
  fs::path file = fresh_copy("veltora-bench-insert");
  db::Db db = db::connect(file);
  long long n = 1'000'000;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      models::Offer o = make_offer(n++);
      db.execute(
          "INSERT INTO offers (source, source_id, via, title, company, location, description, url, contract_type, "
          "salary, published_at, fetched_at, fingerprint, duplicate_of, raw) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {o.source, o.source_id, o.via, o.title, o.company, o.location, o.description, o.url, o.contract_type,
           o.salary, nullptr, db::now(), o.fingerprint(), nullptr, json::dump_spaced(o.raw)});
    }
    db.commit();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  db.close();
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMicrosecond);
const bool kUpsertRatio = add_ratio("BM_UpsertOffer", "BM_PlainInsert");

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

// The duplicate group at 50 000 offers: enrichment's and scoring's selections beside the same
// selections reading each offer's own description and source, and a whole refresh with
// nothing new beside its fetch alone. The store holds titles of about 40 characters,
// descriptions of about 1 500, one offer in ten repeated by another source, most offers
// scored, a few without a description of their own.
#include "bench/ratio.hpp"
#include "bench/realistic.hpp"
#include "support/http_stub.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/enrich.hpp"
#include "veltora/fetch.hpp"
#include "veltora/json.hpp"
#include "veltora/refresh.hpp"
#include "veltora/scoring.hpp"
#include "veltora/sources/adzuna.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/store/offers.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veltora::bench {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Offers repeat their pattern of duplicates every 10 and of missing descriptions every 100, so a
// multiple of 100 keeps the shares exact: 50 000 gives 5 000 duplicates and 2 000 offers with no
// description.
constexpr int kGroupOffers = 50000;
constexpr int kKnown = 500;  // the stubbed search's answer, all of it already stored

// These titles and the places below are both picked with an index % 8, so neither table may drop
// under eight entries without changing that modulus.
const char* const kGroupTitles[] = {
    "Data Analyst - (H/F) - En alternance",     "Développeur Java Spring Boot H/F - CDI",
    "Chargé(e) de recrutement IT F/H/NB",       "Comptable fournisseurs (H/F) - Lyon 3e",
    "Ingénieur·e logiciel embarqué C++ – Nantes", "Technicien de maintenance industrielle H/F",
    "Employé de rayon libre service (H/F)",     "Responsable d'agence bancaire H/F - Lille",
};
const char* const kPlaces[] = {"8ème Arrondissement, Paris", "75 - Paris 8e Arrondissement", "Lille, Nord",
                               "Massy, Palaiseau",          "Puy-de-Dôme, Auvergne-Rhône-Alpes",
                               "35 - Rennes",               "Lyon, Rhône",  "France"};

// The number at the head makes each offer's text its own, while the long body is built once and
// then only copied into the result.
std::string description(int n) {
  static const std::string body =
      "Au sein d'une équipe de huit personnes, vous participez à la conception et à l'évolution des services "
      "de l'entreprise : recueil des besoins auprès des métiers, rédaction des cahiers des charges, développement, "
      "tests automatisés et mise en production. Vous travaillez en lien étroit avec les équipes produit et "
      "support, et vous contribuez à l'amélioration continue de nos pratiques (revues de code, intégration "
      "continue, documentation). Profil recherché : formation bac+3 à bac+5, première expérience réussie sur "
      "un poste similaire, goût du travail en équipe, rigueur et curiosité. Une bonne maîtrise de l'anglais "
      "écrit est appréciée. Avantages : télétravail deux jours par semaine, tickets restaurant, mutuelle prise "
      "en charge à 70 %, RTT, comité d'entreprise, plan de formation. Le poste est à pourvoir dès que possible "
      "en CDI, statut cadre selon profil. Rémunération selon expérience et convention collective. Processus de "
      "recrutement : un premier échange téléphonique avec la chargée de recrutement, puis un entretien avec le "
      "responsable d'équipe et un cas pratique, enfin une rencontre avec la direction. Nous nous engageons en "
      "faveur de la diversité et de l'inclusion : tous nos postes sont ouverts aux personnes en situation de "
      "handicap. ";
  return fmt::format("Offre n° {}. {}", n, body);
}

// Shared by group_store and adzuna_item, so that the search's answers carry ids the store already
// has: known_id(7) is "800000007" on both sides. If the two differed, the refresh would insert
// offers instead of finding them known.
std::string known_id(int k) { return std::to_string(800000000 + k); }

// The 50 000 offers, loaded once. Offer k < kKnown is Adzuna's answer k.
const fs::path& group_store() {
  // Built at the first call and shared by the benchmarks that follow, so it must stay as loaded:
  // selection only reads it, and RefreshHome makes its changes in a copy.
  static const fs::path path = [] {
    const fs::path file = temp_folder("veltora-bench-groups") / "veltora.db";
    db::Db conn = db::connect(file);
    sqlite3* db = conn.handle();
    sqlite3_stmt* insert = nullptr;
    // ?2 serves twice, as the source's id and as the end of the URL, and ?7 is a modifier such as
    // "-50000 minutes" that datetime applies to the current time.
    sqlite3_prepare_v2(db,
                       "INSERT INTO offers (source, source_id, title, company, location, description, url, "
                       "contract_type, fetched_at, fingerprint, duplicate_of, status, score, verdict, scored_at, "
                       "enriched_at, raw) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'https://offres.example/' || ?2, 'CDI', "
                       "datetime('now', ?7), ?8, ?9, ?10, ?11, ?12, ?13, ?14, '{}')",
                       -1, &insert, nullptr);
    // One transaction around the whole load; otherwise SQLite would commit, and possibly sync, 50
    // 000 times.
    conn.begin();
    long long canonical = 0;
    for (int n = 0; n < kGroupOffers; ++n) {
      // The offer before a duplicate has a number ending in 8, so it is never a duplicate itself:
      // groups hold two offers, links never chain, and canonical is set before its first use at n
      // = 9.
      const bool duplicate = n % 10 == 9;  // repeats the offer before it, from another source
      const bool pending = !duplicate && n % 7 == 3;  // about 7 000 offers left to score
      // No description of its own; for some, their duplicate has one.
      const bool undescribed = !duplicate && (n % 50 == 11 || n % 50 == 18);
      // The first 500 are Adzuna's even when they are duplicates, because the stubbed search
      // returns them all under that source.
      const std::string source = n < kKnown ? "adzuna" : (duplicate ? "france_travail" : "adzuna");
      // The "g" prefix keeps the other ids apart from the numeric ones of the known offers.
      const std::string id = n < kKnown ? known_id(n) : fmt::format("g{}", n);
      // Title, company, place and fingerprint come from base, so a duplicate shares them with the
      // offer it repeats. For n = 19, base is 18: title 18 % 8 = 2 followed by " 18", and
      // "Entreprise 18".
      const int base = duplicate ? n - 1 : n;
      const std::string title = fmt::format("{} {}", kGroupTitles[base % 8], base % 1000);
      const std::string company = fmt::format("Entreprise {}", base % 3000);
      // SQLITE_TRANSIENT makes SQLite copy the text at once. It is needed here because most values
      // are temporaries, gone before sqlite3_step reads them.
      const auto bind_text = [&](int i, const std::string& v) {
        sqlite3_bind_text(insert, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      };
      bind_text(1, source);
      bind_text(2, id);
      bind_text(3, title);
      bind_text(4, company);
      bind_text(5, kPlaces[base % 8]);
      // Offer 18 has no description but its duplicate 19 does; offer 11 has none and no duplicate
      // to borrow from. Both cases are needed to exercise a selection that looks at the group.
      if (undescribed) sqlite3_bind_null(insert, 6);
      else bind_text(6, description(n));
      // Fetch times rise with n, from 50 000 minutes ago to 1 minute ago, so none lies in the
      // future and the newest-first order of the selections follows the numbers downwards.
      bind_text(7, fmt::format("-{} minutes", kGroupOffers - n));
      bind_text(8, models::normalize(title) + "|" + models::normalize(company));
      // sqlite3_reset keeps earlier bindings, so each branch that has no value must bind NULL;
      // otherwise the row would inherit the value of the one before.
      if (duplicate) sqlite3_bind_int64(insert, 9, canonical);
      else sqlite3_bind_null(insert, 9);
      // An offer already applied to fails the status = 'new' test, so a few pending rows have to
      // be filtered out by the scoring selection.
      bind_text(10, n % 97 == 5 ? "applied" : "new");
      // Score, verdict and scoring time are set or left NULL together. Duplicates get none of
      // them, and SCORING_ALONE_SQL leaves them out through duplicate_of.
      if (pending || duplicate) {
        sqlite3_bind_null(insert, 11);
        sqlite3_bind_null(insert, 12);
        sqlite3_bind_null(insert, 13);
      } else {
        sqlite3_bind_int(insert, 11, n % 101);
        bind_text(12, n % 3 ? "postuler" : "ecarter");
        bind_text(13, "2026-12-01 08:00:00");
      }
      // Half of those without a description were looked for already.
      if (undescribed && n % 100 < 50) bind_text(14, "2026-12-01 08:00:00");
      else sqlite3_bind_null(insert, 14);
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
      // Remembers the row id that the next duplicate will point to; a duplicate must not replace
      // it.
      if (!duplicate) canonical = sqlite3_last_insert_rowid(db);
    }
    sqlite3_finalize(insert);
    conn.commit();
    return file;
  }();
  return path;
}

// Each selection, and the same one where every offer stands for itself.
const std::string_view ENRICH_ALONE_SQL =
    "SELECT o.id, o.url, COALESCE(NULLIF(o.via, ''), o.source) AS source FROM offers o "
    "WHERE o.duplicate_of IS NULL AND (o.enriched_at IS NULL OR o.enriched_at = '') "
    "AND (o.description IS NULL OR trim(o.description, char(32, 9, 10, 13, 12, 11)) = '') "
    "ORDER BY o.fetched_at DESC, o.id DESC";

// The CASE has no ELSE, so a NULL or blank description gives a NULL best_description. The trim
// list is space, tab, line feed, carriage return, form feed and vertical tab, and the single
// parameter is the row limit.
const std::string_view SCORING_ALONE_SQL =
    "SELECT o.*, "
    "CASE WHEN trim(o.description, char(32, 9, 10, 13, 12, 11)) <> '' THEN o.description END AS best_description, "
    "COALESCE(NULLIF(o.via, ''), o.source) AS sources "
    "FROM offers o "
    "WHERE o.duplicate_of IS NULL AND o.status = 'new' AND o.score IS NULL "
    "AND (o.scoring_batch IS NULL OR o.scoring_batch = '') "
    "ORDER BY o.fetched_at DESC, o.id DESC LIMIT ?";

// Connecting comes before the timed loop, so the first caller's load of the store is not measured.
// Each iteration reads the full result, and the row count is reported so that a pair's selections
// can be compared by size as well as time.
void selection(benchmark::State& state, std::string_view sql, std::initializer_list<db::Param> params) {
  db::Db conn = db::connect(group_store());
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = conn.query(sql, params).size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_EnrichSelection50k(benchmark::State& state) { selection(state, store::offers::TO_DESCRIBE_SQL, {}); }
// Finds 1 000 rows: the offers whose n % 100 is 61 or 68, which have neither a description nor an
// enrichment time. Those at 11 and 18 were stamped as looked for.
void BM_EnrichSelectionAlone50k(benchmark::State& state) { selection(state, ENRICH_ALONE_SQL, {}); }
// A run's 150, and every pending offer at once.
void BM_ScoringSelection50k(benchmark::State& state) { selection(state, store::offers::TO_SCORE_SQL, {state.range(0)}); }
void BM_ScoringSelectionAlone50k(benchmark::State& state) { selection(state, SCORING_ALONE_SQL, {state.range(0)}); }
BENCHMARK(BM_EnrichSelection50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnrichSelectionAlone50k)->Unit(benchmark::kMillisecond);
// The argument becomes the LIMIT. Fewer than 10 000 offers are pending, so the second run is
// bounded by the data and not by the limit.
BENCHMARK(BM_ScoringSelection50k)->Arg(150)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScoringSelectionAlone50k)->Arg(150)->Arg(10000)->Unit(benchmark::kMillisecond);
const bool kEnrichRatio = add_ratio("BM_EnrichSelection50k", "BM_EnrichSelectionAlone50k", 2.0);
// Google Benchmark adds the argument to the name, hence "/150"; these strings must follow any
// change to the arguments above.
const bool kScoringRatio = add_ratio("BM_ScoringSelection50k/150", "BM_ScoringSelectionAlone50k/150", 2.0);
const bool kScoringAllRatio = add_ratio("BM_ScoringSelection50k/10000", "BM_ScoringSelectionAlone50k/10000", 2.0);

// --- a refresh with nothing new -------------------------------------------------------------

Json adzuna_item(int k) {
  return {{"id", known_id(k)},
          {"title", fmt::format("{} {}", kGroupTitles[k % 8], k % 1000)},
          {"company", {{"display_name", fmt::format("Entreprise {}", k % 3000)}}},
          {"location", {{"display_name", kPlaces[k % 8]}}},
          {"description", description(k)},
          {"redirect_url", "https://offres.example/" + known_id(k)},
          {"created", "2026-12-01T08:15:00Z"},
          {"contract_type", "permanent"}};
}

// A home whose store holds the 50 000 offers, every one scored and described or looked for,
// and whose Adzuna search gives back 500 of them.
struct RefreshHome {
  test::HttpStub adzuna;
  fs::path home;
  std::vector<std::string> pages;
  RefreshHome() {
    // The division drops a remainder, so kKnown must stay a multiple of the page size: at 50 a
    // page, 500 offers make 10 full pages.
    for (int page = 0; page < kKnown / sources::adzuna::PAGE_SIZE; ++page) {
      Json results = Json::array();
      for (int i = 0; i < sources::adzuna::PAGE_SIZE; ++i)
        results.push_back(adzuna_item(page * sources::adzuna::PAGE_SIZE + i));
      pages.push_back(json::dump(Json{{"count", kKnown}, {"results", results}}));
    }
    // The handler reads pages through this, so a RefreshHome must stay where it was built and not
    // be copied or moved.
    adzuna.on("GET", "/v1/api/jobs/fr/search/*", [this](const test::StubRequest& r) {
      // The page number is the last segment of the path and counts from 1. Text that is not a
      // number becomes 0 and, like a page past the end, gets an empty answer.
      const int page = std::atoi(r.path.substr(r.path.rfind('/') + 1).c_str());
      if (page < 1 || page > static_cast<int>(pages.size()))
        return test::StubResponse::json({{"count", 0}, {"results", Json::array()}});
      return test::StubResponse::text(pages[static_cast<std::size_t>(page - 1)], 200, "application/json");
    });
    home = temp_folder("veltora-bench-refresh-known");
    fs::create_directories(home / "data");
    // Copies the main database file alone, so the loading connection must have finished with it:
    // rows still in a write-ahead log would be left behind.
    fs::copy_file(group_store(), home / "data" / "veltora.db");
    {
      db::Db conn = db::connect(home / "data" / "veltora.db");
      // Together these updates leave no work for scoring or enrichment: pending offers get a
      // score, and offers without a description count as already looked for. Duplicates keep a
      // NULL score.
      conn.execute("UPDATE offers SET score = 50, verdict = 'postuler', scored_at = '2026-12-01 08:00:00' "
                   "WHERE score IS NULL AND duplicate_of IS NULL");
      conn.execute("UPDATE offers SET enriched_at = '2026-12-01 08:00:00' WHERE description IS NULL");
      conn.commit();
    }
    // The model's address is on this machine too, so an unexpected scoring call would not reach
    // the real service.
    std::ofstream(home / ".env") << "VELTORA_ADZUNA_URL=" << adzuna.url() << "\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n"
                                 << "ANTHROPIC_BASE_URL=http://127.0.0.1:9\n";
    // Adzuna is the one source left on, and its limit equals the stub's 500 offers; the fetch
    // benchmark relies on this when it expects a single run.
    std::ofstream(home / "config.toml") << "[general]\nauto_refresh_hours = 0\nmax_days_old = 30\n\n"
                                           "[[searches]]\nkeywords = \"data\"\n\n[profile]\nonboarded = true\n\n"
                                           "[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = "
                                        << kKnown << "\n\n[gmail]\nenabled = false\n\n[replies]\nenabled = false\n";
    config::set_home(home);
    // Pauses between requests would drown the work being measured. The replacement is
    // process-wide, so the destructor takes it out again.
    sources::set_sleep([](double) {});
  }
  ~RefreshHome() {
    sources::set_sleep(nullptr);
    fs::remove_all(home);
  }
};

// No reset between iterations: a refresh that inserts and scores nothing leaves the same starting
// point for the next, and the check stops the run as soon as that fails.
void BM_RefreshNothingNew50k(benchmark::State& state) {
  RefreshHome h;
  // Must follow the RefreshHome, whose constructor writes the configuration and makes its folder
  // the current home.
  const config::Config cfg = config::load_config();
  for (auto _ : state) {
    const Json result = refresh::refresh(cfg);
    if (result["inserted"] != 0 || result["scored"] != 0 || !result["errors"].empty()) {
      state.SkipWithError(json::dump(result).c_str());
      break;
    }
  }
}
void BM_RefreshFetchAlone50k(benchmark::State& state) {
  RefreshHome h;
  const config::Config cfg = config::load_config();
  for (auto _ : state) {
    const auto runs = fetch::run(cfg);
    // An error or a short read would make the baseline too fast and the ratio meaningless, so the
    // run is rejected.
    if (runs.size() != 1 || runs[0].error || runs[0].fetched != kKnown) {
      state.SkipWithError("the fetch did not read the 500 offers");
      break;
    }
  }
}
BENCHMARK(BM_RefreshNothingNew50k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshFetchAlone50k)->Unit(benchmark::kMillisecond);
const bool kRefreshRatio = add_ratio("BM_RefreshNothingNew50k", "BM_RefreshFetchAlone50k", 1.5);

}  // namespace
}  // namespace veltora::bench

#include "veltora/fetch.hpp"

#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/adzuna.hpp"
#include "veltora/sources/france_travail.hpp"
#include "veltora/sources/gmail_alerts.hpp"
#include "veltora/store/fetch_runs.hpp"
#include "veltora/store/offers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace veltora::fetch {
namespace {

constexpr log::Logger LOG("veltora.fetch");

// What a pass keeps, as a fault met after some of it says.
constexpr std::string_view KEPT_ONE = "offre enregistrée";
constexpr std::string_view KEPT_MANY = "offres enregistrées";

bool wanted(std::string_view name, const std::vector<std::string>& only) {
  return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// While a pass commits, the log its commits grow is copied into the store on a thread of
// its own, a few dozen commits at a time, so that the copy and the syncs of the log and the
// store run beside the pass instead of all at its end. The copy never waits for a reader or
// the writer: what one of them holds is copied later, at the pass's end at the latest.
class LogCopier {
 public:
  explicit LogCopier(const std::filesystem::path& store)
      : thread_([this, store](std::stop_token stop) { copy(stop, store); }) {}
  LogCopier(const LogCopier&) = delete;
  LogCopier& operator=(const LogCopier&) = delete;

  void committed() {
    bool wake;
    {
      std::lock_guard lock(mutex_);
      wake = ++commits_ == COPY_EVERY;
    }
    if (wake) due_.notify_one();
  }

 private:
  static constexpr long long COPY_EVERY = 64;  // commits: about 30 MB of log at most a copy

  // Its own connection, opened at the first copy: a short pass makes none, and a store
  // gone meanwhile is not made again.
  void copy(std::stop_token stop, const std::filesystem::path& store) {
    try {
      db::Db db;
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          if (!due_.wait(lock, stop, [&] { return commits_ >= COPY_EVERY; })) return;
          commits_ = 0;
        }
        if (!db.is_open()) {
          std::error_code gone;
          if (!std::filesystem::exists(store, gone)) return;
          db = db::Db::open(store);
        }
        db.script("PRAGMA wal_checkpoint(PASSIVE)");
      }
    } catch (const std::exception& e) {
      LOG.warning("copie du journal dans la base reportée : {}", e.what());
    } catch (...) {
      LOG.warning("copie du journal dans la base reportée");
    }
  }

  std::mutex mutex_;
  std::condition_variable_any due_;
  long long commits_ = 0;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// One source's pass; the counters and the error of its result are filled as it goes, an
// inserted offer counted once a commit has kept it. The offers at hand are written
// together, but no transaction stays open while the pass waits for a source: the
// interface's edits would wait out the store's busy time behind a slow service.
void pass(db::Db& db, const Source& source, const config::Config& config, RunResult& result) {
  long long pending = 0;  // inserted since the last commit
  LogCopier copier(config.db_path);
  const auto commit = [&] {
    const bool wrote = db.in_transaction();
    db.commit();
    result.inserted += pending;
    pending = 0;
    if (wrote) copier.committed();
  };
  const auto failed = [&](const std::exception& e) {
    const std::string kind = sources::error_kind(e);
    LOG.error("Échec de {} : {}: {}", source.name, kind, e.what());
    if (result.error) return;
    const auto told = faults::describe_after(e, result.inserted, KEPT_ONE, KEPT_MANY);
    result.error = told.value_or(kind + ": " + e.what());
    result.message = told.value_or(e.what());
    result.cause = faults::cause(e);
  };
  try {
    sources::OfferStream offers = source.fetch(config);
    for (;;) {
      if (!offers.ready()) commit();
      auto offer = offers.next();
      if (!offer) break;
      ++result.fetched;
      if (store::offers::upsert(db, *offer)) ++pending;
      offers.release(std::move(*offer));
      if (result.fetched % COMMIT_EVERY == 0) commit();
    }
    commit();
  } catch (const OperationError& e) {
    result.error = e.what();
    result.message = e.what();
    result.cause = faults::cause(e);
  } catch (const std::exception& e) {
    failed(e);
  }
  // The offers stored before a failure stay stored, unless the store itself ended their
  // transaction (a full disk): those are gone and not counted.
  if (pending == 0 || !db.in_transaction()) return;
  try {
    commit();
  } catch (const std::exception& e) {
    failed(e);
    try {
      db.rollback();
    } catch (const std::exception&) {
      // Closing the connection discards them all the same.
    }
  }
}

// A store fault outside a pass ends the run with what was done so far; any other error is
// not the run's to word.
[[noreturn]] void store_failed(const std::exception& e, std::vector<RunResult> results) {
  if (!faults::describe(e)) throw;
  LOG.error("Base inutilisable pendant la récupération : {}", e.what());
  if (!results.empty() && !results.back().error) {
    const auto own = faults::describe_after(e, results.back().inserted, KEPT_ONE, KEPT_MANY);
    results.back().error = *own;
    results.back().message = *own;
    results.back().cause = faults::cause(e);
  }
  // The run as a whole says what all its passes kept.
  long long kept = 0;
  for (const RunResult& r : results) kept += r.inserted;
  throw StoreFailure(*faults::describe_after(e, kept, KEPT_ONE, KEPT_MANY), std::move(results));
}

// A reader or writer of the store's other connections may hold the log: what they hold
// waits for a later checkpoint, theirs or the next pass's.
void checkpoint_after_pass(db::Db& db) {
  try {
    db.script("PRAGMA wal_checkpoint(PASSIVE)");
  } catch (const std::exception& e) {
    LOG.warning("copie du journal dans la base reportée : {}", e.what());
  }
}

using Reader = sources::OfferStream (*)(const config::Config&);

// Each source's reader under the source's own name; SOURCES alone says the order.
constexpr std::pair<std::string_view, Reader> READERS[] = {
    {"adzuna", &sources::adzuna::fetch},
    {"france_travail", &sources::france_travail::fetch},
    {"gmail", [](const config::Config& c) { return sources::alerts::fetch(c); }},
};

// Its place in READERS, or READERS' size when it has none. (A place, not the function's
// address: an address compared with null is no constant in every build.)
constexpr std::size_t reader_index(std::string_view name) {
  std::size_t i = 0;
  while (i < std::size(READERS) && READERS[i].first != name) ++i;
  return i;
}

constexpr bool one_reader_per_source() {
  if (std::size(READERS) != SOURCES.size()) return false;
  for (std::string_view name : SOURCES)
    if (reader_index(name) == std::size(READERS)) return false;
  return true;
}
static_assert(one_reader_per_source(), "every source, and only those, has its reader");

}  // namespace

const std::vector<Source>& source_table() {
  static const std::vector<Source> table = [] {
    std::vector<Source> ordered;
    for (std::string_view name : SOURCES) ordered.push_back({name, READERS[reader_index(name)].second});
    return ordered;
  }();
  return table;
}

std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only) {
  return run(config, only, source_table());
}

std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only,
                           const std::vector<Source>& sources) {
  db::Db db;
  try {
    db = db::connect(config.db_path);
  } catch (const std::exception& e) {
    store_failed(e, {});
  }
  // A pass commits every few dozen offers, each commit adding its pages to the write-ahead
  // log, many of them the same index pages again: the log is copied into the store once, at
  // the pass's end, rather than during it.
  db.script("PRAGMA wal_autocheckpoint = 0");
  std::vector<RunResult> results;
  for (const Source& source : sources) {
    if (!wanted(source.name, only)) continue;
    if (!config::bool_setting(config, source.name, "enabled")) {
      LOG.info("{} désactivé dans config.toml", source.name);
      continue;
    }
    RunResult& result = results.emplace_back();
    result.source = source.name;
    try {
      const long long run_id = store::fetch_runs::start(db, source.name);
      pass(db, source, config, result);
      store::fetch_runs::finish(db, run_id, result.fetched, result.inserted, result.error);
    } catch (const std::exception& e) {
      store_failed(e, std::move(results));
    }
    checkpoint_after_pass(db);
  }
  db.close();
  return results;
}

}  // namespace veltora::fetch

#include "veltora/fetch.hpp"

#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/adzuna.hpp"
#include "veltora/sources/france_travail.hpp"
#include "veltora/sources/gmail_alerts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>

namespace veltora::fetch {
namespace {


constexpr log::Logger LOG("veltora.fetch");

bool wanted(std::string_view name, const std::vector<std::string>& only) {
  return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
}

// One pass over a source; the counters and the error of its result are filled as it goes.
// The offers at hand are written together, but no transaction stays open while the pass
// waits for a source: the interface's edits would wait out the store's busy time behind a
// slow service.
void pass(db::Db& db, const Source& source, const config::Config& config, RunResult& result) {
  try {
    sources::OfferStream offers = source.fetch(config);
    for (;;) {
      if (!offers.ready()) db.commit();
      auto offer = offers.next();
      if (!offer) break;
      ++result.fetched;
      if (db::upsert_offer(db, *offer)) ++result.inserted;
      offers.release(std::move(*offer));
      if (result.fetched % COMMIT_EVERY == 0) db.commit();
    }
  } catch (const OperationError& e) {
    result.error = e.what();
  } catch (const std::exception& e) {
    const std::string kind = sources::error_kind(e);
    LOG.error("Échec de {} : {}: {}", source.name, kind, e.what());
    result.error = kind + ": " + e.what();
  }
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

}  // namespace

const std::vector<Source>& source_table() {
  static const std::vector<Source> table = {
      {SOURCES[0], [](const config::Config& c) { return sources::france_travail::fetch(c); }},
      {SOURCES[1], [](const config::Config& c) { return sources::adzuna::fetch(c); }},
      {SOURCES[2],
       [](const config::Config& c) {
         auto alerts = std::make_shared<sources::gmail::OfferStream>(sources::gmail::fetch(c));
         return sources::OfferStream([alerts] { return alerts->next(); }, [alerts] { return alerts->ready(); });
       }},
  };
  return table;
}

std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only) {
  return run(config, only, source_table());
}

std::vector<RunResult> run(const config::Config& config, const std::vector<std::string>& only,
                           const std::vector<Source>& sources) {
  db::Db db = db::connect(config.db_path);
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
    RunResult result;
    result.source = source.name;
    const long long run_id = db::start_run(db, source.name);
    pass(db, source, config, result);
    // Also commits the offers stored since the last commit, so a failure keeps them.
    db::finish_run(db, run_id, result.fetched, result.inserted, result.error);
    checkpoint_after_pass(db);
    results.push_back(std::move(result));
  }
  db.close();
  return results;
}

}  // namespace veltora::fetch

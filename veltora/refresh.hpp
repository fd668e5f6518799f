#pragma once
// One refresh brings the offer list up to date: fetch from every enabled source, enrich
// descriptions, score the new offers, read the replies. The automatic refresh repeats it
// every auto_refresh_hours after the last successful fetch, scoring by message batch, then
// collects the batch results. A process-wide lock keeps two of them from running at once.
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/enrich.hpp"
#include "veltora/fetch.hpp"
#include "veltora/json.hpp"
#include "veltora/replies.hpp"
#include "veltora/scoring.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltora::refresh {

using Json = json::Json;

inline constexpr double MIN_DELAY = 60;
inline constexpr double TOLERANCE = 90;
inline constexpr double BACKOFF = 900;
inline constexpr double COLLECT_INTERVAL = 120;
inline constexpr int COLLECT_ATTEMPTS = 60;

// A lock that is only ever tried, never waited on; it may be released by another thread
// than the one that took it.
class TryLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a TryLock taken by try_lock() until its end.
class TryGuard {
 public:
  explicit TryGuard(TryLock& lock) : lock_(lock), owns_(lock.try_lock()) {}
  ~TryGuard() {
    if (owns_) lock_.unlock();
  }
  TryGuard(const TryGuard&) = delete;
  TryGuard& operator=(const TryGuard&) = delete;
  explicit operator bool() const { return owns_; }

 private:
  TryLock& lock_;
  bool owns_;
};

// One refresh or batch collection at a time, within this process.
extern TryLock REFRESH_LOCK;

// REFRESH_LOCK, and the same lock across the processes that share one store (a second
// engine, the command `run`): an advisory lock on the file beside the store
// (refresh_lock_file). Tried without waiting; held until the guard's end.
class RefreshGuard {
 public:
  explicit RefreshGuard(const config::Config& config);
  ~RefreshGuard();
  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;
  explicit operator bool() const { return owns_; }

 private:
  TryGuard local_;
  int fd_ = -1;
  bool owns_ = false;
};

// "data/veltora.db.refresh-lock" for the default store.
std::filesystem::path refresh_lock_file(const config::Config& config);

// The pipeline's steps: fetch::run, enrich::run, scoring::run (batch or not),
// replies::run, scoring::has_open_batches and scoring::collect_open by default; tests put
// their own in.
struct Steps {
  std::function<std::vector<fetch::RunResult>(const config::Config&)> fetch;
  std::function<enrich::EnrichSummary(const config::Config&)> enrich;
  std::function<scoring::ScoreSummary(const config::Config&, bool batch)> score;
  std::function<replies::RepliesSummary(const config::Config&)> replies;
  std::function<bool(const config::Config&)> has_open_batches;
  std::function<scoring::ScoreSummary(const config::Config&)> collect_open;
};
Steps default_steps();
// The steps refresh() and the automatic refresh use from now on (empty members: the real
// step). Set before any thread runs.
void set_steps(Steps steps);
Steps steps();

// {"inserted", "enriched", "scored", "prefiltered", "submitted", "replies_auto",
//  "replies_pending", "cost_usd", "errors", "problems"}. `errors` are text lines (the
// command line prints them); `problems` holds, for each line in the same order, what the
// interface reads instead of the text: {"step": "fetch", "score" or "replies", "source":
// the fetch source, "item": the offer, mail or batch the line names (none when the whole
// step failed), "offer": the offer id, "kind": kind_name(), "status": the HTTP status,
// "message": the failure's own text}, absent values null. The enrichment's failure, and any
// scoring failure other than an OperationError, fail the refresh.
Json refresh(const config::Config& config, bool batch = false);

// "YYYY-MM-DD HH:MM:SS" read as UTC; seconds since 1970. ValueError for another text.
double parse_utc(std::string_view text);
std::string format_utc(double seconds);
double now_utc();
// Seconds until the next automatic refresh: 60 without a last successful fetch, else until
// `last` plus `hours`, never under 60.
double refresh_delay(const std::optional<std::string>& last, double hours, double now);
double refresh_delay(const std::optional<std::string>& last, double hours);
// Now plus refresh_delay, "YYYY-MM-DD HH:MM:SS"; none when hours is 0 or less.
std::optional<std::string> next_refresh_at(const std::optional<std::string>& last, double hours);
// The latest finished_at of the fetch runs without error.
std::optional<std::string> last_fetch(db::Db& conn);
std::optional<std::string> last_fetch(const config::Config& config);

// The automatic refresh's clock and pauses. sleep() gives false when the thread must end
// (only tests end it).
struct Schedule {
  std::function<double()> now;
  std::function<bool(double seconds)> sleep;
};

// The thread "auto-refresh". Its destructor stops and joins it (tests; the commands keep
// it for the process's life).
class AutoRefresh {
 public:
  AutoRefresh(config::LiveConfig& live, double hours, Schedule schedule);
  ~AutoRefresh();
  AutoRefresh(const AutoRefresh&) = delete;
  AutoRefresh& operator=(const AutoRefresh&) = delete;
  double hours() const { return hours_; }
  void stop();

 private:
  bool pause(double seconds);

  double hours_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Reads auto_refresh_hours once; none when it is 0 or less, else the started thread.
// Without a schedule: the system clock and real pauses.
std::unique_ptr<AutoRefresh> start_auto_refresh(config::LiveConfig& live, Schedule schedule = {});

// The thread's loop, on the caller's thread, until schedule.sleep gives false.
void auto_refresh_loop(config::LiveConfig& live, double hours, const Schedule& schedule);

}  // namespace veltora::refresh

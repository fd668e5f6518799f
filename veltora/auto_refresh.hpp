#pragma once
// The automatic refresh: a thread that refreshes every auto_refresh_hours after the last
// successful fetch, scoring by message batch, then collects the batch results, taking the
// refresh lock for each. Its due time always follows from the store.
#include "veltora/config.hpp"
#include "veltora/db.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veltora::refresh {

inline constexpr double MIN_DELAY = 60;
inline constexpr double TOLERANCE = 90;
inline constexpr double BACKOFF = 900;
inline constexpr double COLLECT_INTERVAL = 120;
inline constexpr int COLLECT_ATTEMPTS = 60;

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

#include "veltora/auto_refresh.hpp"

#include "veltora/account.hpp"
#include "veltora/log.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/refresh.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/store/fetch_runs.hpp"
#include "veltora/utc_time.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace veltora::refresh {

namespace {

// The refresh is the local server's pipeline: its lines keep the server's name, the one the
// command line's log set-up knows for them.
constexpr log::Logger LOG("veltora.web.server");

// Collects the results of the open scoring batches, at most COLLECT_ATTEMPTS times.
// False when the schedule asked the thread to end.
bool collect_batches(config::LiveConfig& live, const Schedule& schedule) {
  const Steps s = steps();
  for (int attempt = 0; attempt < COLLECT_ATTEMPTS; ++attempt) {
    bool open = false;
    try {
      open = s.has_open_batches(*live.get());
    } catch (const std::exception& e) {
      LOG.failure("Rafraîchissement automatique : lots de classement illisibles", e);
      return true;
    }
    if (!open) return true;
    if (!schedule.sleep(COLLECT_INTERVAL)) return false;
    RefreshGuard guard(*live.get());
    if (!guard) continue;
    try {
      const long long scored = s.collect_open(*live.get()).scored;
      if (scored > 0) LOG.info("Lot de classement récupéré : {} offre(s) notée(s)", scored);
    } catch (const std::exception& e) {
      LOG.failure("Échec de la récupération du lot de classement", e);
    }
  }
  return true;
}

}  // namespace

// --- schedule ----------------------------------------------------------------------------

double refresh_delay(const std::optional<std::string>& last, double hours, double now) {
  if (!last) return MIN_DELAY;
  const double due = parse_utc(*last) + hours * 3600.0;
  return std::max(MIN_DELAY, due - now);
}

double refresh_delay(const std::optional<std::string>& last, double hours) {
  return refresh_delay(last, hours, now_utc());
}

std::optional<std::string> next_refresh_at(const std::optional<std::string>& last, double hours) {
  if (!(hours > 0)) return std::nullopt;
  const double now = now_utc();
  return format_utc(now + refresh_delay(last, hours, now));
}

std::optional<std::string> last_fetch(db::Db& conn) { return store::fetch_runs::last_success(conn); }

std::optional<std::string> last_fetch(const config::Config& config) {
  db::Db conn = db::connect(config.db_path);
  return last_fetch(conn);
}

// --- the thread --------------------------------------------------------------------------

void auto_refresh_loop(config::LiveConfig& live, double hours, const Schedule& schedule) {
  const std::function<double()> now = schedule.now ? schedule.now : now_utc;
  for (;;) {
    double delay = MIN_DELAY;
    try {
      delay = refresh_delay(last_fetch(*live.get()), hours, now());
    } catch (const std::exception& e) {
      LOG.failure("Rafraîchissement automatique : dernière récupération illisible", e);
    }
    if (!schedule.sleep(delay)) return;

    try {
      const auto config = live.get();
      // A refresh by the interface or a command may have moved the due time meanwhile.
      if (refresh_delay(last_fetch(*config), hours, now()) > TOLERANCE) continue;
      if (onboarding::needed(*config)) continue;
      if (account::status().value("required", false)) continue;
    } catch (const std::exception& e) {
      LOG.failure("Rafraîchissement automatique : état illisible", e);
      continue;
    }

    bool go_on = true;
    {
      RefreshGuard guard(*live.get());
      if (!guard) continue;
      try {
        const Json result = refresh(*live.get(), true);
        LOG.info("Rafraîchissement automatique : {} nouvelle(s) offre(s)", result.value("inserted", 0LL));
      } catch (const std::exception& e) {
        LOG.failure("Échec du rafraîchissement automatique", e);
        // The lock stays held: no refresh from the interface and no collection meanwhile.
        go_on = schedule.sleep(BACKOFF);
      }
    }
    if (!go_on) return;
    if (!collect_batches(live, schedule)) return;
  }
}

AutoRefresh::AutoRefresh(config::LiveConfig& live, double hours, Schedule schedule) : hours_(hours) {
  Schedule wrapped;
  wrapped.now = schedule.now;
  if (schedule.sleep) {
    wrapped.sleep = [this, sleep = schedule.sleep](double seconds) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      if (!sleep(seconds)) return false;
      std::lock_guard lock(mutex_);
      return !stopping_;
    };
  } else {
    wrapped.sleep = [this](double seconds) { return pause(seconds); };
  }
  thread_ = std::thread([this, &live, hours, wrapped] {
    ::pthread_setname_np(::pthread_self(), "auto-refresh");
    try {
      auto_refresh_loop(live, hours, wrapped);
    } catch (const std::exception& e) {
      LOG.failure("Rafraîchissement automatique arrêté", e);
    } catch (...) {
      LOG.error("Rafraîchissement automatique arrêté");
    }
  });
}

AutoRefresh::~AutoRefresh() { stop(); }

void AutoRefresh::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool AutoRefresh::pause(double seconds) {
  // At most a day at a time: the loop computes the delay again when it wakes up, and a
  // huge period must not overflow the clock.
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, 86400.0);
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
  return !stopping_;
}

std::unique_ptr<AutoRefresh> start_auto_refresh(config::LiveConfig& live, Schedule schedule) {
  const double hours = live.get()->auto_refresh_hours;
  if (!(hours > 0)) return nullptr;
  return std::make_unique<AutoRefresh>(live, hours, std::move(schedule));
}

}  // namespace veltora::refresh

#include "veltora/refresh.hpp"

#include "veltora/account.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/log.hpp"
#include "veltora/store/fetch_runs.hpp"
#include "veltora/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

namespace veltora::refresh {

namespace {

// The refresh is the local server's pipeline: its lines keep the server's name, the one the
// command line's log set-up knows for them.
constexpr log::Logger LOG("veltora.web.server");

}  // namespace

TryLock REFRESH_LOCK;

std::filesystem::path refresh_lock_file(const config::Config& config) {
  return std::filesystem::path(config.db_path.native() + ".refresh-lock");
}

RefreshGuard::RefreshGuard(const config::Config& config) : local_(REFRESH_LOCK) {
  if (!local_) return;
  const std::filesystem::path file = refresh_lock_file(config);
  const auto open_lock = [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); };
  fd_ = open_lock();
  if (fd_ < 0 && errno == ENOENT) {
    // A store not made yet: the store makes its own folder.
    try {
      db::connect(config.db_path);
    } catch (const std::exception&) {
      // The refresh reports what keeps the store from being made.
    }
    fd_ = open_lock();
  }
  if (fd_ < 0) {
    // The refresh itself will tell what is wrong with the folder.
    LOG.warning("Verrou de mise à jour {} inaccessible : {}", text::sanitize(file.string()), std::strerror(errno));
    owns_ = true;
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    owns_ = true;
    return;
  }
  const int err = errno;
  if (err != EWOULDBLOCK) {
    LOG.warning("Verrou de mise à jour {} inutilisable : {}", text::sanitize(file.string()), std::strerror(err));
    owns_ = true;
    return;
  }
  ::close(fd_);
  fd_ = -1;
}

RefreshGuard::~RefreshGuard() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::mutex steps_mutex;

Steps& current_steps() {
  static Steps s = default_steps();
  return s;
}

template <typename F>
void fill(F& slot, const F& fallback) {
  if (!slot) slot = fallback;
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// The result's errors, and beside each line the same failure as the interface reads it.
struct Problems {
  std::vector<std::string> errors;
  Json problems = Json::array();

  void add(std::string line, std::string_view step, const std::optional<std::string>& source,
           const std::optional<std::string>& item, std::optional<long long> offer, const faults::Cause& cause,
           const std::string& message) {
    errors.push_back(std::move(line));
    Json p = Json::object();
    p["step"] = std::string(step);
    p["source"] = or_null(source);
    p["item"] = or_null(item);
    p["offer"] = offer ? Json(*offer) : Json();
    p["kind"] = std::string(kind_name(cause.kind));
    p["status"] = cause.status ? Json(cause.status) : Json();
    p["message"] = message;
    problems.push_back(std::move(p));
  }

  // A summary's item lines behind `prefix`. Lines without their failure (a summary not
  // made by its step) are told as they stand.
  void add_items(std::string_view prefix, std::string_view step, const std::vector<std::string>& lines,
                 const std::vector<faults::ItemFailure>& failures) {
    const bool paired = failures.size() == lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string line = std::string(prefix) + lines[i];
      if (paired) {
        const faults::ItemFailure& f = failures[i];
        add(line, step, std::nullopt, f.item, f.offer, f.cause, f.error);
      } else {
        add(line, step, std::nullopt, lines[i], std::nullopt, {}, lines[i]);
      }
    }
  }
};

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

Steps default_steps() {
  Steps s;
  s.fetch = [](const config::Config& c) { return fetch::run(c); };
  s.enrich = [](const config::Config& c) { return enrich::run(c); };
  s.score = [](const config::Config& c, bool batch) { return scoring::run(c, std::nullopt, std::nullopt, batch); };
  s.replies = [](const config::Config& c) { return replies::run(c); };
  s.has_open_batches = [](const config::Config& c) { return scoring::has_open_batches(c); };
  s.collect_open = [](const config::Config& c) { return scoring::collect_open(c); };
  return s;
}

void set_steps(Steps next) {
  const Steps real = default_steps();
  fill(next.fetch, real.fetch);
  fill(next.enrich, real.enrich);
  fill(next.score, real.score);
  fill(next.replies, real.replies);
  fill(next.has_open_batches, real.has_open_batches);
  fill(next.collect_open, real.collect_open);
  std::lock_guard lock(steps_mutex);
  current_steps() = std::move(next);
}

Steps steps() {
  std::lock_guard lock(steps_mutex);
  return current_steps();
}

Json refresh(const config::Config& config, bool batch) {
  const Steps s = steps();
  const std::vector<fetch::RunResult> runs = s.fetch(config);
  const long long enriched = s.enrich(config).enriched;

  Problems told;
  long long inserted = 0;
  for (const auto& run : runs) {
    inserted += run.inserted;
    if (run.error)
      told.add(run.source + " : " + *run.error, "fetch", run.source, std::nullopt, std::nullopt, run.cause,
               run.message.empty() ? *run.error : run.message);
  }

  scoring::ScoreSummary score;
  try {
    score = s.score(config, batch);
  } catch (const OperationError& e) {
    score = scoring::ScoreSummary{};
    told.add(e.what(), "score", std::nullopt, std::nullopt, std::nullopt, faults::cause(e), e.what());
  }

  replies::RepliesSummary answers;
  try {
    answers = s.replies(config);
  } catch (const std::exception& e) {
    LOG.failure("Échec de la lecture des réponses", e);
    answers = replies::RepliesSummary{};
    told.add(std::string("réponses : ") + e.what(), "replies", std::nullopt, std::nullopt, std::nullopt,
             faults::cause(e), e.what());
  }

  told.add_items("non classée ", "score", score.errors, score.failures);
  told.add_items("mail non classé ", "replies", answers.errors, answers.failures);

  Json result = Json::object();
  result["inserted"] = inserted;
  result["enriched"] = enriched;
  result["scored"] = score.scored;
  result["prefiltered"] = score.prefiltered;
  result["submitted"] = score.submitted;
  result["replies_auto"] = answers.automatic;
  result["replies_pending"] = answers.pending;
  result["cost_usd"] = rounded(score.cost_usd + answers.cost_usd, 3);
  result["errors"] = told.errors;
  result["problems"] = std::move(told.problems);
  return result;
}

// --- schedule ----------------------------------------------------------------------------

double parse_utc(std::string_view text) {
  // Exactly "YYYY-MM-DD HH:MM:SS", as the store writes it.
  static constexpr std::string_view shape = "0000-00-00 00:00:00";
  bool ok = text.size() == shape.size();
  for (std::size_t i = 0; ok && i < shape.size(); ++i)
    ok = shape[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
  if (!ok) throw ValueError(fmt::format("date UTC illisible : {}", text));
  const auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    throw ValueError(fmt::format("date UTC illisible : {}", text));
  return static_cast<double>(::timegm(&tm));
}

std::string format_utc(double seconds) {
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

double now_utc() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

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

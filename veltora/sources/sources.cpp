/*
 * Gives the job-search sources one HTTP request with retries, readers that turn a service's JSON
 * into offers, and a stream that reads pages ahead. A source typically sends through request(),
 * parses the answer with read_listing(), and wraps its page reader in read_ahead(). There a
 * reading thread queues pages, a finishing thread writes their texts, and next() hands the offers
 * out; one mutex and one condition variable guard the queues between the three threads. Answers of
 * the wrong shape become AnswerError through unexpected() or date_field(). The replaceable pause
 * behind sleep() is process-wide state with its own mutex.
 */
#include "veltora/sources/sources.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

namespace veltora::sources {
namespace {

constexpr log::Logger logger("veltora.sources");

struct SleepSlot {
  std::mutex mutex;
  SleepFunction sleep;
};
// A function-local static is built at its first use, under the language's own locking, so the slot
// is ready even for a call made while other globals are still being initialised.
SleepSlot& sleep_slot() {
  static SleepSlot slot;
  return slot;
}

// "Retry-After" in seconds when it is digits only (an HTTP date is ignored), capped.
std::optional<long long> retry_after(const http::Response& response) {
  auto value = response.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  long long seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at each digit, not once at the end, keeps a very long number from overflowing:
    // "9999" goes 9, 99, 300, 300. The loop still runs to the end, so "9999x" is ignored rather
    // than read as 300.
    seconds = std::min(MAX_RETRY_AFTER, seconds * 10 + (c - '0'));
  }
  return seconds;
}

// The reading thread hands each page to the finishing thread, which writes its offers' texts
// while the next page is asked for and parsed; the caller takes the offers from its queue.
class ReadAhead {
 public:
  ReadAhead(PageReader read_page, std::size_t ahead)
      : read_page_(std::move(read_page)), ahead_(std::max<std::size_t>(ahead, 1)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Called by one thread at a time, since started_ is read and written outside the lock. Offers
  // already finished are handed out before a failure is raised.
  std::optional<models::Offer> next() {
    if (!started_) {
      reader_ = std::jthread([this](std::stop_token stop) { read(stop); });
      finisher_ = std::jthread([this](std::stop_token stop) { finish(stop); });
      started_ = true;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !offers_.empty() || finished_; });
    if (offers_.empty()) {
      // The exchange clears the error as it is raised, so it surfaces once and a later call gives
      // the end of the stream.
      if (auto error = std::exchange(error_, nullptr)) std::rethrow_exception(error);
      return std::nullopt;
    }
    models::Offer offer = std::move(offers_.front());
    offers_.pop_front();
    // The reader waits while offers_ and unfinished_ together reach ahead_, and this is the one
    // place where that sum goes down, by one. So only the step from ahead_ to ahead_ - 1 can let
    // it go on: with ahead_ at 200, the pop that leaves 199 notifies and the next ones need not.
    const bool wake = offers_.size() + unfinished_ + 1 == ahead_;  // the reader waits for room
    lock.unlock();
    if (wake) changed_.notify_all();
    return offer;
  }

  // A page read and not yet finished waits for no request either.
  bool ready() {
    std::lock_guard lock(mutex_);
    return !offers_.empty() || unfinished_ > 0;
  }

  // Spent offers are freed on the reading thread between two pages; the last few, with the
  // stream.
  void release(models::Offer&& offer) {
    std::lock_guard lock(mutex_);
    // After read_all_ the reader no longer empties spent_, so the offer is not moved from and
    // stays with whoever passed it.
    if (!read_all_) spent_.push_back(std::move(offer));
  }

 private:
  // Body of the reading thread: wait for room, free the spent offers, read one page, queue it.
  // Room is checked before a page and not within it, so the total can pass ahead_ by up to a page
  // less one offer.
  void read(std::stop_token stop) {
    std::exception_ptr error;
    try {
      for (;;) {
        std::vector<models::Offer> spent;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, stop, [&] { return offers_.size() + unfinished_ < ahead_; });
          // The wait also ends on a stop request, whether or not there is room, so the stop is
          // tested before another page is asked for.
          if (stop.stop_requested()) return;
          spent.swap(spent_);
        }
        // Freed after the lock is dropped, so that next() and release() are not held up by the
        // destructors.
        spent.clear();
        // Runs without the lock, since it may wait on the network while the caller goes on taking
        // offers.
        std::optional<std::vector<models::Offer>> page = read_page_();
        {
          std::lock_guard lock(mutex_);
          if (!page) {
            read_all_ = true;
          } else {
            // Counted under the same lock as the push, so ready() and the room test never see a
            // queued page that is not counted.
            unfinished_ += page->size();
            pages_.push_back(std::move(*page));
          }
        }
        changed_.notify_all();
        if (!page) return;
      }
    } catch (...) {
      error = std::current_exception();
    }
    // Handed over with the pages read before it, which are finished first.
    {
      std::lock_guard lock(mutex_);
      // The first failure is kept: one already recorded by the finisher is not replaced.
      if (!error_) error_ = std::move(error);
      read_all_ = true;
    }
    changed_.notify_all();
  }

  // Body of the finishing thread. It leaves the loop only once pages_ is empty and read_all_ is
  // set, so pages read before a failure still reach the caller. On a stop it returns without
  // setting finished_, as the stream is then being destroyed and nobody waits in next().
  void finish(std::stop_token stop) {
    try {
      for (;;) {
        std::vector<models::Offer> page;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, stop, [&] { return !pages_.empty() || read_all_; });
          if (stop.stop_requested()) return;
          if (pages_.empty()) break;
          page = std::move(pages_.front());
          pages_.pop_front();
        }
        // Written here rather than on the storing or the reading thread: the raw text from
        // the item's own bytes where the source kept them, else from the parsed item.
        for (models::Offer& offer : page) {
          offer.raw_text = offer.raw_text ? json::respaced(*offer.raw_text) : json::dump_spaced(offer.raw);
          offer.search_text = store::offers::search_text(offer);
        }
        {
          std::lock_guard lock(mutex_);
          // The page moves from unfinished_ to offers_ under one lock, so their sum stays the same
          // and ready() does not turn false in between.
          unfinished_ -= page.size();
          for (models::Offer& offer : page) offers_.push_back(std::move(offer));
        }
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
    // The caller alone owns the error from here.
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  PageReader read_page_;
  const std::size_t ahead_;
  bool started_ = false;  // the caller's alone
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::vector<models::Offer>> pages_;  // read, their texts not written yet
  std::size_t unfinished_ = 0;                     // their offers, and those being finished
  bool read_all_ = false;                          // the reader is done, or failed
  std::deque<models::Offer> offers_;
  std::vector<models::Offer> spent_;
  bool finished_ = false;
  std::exception_ptr error_;
  std::jthread finisher_;
  std::jthread reader_;  // last: stopped and joined first, then the finisher, before the members they use go
};

}  // namespace

OfferStream read_ahead(PageReader read_page, std::size_t page_size) {
  // The three functions share one ReadAhead, which cannot be copied as std::function requires of
  // what it holds; the last of them to go stops and joins the threads. With pages of 50 offers,
  // ahead is 50 * 4 = 200; a page_size of 0 counts as 1.
  auto reader = std::make_shared<ReadAhead>(std::move(read_page), std::max<std::size_t>(page_size, 1) * READ_AHEAD_PAGES);
  return OfferStream([reader] { return reader->next(); }, [reader] { return reader->ready(); },
                     [reader](models::Offer&& offer) { reader->release(std::move(offer)); });
}

void set_sleep(SleepFunction f) {
  auto& slot = sleep_slot();
  std::lock_guard lock(slot.mutex);
  slot.sleep = std::move(f);
}

void sleep(double seconds) {
  SleepFunction f;
  {
    auto& slot = sleep_slot();
    std::lock_guard lock(slot.mutex);
    // Copied so that the call is made without the lock: a replacement may then call set_sleep()
    // itself, and threads pausing at once do not wait for each other.
    f = slot.sleep;
  }
  if (f) {
    f(seconds);
    return;
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

http::Response request(const http::Client& client, std::string_view method, std::string_view url, int retries,
                       const RequestOptions& options) {
  // A negative retries still gives one attempt.
  const int attempts = std::max(0, retries) + 1;
  const std::string shown = http::display_url(url);
  for (int attempt = 0;; ++attempt) {
    // Doubles from one second: the default 4 retries pause 1, 2, 4 and 8 seconds, 15 in all,
    // before the fifth and last attempt. The bound on the shift keeps the value in range however
    // many retries are asked for.
    long long pause = 1LL << std::min(attempt, 30);
    const bool last = attempt + 1 >= attempts;
    // Built anew at each attempt, because send() is given the request by move.
    http::Request r;
    r.method = std::string(method);
    r.url = std::string(url);
    r.query = options.query;
    r.headers = options.headers;
    r.secret = options.secret;
    if (options.form) r.form(*options.form);
    std::string why;
    try {
      http::Response response = client.send(std::move(r));
      const int status = response.status;
      if (status != 429 && status < 500) {
        response.raise_for_status();
        return response;
      }
      // On the last attempt the status error leaves the loop from here; it is not a
      // TransportError, so the handler below does not take it for one more retry.
      if (last) response.raise_for_status();
      // The longer of the two pauses wins: on the first attempt "5" gives 5 seconds, while "0"
      // leaves 1.
      if (auto wait = retry_after(response)) pause = std::max(pause, *wait);
      why = "HTTP " + std::to_string(status);
    } catch (const http::TransportError& e) {
      if (last) throw;
      why = e.detail;
    }
    logger.warning("{} {} : {}, nouvel essai dans {}s", method, shown, why, pause);
    sleep(static_cast<double>(pause));
  }
}

http::Client make_client(http::Fields headers) {
  http::Options o;
  o.timeout = REQUEST_TIMEOUT;
  // A redirect thus comes back as a plain status, which request() turns into an error.
  o.follow_redirects = false;
  o.max_body = MAX_ANSWER;
  o.headers = std::move(headers);
  return http::Client(std::move(o));
}

std::string host_setting(const std::string& variable, std::string_view fallback) {
  // A value made only of blanks or slashes ends up empty and gives the fallback, which is returned
  // as it is, its own trailing slash included.
  std::string v = text::trim(config::getenv(variable).value_or(""));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v.empty() ? std::string(fallback) : v;
}

json::Json answer_json(const http::Response& response) {
  try {
    return json::parse(response.body);
  } catch (const InputError&) {
    unexpected(response, "pas du JSON");
  }
}

Listing read_listing(const http::Response& response, std::string_view member, std::size_t take,
                     const std::function<models::Offer(const json::Json&)>& parse,
                     const std::function<void(const AnswerError&)>& refused) {
  Listing out;
  std::vector<std::string_view> bytes;
  try {
    out.answer = json::parse_keeping_spans(response.body, member, bytes);
  } catch (const InputError&) {
    unexpected(response, "pas du JSON");
  }
  if (!out.answer.is_object()) unexpected(response, "pas un objet JSON");
  json::Json items = json::Json::array();
  // An absent or null member counts as an empty list; any other type is an error.
  if (auto it = out.answer.find(member); it != out.answer.end() && !it->is_null()) {
    if (!it->is_array()) unexpected(response, fmt::format("« {} » n'est pas une liste", member));
    items = std::move(*it);
  }
  // Counted before `take` applies, so a caller can tell a full page from a short one: 50 items
  // with a take of 20 give listed 50 and at most 20 offers.
  out.listed = items.size();
  // Only objects and arrays have their bytes kept: with any other item among them, the
  // spans no longer match the items one to one.
  const bool own_bytes = bytes.size() == items.size();
  const std::size_t n = std::min(take, items.size());
  for (std::size_t i = 0; i < n; ++i) {
    try {
      models::Offer o = parse(items[i]);
      if (own_bytes) {
        // The spans are views, so the bytes are copied for the offer to outlive the response.
        o.raw_text = std::string(bytes[i]);
        o.raw = json::Json();
      } else {
        // Moved only after parse() has read the item.
        o.raw = std::move(items[i]);
      }
      out.offers.push_back(std::move(o));
    } catch (const AnswerError& e) {
      // Only AnswerError skips an item; any other exception from parse() ends the whole listing.
      refused(e);
    }
  }
  return out;
}

// Never returns, which answer_json() relies on: it has no return after its handler.
void unexpected(const http::Response& response, std::string_view what) {
  throw AnswerError(fmt::format("{} {} : réponse inattendue ({})", response.method, http::display_url(response.url),
                                what));
}

std::optional<std::string> text_field(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // An empty text is returned as such, unlike in id_field().
  return it->get<std::string>();
}

std::optional<std::string> text_field(const json::Json& object, std::string_view outer, std::string_view inner) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(outer);
  if (it == object.end()) return std::nullopt;
  return text_field(*it, inner);
}

std::optional<std::string> id_field(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  // The number 42 and the text "42" both give "42"; a fraction, a boolean or an empty text gives
  // none.
  if (it->is_number_integer() || it->is_number_unsigned()) return json::dump(*it);
  return std::nullopt;
}

std::optional<models::DateTime> date_field(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) {
    if (auto d = models::DateTime::parse(it->get<std::string>())) return d;
  }
  // Reached by a text that does not parse and by any other type, such as a number. The value
  // quoted is sanitized and cut short, as it comes from the service.
  throw AnswerError(fmt::format("offre à la date illisible « {} » : {}", key,
                                text::cut(text::sanitize(json::dump(*it)), 40)));
}

bool is_web_address(std::string_view url) {
  auto parts = http::parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

// The first match wins, so a class must be tested before any base of its own in this list, or it
// would be recorded under the base's name.
std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const http::StatusError*>(&e)) return "StatusError";
  if (dynamic_cast<const http::TransportError*>(&e)) return "TransportError";
  if (dynamic_cast<const http::TooLargeError*>(&e)) return "TooLargeError";
  if (dynamic_cast<const http::RefusedError*>(&e)) return "RefusedError";
  if (dynamic_cast<const http::HttpError*>(&e)) return "HttpError";
  if (dynamic_cast<const AnswerError*>(&e)) return "AnswerError";
  if (dynamic_cast<const InputError*>(&e)) return "InputError";
  if (dynamic_cast<const OperationError*>(&e)) return "OperationError";
  if (dynamic_cast<const AuthError*>(&e)) return "AuthError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const db::DbError*>(&e)) return "DbError";
  return "Error";
}

}  // namespace veltora::sources

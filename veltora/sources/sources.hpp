#pragma once
// What the job-search sources share: the retrying request, the offer stream they hand to
// the fetch run and its read-ahead, their replaceable pause and the error of an unexpected
// answer.
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/stream.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::sources {

inline constexpr int DEFAULT_RETRIES = 4;
// A "Retry-After" above this many seconds is cut to it: a broken or hostile answer must not
// park the refresh for hours.
inline constexpr long long MAX_RETRY_AFTER = 300;
// Bound of one answer of a job-search service; a page of offers is far smaller.
inline constexpr std::size_t MAX_ANSWER = 20u * 1024u * 1024u;
inline constexpr double REQUEST_TIMEOUT = 30.0;

// An answer that is not what the service is expected to send (not JSON, another shape, an
// item without a required field). The message names the request, never its query or form.
struct AnswerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The offers of a source. Nothing is requested before the first next().
using OfferStream = Stream<models::Offer>;

// One more page of a paged source: its offers (perhaps none), or none at the end.
using PageReader = std::function<std::optional<std::vector<models::Offer>>()>;

// Pages read ahead of the caller: enough to cover a slow answer while the store writes.
constexpr std::size_t READ_AHEAD_PAGES = 4;

// The offers of a paged source, read a few pages ahead of the caller on a thread of the
// stream's own, so the next pages are asked for while the caller stores the current one; a
// second thread writes each page's texts meanwhile. `read_page` runs on the first thread
// only, from the first next(), and reads again whenever fewer than READ_AHEAD_PAGES pages of
// `page_size` offers wait. Each offer comes with its `raw_text` in the stored form (a
// `raw_text` that `read_page` gave is the item's own JSON bytes) and its `search_text`. ready()
// is true while an offer or a page read waits. A failure surfaces from next() once the
// offers read before it are handed out. Destroying the stream lets the page being read
// finish, then stops.
OfferStream read_ahead(PageReader read_page, std::size_t page_size);

// Options of one request: query parameters, headers, a form body.
struct RequestOptions {
  http::Fields query;
  http::Fields headers;
  std::optional<http::Fields> form;
  // The query or the form carries a secret (a key, a client secret): never over plain http
  // to another host than loopback, never after a redirect.
  bool secret = false;
};

// Sends the request up to retries + 1 times. A transport failure, a 429 or a 5xx is tried
// again after 1, 2, 4, 8 ... seconds (a "Retry-After" of digits only lengthens the pause, up
// to MAX_RETRY_AFTER), each retry logged as a WARNING naming the address without its query.
// Gives the 2xx answer; raises http::StatusError for any other status (at once, but for 429
// and 5xx on the last attempt), the transport error of the last attempt unchanged, and the
// client's other errors (too large, refused) at once.
http::Response request(const http::Client& client, std::string_view method, std::string_view url,
                       int retries = DEFAULT_RETRIES, const RequestOptions& options = {});

// The pause between attempts and between pages, in seconds. Tests replace it; an empty
// function restores the real sleep.
using SleepFunction = std::function<void(double seconds)>;
void set_sleep(SleepFunction sleep);
void sleep(double seconds);

// The client the sources use: time-out 30 s, redirects not followed, answers bounded by
// MAX_ANSWER, the given headers on every request.
http::Client make_client(http::Fields headers = {});

// A host setting: the variable's value (real environment, else .env) without trailing "/",
// else the fallback.
std::string host_setting(const std::string& variable, std::string_view fallback);

// --- reading the services' answers --------------------------------------------------------
// The body as JSON; AnswerError "{method} {address} : réponse inattendue (pas du JSON)".
json::Json answer_json(const http::Response& response);
// The offers of an answer that lists its items in the array `member` of its object: at most
// `take` of them, each made by `parse` (every field but the raw ones) and given its item's
// own bytes as `raw_text` (`raw` left null), which read_ahead puts in the stored form, so
// that no item is written again from its parsed form; where the bytes of the items cannot
// be told apart, `raw` is the item itself. An item that `parse` refuses with AnswerError
// goes to `refused`. AnswerError (as answer_json) when the answer is no JSON object or the
// member no list.
struct Listing {
  json::Json answer;       // the answer's object, the member's items taken out
  std::size_t listed = 0;  // the items the member holds
  std::vector<models::Offer> offers;
};
Listing read_listing(const http::Response& response, std::string_view member, std::size_t take,
                     const std::function<models::Offer(const json::Json&)>& parse,
                     const std::function<void(const AnswerError&)>& refused);
// AnswerError "{method} {address} : réponse inattendue ({what})".
[[noreturn]] void unexpected(const http::Response& response, std::string_view what);
// A member that is a text; none when absent or of another type.
std::optional<std::string> text_field(const json::Json& object, std::string_view key);
// object[outer][inner] when that is a text.
std::optional<std::string> text_field(const json::Json& object, std::string_view outer, std::string_view inner);
// An identifier as text (a text as it is, a whole number in digits); none else.
std::optional<std::string> id_field(const json::Json& object, std::string_view key);
// An ISO 8601 date and time; none when absent or null; AnswerError when it does not read.
std::optional<models::DateTime> date_field(const json::Json& object, std::string_view key);
// An absolute http or https address.
bool is_web_address(std::string_view url);

// The short name of an error's kind ("StatusError", "TransportError", "AnswerError" ...),
// written before its message where a failure is recorded.
std::string error_kind(const std::exception& error);

}  // namespace veltora::sources

#pragma once
// The engine's one HTTPS client, over libcurl. Every outside call goes through it.
//
// A Client is immutable once made and may be shared by any number of threads; each request
// runs on an easy handle owned by the calling thread. Only http and https are spoken, also
// after a redirect. Error texts name the method, the address without its query and, for an
// answer, the status and its reason: never a header, a query or a body.
#include "base/transfer.hpp"
#include "veltora/json.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::http {

using Json = json::Json;
// Ordered name/value pairs: headers, query parameters, form fields.
using Fields = std::vector<std::pair<std::string, std::string>>;

// --- addresses -------------------------------------------------------------------------
// Percent-encoding of everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string url_encode(std::string_view text);
// Percent-decoding; with plus_as_space, "+" gives a blank (form and query bodies).
std::string url_decode(std::string_view text, bool plus_as_space = false);
// "a=1&b=x%20y": query strings (blanks as %20).
std::string build_query(const Fields& params);
// "a=1&b=x+y": application/x-www-form-urlencoded bodies.
std::string form_encode(const Fields& fields);
// Pairs of a query string or a form body, decoded, in order ("+" as a blank).
Fields parse_query(std::string_view query);
// The address with the parameters appended after "?" or "&".
std::string with_query(std::string_view url, const Fields& params);
// The address as it may be shown or logged: scheme, host, port and path only (no user
// information, query or fragment). An address that does not parse gives "<adresse invalide>".
std::string display_url(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 without brackets
  int port = 0;        // the explicit or default port
  std::string path;    // "/" at least
  std::string query;   // without "?"
};
// Parsed by libcurl's URL reader; none for an address that is not absolute.
std::optional<UrlParts> parse_url(std::string_view url);
// localhost, 127.0.0.0/8 or ::1.
bool is_loopback_host(std::string_view host);
// A numeric IPv4 or IPv6 address that is not globally reachable: every range the IANA
// special-purpose registries mark so (loopback, private, shared 100.64/10, link-local,
// documentation, benchmarking, reserved, unique-local, ...), multicast and broadcast, with
// the registries' globally reachable exceptions; IPv4-mapped, NAT64 (64:ff9b::/96) and 6to4
// addresses are judged by the IPv4 address they carry. False for a name or anything that
// does not parse.
bool is_local_address(std::string_view address);

// --- errors ----------------------------------------------------------------------------
// Every failure of a request; the message carries method and shown address only.
struct HttpError : std::runtime_error {
  HttpError(const std::string& message, std::string method, std::string url)
      : std::runtime_error(message), method(std::move(method)), url(std::move(url)) {}
  std::string method;  // "GET", ...
  std::string url;     // display_url of the address
};

// No answer: the connection failed, the name did not resolve, the time-out passed, the
// connection or the protocol broke.
struct TransportError : HttpError {
  using Kind = transfer::Kind;
  TransportError(const std::string& message, std::string method, std::string url, Kind kind, std::string detail)
      : HttpError(message, std::move(method), std::move(url)), kind(kind), detail(std::move(detail)) {}
  Kind kind;
  std::string detail;  // the short reason alone ("délai dépassé"), for callers that name the address themselves
};

// An answer whose status the caller does not accept ("HTTP 404 Not Found : GET https://…").
struct StatusError : HttpError {
  StatusError(const std::string& message, std::string method, std::string url, int status, std::string reason)
      : HttpError(message, std::move(method), std::move(url)), status(status), reason(std::move(reason)) {}
  int status;
  std::string reason;
};

// An answer body above the request's size bound.
struct TooLargeError : HttpError {
  using HttpError::HttpError;
};

// A request the client will not send: another scheme than http or https, an address that
// does not parse, or a secret over plain http to a host other than loopback.
struct RefusedError : HttpError {
  using HttpError::HttpError;
};

// A connection to a local address refused by Options::public_only ("adresse locale refusée").
struct LocalAddressError : RefusedError {
  using RefusedError::RefusedError;
};
inline constexpr std::string_view LOCAL_REFUSED = "adresse locale refusée";

// --- requests and answers ----------------------------------------------------------------
inline constexpr std::size_t DEFAULT_MAX_BODY = 32u * 1024u * 1024u;

struct Request {
  std::string method = "GET";
  std::string url;
  Fields query;    // appended to url
  Fields headers;  // after the client's own; a header named again replaces the client's
  std::optional<std::string> body;
  // Seconds; none takes the client's setting, 0 means no limit.
  std::optional<double> timeout;
  std::optional<double> connect_timeout;
  // Redirects (301, 302, 303, 307, 308) are followed only when asked. Once the chain leaves
  // the first address's origin (scheme, host, port), only Accept, Accept-Language and
  // User-Agent of the caller's headers go along (and Content-Type with a body kept by a 307
  // or 308). 303, and 301 or 302 after a POST, continue as a GET without the body.
  std::optional<bool> follow_redirects;
  std::optional<int> max_redirects;
  std::optional<std::size_t> max_body;
  // The request carries a secret outside the usual headers (a form field, a query
  // parameter). Requests with Authorization, Proxy-Authorization, Cookie or x-api-key
  // headers are always taken as carrying one. Such requests never follow a redirect and are
  // refused over plain http to a host other than loopback. Loopback addresses
  // (127.0.0.0/8, ::1, localhost) never go through a proxy.
  bool secret = false;
  // None: the client's Options::public_only.
  std::optional<bool> public_only;

  // Body helpers: they also set the content type.
  Request& json(const Json& value);
  Request& form(const Fields& fields);
  Request& header(std::string name, std::string value);
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase, else the standard one
  Fields headers;      // of the last answer when redirects were followed, in order
  std::string body;
  std::string url;  // the address that answered (may hold a query: show it with display_url)
  std::string method;

  bool ok() const { return status >= 200 && status < 300; }
  // The first header of that name, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON; InputError when it is not JSON.
  Json json() const;
  // StatusError unless the status is 2xx.
  const Response& raise_for_status() const;
};

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view reason_phrase(int status);

struct Options {
  double timeout = 30;          // seconds for the whole exchange, redirects included; 0: none
  double connect_timeout = 30;  // seconds
  bool follow_redirects = false;
  int max_redirects = 5;
  std::size_t max_body = DEFAULT_MAX_BODY;
  Fields headers;  // sent with every request
  std::string user_agent = "veltora";
  // For addresses taken from outside data (pages named by mails or pasted by the user): no
  // connection to a local address (is_local_address) is made. The check is made on the
  // address each connection really uses, after name resolution, on every redirect hop and
  // on a reused connection, so a name cannot resolve to one address for a check and to
  // another for the transfer; such requests never go through a proxy, whose address would
  // be the one checked. LocalAddressError otherwise.
  bool public_only = false;
};

class Client {
 public:
  Client() : Client(Options{}) {}
  explicit Client(Options options);

  const Options& options() const { return options_; }

  // Sends the request and gives the answer whatever its status. TransportError without an
  // answer, TooLargeError, RefusedError.
  Response send(Request request) const;

  Response get(std::string url, Fields query = {}, Fields headers = {}) const;
  Response post_json(std::string url, const Json& body, Fields headers = {}) const;
  Response post_form(std::string url, const Fields& fields, Fields headers = {}, bool secret = false) const;

 private:
  Options options_;
};

// True when the header names a credential (Authorization, x-api-key, Cookie ...).
bool is_secret_header(std::string_view name);

}  // namespace veltora::http

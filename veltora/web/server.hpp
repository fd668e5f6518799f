#pragma once
// The local HTTP server: the interface files and the JSON API on 127.0.0.1 for one user.
// Each connection is served on a thread of its own, one answer per connection (HTTP/1.0), at
// most 64 connections served at once; a thread whose connection ended waits up to 10 s
// (at most eight of them wait), and the next connection goes to one of them rather than to a
// new thread.
// Only the user running the engine is served: a connection from a program
// of another user gets 403 {"error": "accès refusé"}. Slow clients do not hold the slots:
// past half of them in use, a request not arrived whole within BUSY_READ_TIMEOUT is dropped,
// oldest first, and with every slot in use a new connection takes the place of the oldest
// one still sending its request. Connections that wait for a route's work keep their slots;
// the next ones wait in the listening queue.
//
// ---------------------------------------------------------------------------------------
// Adding routes
//
// Each group of routes lives in a file of its own, veltora/web/routes_<name>.cpp (or beside
// the page it serves, as letter_page.cpp), with one function that registers them on the
// table:
//
//   void register_letter_routes(Router& router) {
//     router.get("/lettre/<id>", [](Context& ctx) {
//       const auto id = ctx.id();
//       return html_response(id ? print_page(ctx.config(), *id) : std::nullopt);
//     });
//   }
//
// declared in veltora/web/routes.hpp and called, one line each, from register_routes() in
// veltora/web/routes.cpp. A path that no route matches answers the standard 404 page.
//
// Patterns are "/"-separated segments: literal text, "<id>" (one or more decimal digits,
// read with ctx.id()), or, as the last segment only, "<*>" (the rest of the path, "/"
// included, possibly empty; ctx.capture()). GET routes are matched on the path without its
// query (from the first "?"); POST routes on the raw request target, so that a POST with a
// query matches nothing, unless registered with Match::path (the query is then dropped).
// Routes are tried in registration order.
//
// Before any route the server refuses: a second Host or Origin header (400), a Host header
// other than "127.0.0.1:<port>" (403 {"error": "hôte refusé"}, every method: DNS rebinding;
// "localhost" may reach another account's listener on [::1]), methods other than GET and
// POST (501 page), and a POST whose Origin header is there and is not
// "http://127.0.0.1:<port>" (403 {"error": "origine refusée"}).
//
// The handler frame, for the route's body:
// - ctx.config(): the configuration snapshot this request reads for its whole life;
//   ctx.live(): the shared configuration, for routes that change settings
//   (settings_file::update_section(ctx.live(), ...)); ctx.port(), ctx.base_url().
// - ctx.request(): method, target, path, query and headers (header() compares names
//   without case). The body is not read unless the route asks:
//   ctx.json_body() parses it as JSON (empty body: {}; InputError carrying the reader's
//   message when it is not JSON; at most MAX_JSON_BODY bytes), ctx.raw_body(limit) gives
//   its bytes (at most `limit`: the CV upload passes onboarding::MAX_CV_BYTES, after
//   checking ctx.content_length() itself for its own message). A declared length above the
//   limit is refused before any byte is read: 413 {"error": ...}.
// - Answers: json_response(payload, status), error_response(status, message) ({"error": message}),
//   file_response(path, root) or ctx.file(relative) (a file of the static folder), html_response(page),
//   not_found() (the standard 404 page). An answer too long to hold whole sets
//   Response::stream instead of its body (see GET /api/offers).
// - Failures: routes throw, the dispatcher answers (answer_failure()), so that nothing is
//   left without an answer (the page would take the engine for gone). What a route answers
//   otherwise than the common mapping it says with ctx.on_failure(rows), from that point on:
//     ctx.on_failure({{Failure::input, COMMON}, {Failure::any, 500, "Échec de l'analyse du modèle"}});
//   refused input stays 400, any other failure is logged with that line and its trace and
//   answered 500 {"error": faults::message(error)}.
// - Process-wide locks tried without waiting: refresh::REFRESH_LOCK and GMAIL_AUTH_LOCK.
// ---------------------------------------------------------------------------------------
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/faults.hpp"
#include "veltora/json.hpp"
#include "veltora/log.hpp"
#include "veltora/net.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::web {

namespace fs = std::filesystem;
using Json = json::Json;
// The frame's requests and answers are those of the loopback layer.
using net::BodyWriter;
using net::Request;
using net::RequestError;
using net::RequestLimits;
using net::RequestReader;
using net::Response;

inline constexpr int DEFAULT_PORT = 8765;
inline constexpr std::size_t MAX_JSON_BODY = 1024 * 1024;
inline constexpr std::size_t MAX_CONNECTIONS = 64;
inline constexpr std::size_t MAX_HEAD = 32 * 1024;
inline constexpr double READ_TIMEOUT = 10;  // seconds for a whole request
// Seconds a request may take to arrive whole (since its connection, or since its body was
// asked for) while more than half of the connections are in use.
inline constexpr double BUSY_READ_TIMEOUT = 2;
// Seconds a connection is left to send its request before a newcomer may take its place.
inline constexpr double MIN_READ_TIME = 0.1;
// Seconds without accepting when accept fails (out of descriptors), unless a connection ends.
inline constexpr double ACCEPT_PAUSE = 1;
// The answer (503) of a request that met the store held by another writer past its busy wait.
inline constexpr std::string_view STORE_BUSY = faults::STORE_BUSY;

const log::Logger& logger();  // "veltora.web.server"

// Where the interface files come from, decided once: empty for the files built into the
// program (veltora/web/static/ when it was built); the folder VELTORA_STATIC_DIR names in
// the real environment (never .env), resolved to an absolute path, to work on the
// interface without rebuilding.
const fs::path& static_dir_override();

// DESKTOP: VELTORA_DESKTOP of the real environment equals "1". Read once by
// read_desktop_flag() when the server is set up, before the configuration is loaded.
bool desktop();
void read_desktop_flag();
void set_desktop(bool value);  // for tests

// --- handler frame ---------------------------------------------------------------------

Response json_response(const Json& payload, int status = 200);
// {"error": message}
Response error_response(int status, std::string_view message);
// 200 with the file's bytes when `path`, links and ".." resolved, is a regular file inside
// `root`; else the standard 404 page. Cache-Control "no-store".
Response file_response(const fs::path& path, const fs::path& root);
// The same for a file built into the program, the relative path resolved as in a folder.
Response embedded_file_response(std::string_view relative);
// 200 with the page, or the standard 404 page without one.
Response html_response(const std::optional<std::string>& page);
Response not_found();
Response not_implemented();
// The Content-Type of a file name by its extension.
std::string_view mime_type(const fs::path& path);

// --- failures --------------------------------------------------------------------------

// The kinds of failure that answers tell apart.
enum class Failure {
  request,    // RequestError: a body too large, too slow or cut short
  input,      // InputError: refused input, JSON that cannot be read
  auth,       // AuthError: the account server's refusals
  operation,  // OperationError
  not_found,  // NotFound: an id that names nothing
  any,        // any failure
};

// One row of a route's failure table. A failure of `kind` is answered `status` with
// {"error": faults::message(failure)}, or as `answer` makes it when given, once `line`, when
// there is one, was logged at ERROR level with the failure's trace. Status COMMON leaves it
// to the common mapping, past the route's later rows.
inline constexpr int COMMON = 0;
struct Catch {
  Failure kind;
  int status;
  std::string line = {};
  std::function<Response(const std::exception&)> answer = {};
};
using Catches = std::vector<Catch>;

// The answer to a failure that escaped a route: the first of `rows` whose kind holds it,
// else the common mapping, in this order:
//
//   failure                          status    {"error": ...}       logged
//   RequestError                     its own   its text             -
//   InputError                       400       its text             -
//   NotFound                         404       its text             -
//   store busy (db::DbError::busy)   503       STORE_BUSY           WARNING "Requête <request> : base occupée (<text>)"
//   any other db::DbError            500       faults::message      ERROR "Échec de la requête <request>", trace
//   any other failure                500       faults::unexpected   ERROR "Échec de la requête <request>", trace
//
// `request` names the request in the log lines: « GET /api/offers ».
Response answer_failure(const std::exception& failure, const Catches& rows, std::string_view request);

class Context;
using RouteFn = std::function<Response(Context&)>;

enum class Match { path, target };

struct Route {
  std::string method;
  std::vector<std::string> segments;
  Match match;
  RouteFn fn;
};

class Router {
 public:
  void get(std::string_view pattern, RouteFn fn);
  // `match` Match::path only for routes that ignore the query.
  void post(std::string_view pattern, RouteFn fn, Match match = Match::target);
  void add(std::string_view method, std::string_view pattern, Match match, RouteFn fn);

  struct Found {
    const Route* route = nullptr;
    std::vector<std::string> captures;
  };
  // The first route of that method matching the request; none with route null.
  Found find(const Request& request) const;
  std::size_t size() const { return routes_.size(); }

 private:
  std::vector<Route> routes_;
};

// What one request sees.
class Context {
 public:
  Context(Request& request, RequestReader& reader, std::shared_ptr<const config::Config> config,
          config::LiveConfig& live, int port, const fs::path& static_dir, std::vector<std::string> captures);

  const Request& request() const { return request_; }
  const config::Config& config() const { return *config_; }
  std::shared_ptr<const config::Config> config_snapshot() const { return config_; }
  config::LiveConfig& live() const { return live_; }
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // The placeholders' texts, in pattern order.
  const std::vector<std::string>& captures() const { return captures_; }
  std::string capture(std::size_t index = 0) const;
  // A "<id>" read as an integer; none when it does not fit.
  std::optional<long long> id(std::size_t index = 0) const;

  // The declared body length (0 without Content-Length).
  std::size_t content_length() const;
  // The body's bytes; RequestError 413 above `max_bytes`.
  const std::string& raw_body(std::size_t max_bytes);
  // The body as JSON, {} when empty; InputError with the reader's message.
  Json json_body(std::size_t max_bytes = MAX_JSON_BODY);
  // A file of the interface (the static folder, or the built-in files when it is empty),
  // the relative path used as the request gives it.
  Response file(std::string_view relative) const;

  // From here on, what escapes the route is answered by these rows before the common
  // mapping (answer_failure()); none at first.
  void on_failure(Catches rows) { catches_ = std::move(rows); }
  const Catches& catches() const { return catches_; }

 private:
  Request& request_;
  RequestReader& reader_;
  std::shared_ptr<const config::Config> config_;
  config::LiveConfig& live_;
  int port_;
  const fs::path& static_dir_;
  std::vector<std::string> captures_;
  Catches catches_;
};

// Every route of the API (routes.cpp).
void register_routes(Router& router);

// --- server ----------------------------------------------------------------------------

struct ServerOptions {
  fs::path static_dir;  // empty: static_dir_override() (itself empty: the built-in files)
  RequestLimits limits{MAX_HEAD, 100, MAX_JSON_BODY, READ_TIMEOUT};
  std::size_t max_connections = MAX_CONNECTIONS;
  double busy_read_timeout = BUSY_READ_TIMEOUT;
  double min_read_time = MIN_READ_TIME;
  double linger_seconds = 2;
  int backlog = 128;
  std::optional<Router> router;  // none: register_routes()
};

class Server {
 public:
  // Binds 127.0.0.1:port (0: a free port) and listens; serving begins with serve_forever().
  Server(config::LiveConfig& live, int port, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // The accept loop, on the caller's thread, until stop().
  void serve_forever();
  // Ends the loop and waits for the connections being served (tests; the commands never
  // stop their server).
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The server of the commands: 127.0.0.1 and `port` (DEFAULT_PORT when not given).
std::unique_ptr<Server> serve(config::LiveConfig& live, int port = DEFAULT_PORT);

}  // namespace veltora::web

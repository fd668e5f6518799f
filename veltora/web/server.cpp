#include "veltora/web/server.hpp"

#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/text.hpp"
#include "veltora/web/embedded.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace veltora::web {

namespace {

constexpr log::Logger LOG("veltora.web.server");
std::atomic<bool> desktop_flag{false};

std::string error_page(int status, std::string_view message) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n<title>Erreur {0}</title>\n</head>\n"
      "<body>\n<h1>Erreur {0}</h1>\n<p>{1}</p>\n</body>\n</html>\n",
      status, message);
}

Response page_response(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = error_page(status, message);
  return r;
}

// The path's segments after its leading "/" ("/" alone: one empty segment).
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string limit_text(std::size_t bytes) {
  constexpr std::size_t MiB = 1024 * 1024;
  if (bytes >= MiB && bytes % MiB == 0) return fmt::format("{} Mo au plus", bytes / MiB);
  return fmt::format("{} octets au plus", bytes);
}

}  // namespace

const log::Logger& logger() { return LOG; }

const fs::path& static_dir_override() {
  static const fs::path dir = [] {
    const auto chosen = config::real_env("VELTORA_STATIC_DIR");
    if (!chosen || chosen->empty()) return fs::path();
    std::error_code ec;
    fs::path p = fs::absolute(config::expand_user(*chosen), ec);
    if (ec) p = config::expand_user(*chosen);
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (!ec) p = resolved;
    if (!fs::is_directory(p, ec)) LOG.warning("VELTORA_STATIC_DIR : {} n'est pas un dossier", text::sanitize(p.string()));
    return p;
  }();
  return dir;
}

bool desktop() { return desktop_flag.load(); }
void read_desktop_flag() { desktop_flag.store(config::real_env("VELTORA_DESKTOP") == std::optional<std::string>("1")); }
void set_desktop(bool value) { desktop_flag.store(value); }

// --- answers -----------------------------------------------------------------------------

Response json_response(const Json& payload, int status) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = json::dump(payload);
  return r;
}

Response error_response(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = text::sanitize(message);
  return json_response(body, status);
}

Response not_found() { return page_response(404, "Page introuvable."); }
Response not_implemented() { return page_response(501, "Méthode non prise en charge."); }

std::string_view mime_type(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html"},        {".htm", "text/html"},      {".css", "text/css"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"}, {".json", "application/json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},  {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},       {".woff", "font/woff"},     {".woff2", "font/woff2"},
      {".txt", "text/plain"},        {".map", "application/json"}, {".pdf", "application/pdf"},
  };
  const std::string ext = text::ascii_lower(path.extension().string());
  for (const auto& [e, type] : TYPES)
    if (e == ext) return type;
  return "application/octet-stream";
}

Response file_response(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return not_found();
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return not_found();
  // Inside the folder itself, links and ".." resolved: the folder's own path is a prefix.
  const std::string& r = real.native();
  const std::string& b = base.native();
  if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || (b.back() != '/' && r[b.size()] != '/'))
    return not_found();
  if (!fs::is_regular_file(real, ec) || ec) return not_found();
  Response resp;
  try {
    resp.body = disk::read_file(real);
  } catch (const fs::filesystem_error&) {
    return not_found();
  }
  resp.headers = {{"Content-Type", std::string(mime_type(real))}, {"Cache-Control", "no-store"}};
  return resp;
}

Response embedded_file_response(std::string_view relative) {
  const embedded::Asset* asset = embedded::find(relative);
  if (asset == nullptr) return not_found();
  auto body = embedded::read(*asset);
  if (!body) return not_found();
  Response resp;
  resp.body = std::move(*body);
  resp.headers = {{"Content-Type", std::string(mime_type(fs::path(std::string(asset->key))))},
                  {"Cache-Control", "no-store"}};
  return resp;
}

Response html_response(const std::optional<std::string>& page) {
  if (!page) return not_found();
  Response r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = *page;
  return r;
}

// --- failures ----------------------------------------------------------------------------

namespace {

bool holds(Failure kind, const std::exception& e) {
  switch (kind) {
    case Failure::request: return dynamic_cast<const RequestError*>(&e) != nullptr;
    case Failure::input: return dynamic_cast<const InputError*>(&e) != nullptr;
    case Failure::auth: return dynamic_cast<const AuthError*>(&e) != nullptr;
    case Failure::operation: return dynamic_cast<const OperationError*>(&e) != nullptr;
    case Failure::not_found: return dynamic_cast<const NotFound*>(&e) != nullptr;
    case Failure::any: return true;
  }
  return false;
}

Response common_answer(const std::exception& e, std::string_view request) {
  if (const auto* refused = dynamic_cast<const RequestError*>(&e)) return error_response(refused->status, e.what());
  if (dynamic_cast<const InputError*>(&e)) return error_response(400, e.what());
  if (dynamic_cast<const NotFound*>(&e)) return error_response(404, e.what());
  if (const auto* store = dynamic_cast<const db::DbError*>(&e)) {
    if (store->busy()) {
      // Another writer held the store past the busy wait: the page may try again.
      LOG.warning("Requête {} : base occupée ({})", request, e.what());
      return error_response(503, STORE_BUSY);
    }
    LOG.failure(fmt::format("Échec de la requête {}", request), e);
    return error_response(500, faults::message(e));
  }
  // Answered all the same: without an answer the page would say the engine is gone.
  LOG.failure(fmt::format("Échec de la requête {}", request), e);
  return error_response(500, faults::unexpected(e));
}

}  // namespace

Response answer_failure(const std::exception& failure, const Catches& rows, std::string_view request) {
  for (const Catch& row : rows) {
    if (!holds(row.kind, failure)) continue;
    if (row.status == COMMON) break;
    if (!row.line.empty()) LOG.failure(row.line, failure);
    if (row.answer) return row.answer(failure);
    return error_response(row.status, faults::message(failure));
  }
  return common_answer(failure, request);
}

// --- routes ------------------------------------------------------------------------------

void Router::get(std::string_view pattern, RouteFn fn) { add("GET", pattern, Match::path, std::move(fn)); }

void Router::post(std::string_view pattern, RouteFn fn, Match match) { add("POST", pattern, match, std::move(fn)); }

void Router::add(std::string_view method, std::string_view pattern, Match match, RouteFn fn) {
  if (!pattern.starts_with("/")) throw std::invalid_argument("route sans / initial : " + std::string(pattern));
  Route route;
  route.method = std::string(method);
  route.match = match;
  route.fn = std::move(fn);
  const auto parts = segments_of(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "<*>" && i + 1 != parts.size()) throw std::invalid_argument("<*> ailleurs qu'à la fin");
    route.segments.emplace_back(parts[i]);
  }
  routes_.push_back(std::move(route));
}

Router::Found Router::find(const Request& request) const {
  for (const Route& route : routes_) {
    if (route.method != request.method) continue;
    const std::string& subject = route.match == Match::path || request.method == "GET" ? request.path : request.target;
    if (!subject.starts_with("/")) continue;
    const auto parts = segments_of(subject);
    std::vector<std::string> captures;
    bool ok = true;
    std::size_t i = 0;
    for (; ok && i < route.segments.size(); ++i) {
      const std::string& seg = route.segments[i];
      if (seg == "<*>") {
        // The rest of the subject, from this segment on.
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest += parts[j];
        }
        if (i >= parts.size()) ok = false;
        captures.push_back(std::move(rest));
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
      } else if (seg == "<id>") {
        ok = all_digits(parts[i]);
        if (ok) captures.emplace_back(parts[i]);
      } else {
        ok = seg == parts[i];
      }
    }
    if (ok && i == parts.size()) return {&route, std::move(captures)};
  }
  return {};
}

Context::Context(Request& request, RequestReader& reader, std::shared_ptr<const config::Config> config,
                 config::LiveConfig& live, int port, const fs::path& static_dir, std::vector<std::string> captures)
    : request_(request),
      reader_(reader),
      config_(std::move(config)),
      live_(live),
      port_(port),
      static_dir_(static_dir),
      captures_(std::move(captures)) {}

std::string Context::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string Context::capture(std::size_t index) const { return index < captures_.size() ? captures_[index] : ""; }

std::optional<long long> Context::id(std::size_t index) const {
  const std::string s = capture(index);
  if (!all_digits(s)) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    const int d = c - '0';
    if (n > (std::numeric_limits<long long>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::size_t Context::content_length() const { return request_.content_length.value_or(0); }

const std::string& Context::raw_body(std::size_t max_bytes) {
  try {
    return reader_.read_body(request_, max_bytes);
  } catch (const RequestError& e) {
    if (e.status == 413) throw RequestError(413, fmt::format("corps de requête trop grand ({})", limit_text(max_bytes)));
    throw;
  }
}

Json Context::json_body(std::size_t max_bytes) {
  const std::string& body = raw_body(max_bytes);
  if (body.empty()) return Json::object();
  return json::parse(body);
}

Response Context::file(std::string_view relative) const {
  if (static_dir_.empty()) return embedded_file_response(relative);
  return file_response(fs::path(static_dir_.native() + "/" + std::string(relative)), static_dir_);
}

// --- server ------------------------------------------------------------------------------

struct Server::State {
  State(config::LiveConfig& live, int port, ServerOptions opts)
      : live(live), options(std::move(opts)), listener(port, false, options.backlog) {
    if (options.static_dir.empty()) options.static_dir = static_dir_override();
    if (!options.static_dir.empty()) {
      std::error_code ec;
      fs::path resolved = fs::weakly_canonical(options.static_dir, ec);
      if (!ec) options.static_dir = resolved;
    }
    if (options.router) {
      router = std::move(*options.router);
      options.router.reset();
    } else {
      register_routes(router);
    }
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~State() {
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  using Clock = std::chrono::steady_clock;

  // A connection being served. Its descriptor is shut by the loop only while `waiting` or
  // `lingering`: its thread is then blocked reading, and closes the descriptor only after.
  struct Connection {
    int fd;
    Clock::time_point since;  // when the current wait for the peer's bytes began
    bool waiting = true;      // the request (head, or a body asked for) has not arrived yet
    bool lingering = false;   // answered, only waiting for the peer to close
    bool dropped = false;
  };
  using Entry = std::list<Connection>::iterator;

  config::LiveConfig& live;
  ServerOptions options;
  net::Listener listener;
  Router router;
  net::PeerUsers peers;
  // The store stays open between requests (see db::StoreKeeper).
  db::StoreKeeper keeper;
  int wake[2] = {-1, -1};

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;
  std::size_t dropping = 0;  // dropped, their threads not ended yet
  std::size_t answered = 0;  // lingering and not dropped
  std::list<Connection> connections;
  bool stopped = false;
  // A thread whose connection ended waits a while for the next one, handed to it here:
  // starting a thread costs more than a whole small request.
  std::deque<std::pair<net::Socket, Entry>> handed;
  std::size_t parked = 0;
  std::condition_variable work;

  // With the lock held.
  void drop(Connection& c) {
    ::shutdown(c.fd, SHUT_RDWR);
    c.dropped = true;
    ++dropping;
    if (c.lingering) --answered;
  }

  // Slots that serve a request: an answered connection holds nothing a client waits for.
  std::size_t in_use() const { return active - dropping - answered; }

  // The connections still sending their request, oldest first.
  std::vector<Connection*> waiting_ones() {
    std::vector<Connection*> out;
    for (Connection& c : connections)
      if (c.waiting && !c.dropped) out.push_back(&c);
    std::stable_sort(out.begin(), out.end(), [](const Connection* a, const Connection* b) { return a->since < b->since; });
    return out;
  }

  // Past half of the slots in use, requests late past busy_read_timeout go, oldest first,
  // until half of the slots are left in use.
  void drop_late(Clock::time_point now) {
    const std::size_t half = options.max_connections / 2;
    if (in_use() <= half) return;
    const auto late = std::chrono::duration<double>(options.busy_read_timeout);
    for (Connection* c : waiting_ones()) {
      if (in_use() <= half || now - c->since < late) break;
      drop(*c);
    }
  }

  // Every slot in use and a newcomer waiting: an answered connection goes at once (its
  // client has its answer; clients that reconnect at once would otherwise be pushed out by
  // their own last connections), else the oldest connection still sending its request once
  // it had min_read_time. How long to wait before trying again.
  Clock::duration make_room(Clock::time_point now) {
    const auto grace = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.min_read_time));
    const auto retry = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(100));
    if (active - dropping < options.max_connections) return retry;  // a thread is ending
    for (Connection& c : connections)
      if (c.lingering && !c.dropped) {
        drop(c);
        return retry;
      }
    const auto candidates = waiting_ones();
    if (candidates.empty()) return retry;  // every slot serves a request that arrived
    Connection& oldest = *candidates.front();
    if (now - oldest.since < grace) return oldest.since + grace - now;
    drop(oldest);
    return retry;
  }

  void watched(Entry entry, bool waiting) {
    std::lock_guard lock(mutex);
    if (waiting && !entry->waiting) entry->since = Clock::now();
    entry->waiting = waiting;
  }

  void lingered(Entry entry, bool on) {
    std::lock_guard lock(mutex);
    if (!entry->dropped && entry->lingering != on) on ? ++answered : --answered;
    entry->lingering = on;
  }

  void ended(Entry entry) {
    std::lock_guard lock(mutex);
    if (entry->dropped) --dropping;
    connections.erase(entry);
    --active;
    changed.notify_all();
  }
};

namespace {

// Only the address the engine hands out: "localhost" may lead a browser to [::1], where
// another account can listen on the same port.
bool host_allowed(const Request& req, int port) {
  const std::string own = fmt::format("127.0.0.1:{}", port);
  bool seen = false;
  for (const auto& [name, value] : req.headers) {
    if (!text::iequals_ascii(name, "Host")) continue;
    seen = true;
    if (value != own) return false;
  }
  return seen;
}

std::size_t count_of(const Request& req, std::string_view name) {
  std::size_t n = 0;
  for (const auto& field : req.headers) n += text::iequals_ascii(field.first, name);
  return n;
}

bool origin_allowed(const Request& req, int port) {
  const auto origin = req.header("Origin");
  if (!origin) return true;
  return *origin == fmt::format("http://127.0.0.1:{}", port);
}

// Every page of the engine: never inside another page's frame (a page of another origin
// could lay it out under a bait and have it clicked), and scripts and styles from the
// engine's own files only. A page with a policy of its own (the printable letter) keeps it.
constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const std::string* header_of(const Response& resp, std::string_view name) {
  for (const auto& [k, v] : resp.headers)
    if (text::iequals_ascii(k, name)) return &v;
  return nullptr;
}

void guard_page(Response& resp) {
  const std::string* type = header_of(resp, "Content-Type");
  if (!type || !text::ascii_lower(*type).starts_with("text/html")) return;
  if (!header_of(resp, "Content-Security-Policy")) resp.headers.emplace_back("Content-Security-Policy", PAGE_POLICY);
  if (!header_of(resp, "X-Frame-Options")) resp.headers.emplace_back("X-Frame-Options", "DENY");
}

// How the log lines name a request.
std::string request_name(const Request* req) {
  return text::sanitize(req ? fmt::format("« {} {} »", req->method, req->target) : std::string("illisible"));
}

Response route(Server::State& st, Request& req, RequestReader& reader) {
  const int port = st.listener.port();
  for (const char* name : {"Host", "Origin"})
    if (count_of(req, name) > 1) return error_response(400, fmt::format("en-tête {} en double", name));
  if (!host_allowed(req, port)) return error_response(403, "hôte refusé");
  if (req.method != "GET" && req.method != "POST") return not_implemented();
  if (req.method == "POST" && !origin_allowed(req, port)) return error_response(403, "origine refusée");
  Router::Found found = st.router.find(req);
  // The page reads every answer of its API as JSON, a refusal included.
  if (!found.route && (req.path == "/api" || req.path.starts_with("/api/"))) return error_response(404, "adresse inconnue");
  if (!found.route) return not_found();
  Context ctx(req, reader, st.live.get(), st.live, port, st.options.static_dir, std::move(found.captures));
  try {
    return found.route->fn(ctx);
  } catch (const std::exception& e) {
    return answer_failure(e, ctx.catches(), request_name(&req));
  }
}

Response dispatch(Server::State& st, Request& req, RequestReader& reader) {
  Response resp = route(st, req, reader);
  guard_page(resp);
  return resp;
}

void serve_connection(Server::State& st, net::Socket& socket, Server::State::Entry entry) {
  RequestReader reader(socket.fd(), st.options.limits);
  reader.watch([&st, entry](bool waiting) { st.watched(entry, waiting); });
  std::optional<Request> req;
  Response resp;
  std::optional<bool> streamed;  // the answer went out as it was made
  const auto what = [&] { return request_name(req ? &*req : nullptr); };
  try {
    req = reader.read_head();
    if (!req) return;
    resp = dispatch(st, *req, reader);
    if (resp.stream) streamed = net::write_streamed_response(socket.fd(), resp, st.options.limits.timeout_seconds);
  } catch (const RequestError& e) {
    // The request itself could not be read.
    resp = net::error_response(e);
  } catch (const net::StreamCut& e) {
    LOG.error("Réponse à {} coupée\n{}", what(), e.what());
    return;
  } catch (const std::exception& e) {
    // A streamed body's maker that failed before anything was sent.
    resp = answer_failure(e, {}, what());
  }
  const bool sent = streamed ? *streamed : net::write_response(socket.fd(), resp, st.options.limits.timeout_seconds);
  st.keeper.keep(st.live.get()->db_path);
  LOG.debug("\"{} {} {}\" {} {}{}", req ? req->method : "-", req ? text::sanitize(req->target) : "-",
            req ? req->version : "-", resp.status, resp.body.size(), sent ? "" : " (client parti)");
  st.lingered(entry, true);
  net::linger(socket, st.options.linger_seconds);
  st.lingered(entry, false);
}

// Serves its connection, then the ones handed to it while it waits, parked, for a while.
void connection_thread(const std::shared_ptr<Server::State>& st, net::Socket socket, Server::State::Entry entry) {
  constexpr std::size_t MAX_PARKED = 8;
  constexpr auto PARKED_FOR = std::chrono::seconds(10);
  try {
    for (;;) {
      try {
        serve_connection(*st, socket, entry);
      } catch (...) {
        // Nothing may escape a connection's thread.
      }
      socket.close();
      st->ended(entry);
      std::unique_lock lock(st->mutex);
      if (st->stopped || st->parked >= MAX_PARKED) return;
      ++st->parked;
      st->work.wait_for(lock, PARKED_FOR, [&] { return st->stopped || !st->handed.empty(); });
      --st->parked;
      // A connection handed over is served even after a stop: it is counted as active.
      if (st->handed.empty()) {
        st->changed.notify_all();
        return;
      }
      socket = std::move(st->handed.front().first);
      entry = st->handed.front().second;
      st->handed.pop_front();
    }
  } catch (...) {
  }
}

}  // namespace

Server::Server(config::LiveConfig& live, int port, ServerOptions options)
    : state_(std::make_shared<State>(live, port, std::move(options))) {}

Server::~Server() { stop(); }

int Server::port() const { return state_->listener.port(); }

std::string Server::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void Server::serve_forever() {
  using Clock = State::Clock;
  const std::shared_ptr<State> st = state_;
  constexpr double SWEEP_SECONDS = 0.25;  // late requests are looked for at least this often
  // Accept failures less than this apart are one episode, said once.
  constexpr auto EPISODE_GAP = std::chrono::seconds(5);
  std::optional<Clock::time_point> last_failure;
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      if (st->stopped) return;
      st->drop_late(Clock::now());
    }
    net::Socket socket;
    try {
      socket = st->listener.accept(SWEEP_SECONDS, st->wake[0]);
    } catch (const std::exception& e) {
      // Out of descriptors, for instance: said once, then a pause, shortened when a
      // connection ends and gives its descriptor back.
      const auto now = Clock::now();
      if (!last_failure || now - *last_failure >= EPISODE_GAP) LOG.warning("Connexions suspendues : {}", e.what());
      last_failure = now;
      std::unique_lock lock(st->mutex);
      const std::size_t busy = st->active;
      st->changed.wait_for(lock, std::chrono::duration<double>(ACCEPT_PAUSE),
                           [&] { return st->stopped || st->active < busy; });
      continue;
    }
    if (!socket) continue;
    // Another user's program is refused here, at once: it never takes a slot nor a thread,
    // so that a flood of them leaves the user's own requests their way through.
    if (!st->peers.is_own_user(socket.fd())) {
      LOG.debug("Connexion d'un autre utilisateur refusée");
      net::refuse_at_once(socket, error_response(403, "accès refusé"));
      continue;
    }
    std::unique_lock lock(st->mutex);
    while (!st->stopped && st->active >= st->options.max_connections) {
      const auto now = Clock::now();
      st->drop_late(now);
      st->changed.wait_for(lock, st->make_room(now));
    }
    if (st->stopped) return;
    // Registered and started under the lock: nobody shuts a descriptor that a failed start
    // has already closed.
    const State::Entry entry =
        st->connections.insert(st->connections.end(), State::Connection{socket.fd(), Clock::now()});
    ++st->active;
    if (st->parked > st->handed.size()) {
      st->handed.emplace_back(std::move(socket), entry);
      st->work.notify_one();
      continue;
    }
    try {
      std::thread([st, entry, s = std::move(socket)]() mutable { connection_thread(st, std::move(s), entry); }).detach();
    } catch (const std::system_error& e) {
      LOG.error("Connexion abandonnée : {}", e.what());
      st->connections.erase(entry);
      --st->active;
    }
  }
}

void Server::stop() {
  const std::shared_ptr<State> st = state_;
  if (!st) return;
  {
    std::lock_guard lock(st->mutex);
    if (!st->stopped) {
      st->stopped = true;
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(st->wake[1], &byte, 1);
    }
    // Requests still on their way are not waited for.
    for (auto& c : st->connections)
      if ((c.waiting || c.lingering) && !c.dropped) st->drop(c);
    st->changed.notify_all();
    st->work.notify_all();
  }
  std::unique_lock lock(st->mutex);
  st->changed.wait(lock, [&] { return st->active == 0 && st->parked == 0; });
}

std::unique_ptr<Server> serve(config::LiveConfig& live, int port) { return std::make_unique<Server>(live, port); }

}  // namespace veltora::web

/*
 * Handles the browser side of an OAuth authorisation through a listener on the local machine.
 * open_consent() shows the consent address and opens it from a thread, while wait_for_redirect()
 * accepts connections and serves them in worker threads. The first redirect carrying the expected
 * state ends the wait, and its fields are returned; a deadline that passes first gives none.
 * Workers and the accept loop share a Waiting: the result, the descriptors being served and a pipe
 * that wakes the loop.
 */
#include "veltora/sources/oauth.hpp"

#include "veltora/codec.hpp"
#include "veltora/json.hpp"
#include "veltora/log.hpp"
#include "veltora/models.hpp"
#include "veltora/process.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace veltora::sources::oauth {
namespace {

constexpr log::Logger LOG("veltora.sources.oauth");
constexpr double CONNECTION_SECONDS = 5;  // one connection may not hold the listener longer
constexpr double ACCEPT_SECONDS = 1;      // the deadline is checked at least this often


// Returns -1 when there is no deadline, the same sign as an expired one, so the caller has to test
// the deadline itself as well.
double seconds_left(const Deadline& deadline) {
  if (!deadline) return -1;
  return std::chrono::duration<double>(*deadline - std::chrono::steady_clock::now()).count();
}

void answer(int fd, int status, std::string body = {}, std::string type = {}) {
  net::Response r;
  r.status = status;
  if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
  r.body = std::move(body);
  net::write_response(fd, r, CONNECTION_SECONDS);
}

}  // namespace

Pkce make_pkce() {
  Pkce p;
  p.verifier = codec::base64url_encode(codec::random_bytes(64));
  // The hash covers the encoded text, not the 64 raw bytes, because the server recomputes it from
  // the verifier text it receives.
  p.challenge = codec::base64url_encode(codec::sha256(p.verifier));
  return p;
}

std::string make_state() { return codec::base64url_encode(codec::random_bytes(16)); }

// The address is printed first, so the user can go on by hand if the browser fails to start. The
// thread keeps its own copies of url and opener. Destroying the returned jthread joins it, which
// means waiting for the opener to return.
std::jthread open_consent(std::string_view provider, const std::string& url, Opener opener) {
  std::fprintf(stderr, "Autorisation %.*s : si le navigateur ne s'ouvre pas, ouvre cette adresse :\n%s\n",
               static_cast<int>(provider.size()), provider.data(), url.c_str());
  std::fflush(stderr);
  return std::jthread([url, opener = std::move(opener)] {
    // An exception leaving a thread's function would terminate the whole program.
    try {
      if (opener) opener(url);
      else process::open_browser(url);
    } catch (const std::exception& e) {
      LOG.warning("Navigateur non lancé : {}", e.what());
    } catch (...) {
      LOG.warning("Navigateur non lancé");
    }
  });
}

std::string page(std::string_view message) {
  return fmt::format(
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Veltora</title></head>"
      "<body style=\"font-family:-apple-system,sans-serif;padding:48px;text-align:center\">{}</body></html>",
      models::html_escape(message));
}

// No value, zero and negative values all mean no limit. The steady clock keeps the deadline
// unaffected by changes to the system time.
Deadline deadline_after(std::optional<double> timeout_seconds) {
  if (!timeout_seconds || *timeout_seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*timeout_seconds));
}

// With repeated names the first value wins.
std::optional<std::string> field(const http::Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

std::string start_address(const net::Listener& listener) {
  return fmt::format("http://127.0.0.1:{}{}", listener.port(), START_PATH);
}

namespace {

// What the listener's connections share with the waiting flow.
struct Waiting {
  // Guards result and open. The pipe's descriptors stay the same from construction to destruction
  // and are used without it.
  std::mutex mutex;
  std::optional<http::Fields> result;
  std::set<int> open;  // descriptors being served; shut by the flow when it ends
  int wake[2] = {-1, -1};
  Waiting() {
    // Close-on-exec keeps a launched browser from inheriting the pipe, and non-blocking mode keeps
    // the wake-up write from stalling a worker.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  }
  ~Waiting() {
    for (int fd : wake) ::close(fd);
  }
  void done(int fd) {
    std::lock_guard lock(mutex);
    open.erase(fd);
  }
};

// One connection of the user's: its request, and the answer.
void serve_one(Waiting& waiting, net::Socket& conn, const std::optional<std::string>& path, const std::string& state,
               const PageFor& page_for, const std::string& consent_url) {
  net::RequestLimits limits;
  limits.max_body = 0;
  limits.timeout_seconds = CONNECTION_SECONDS;
  std::optional<net::Request> req;
  try {
    req = net::read_request(conn.fd(), limits);
  } catch (const net::RequestError& e) {
    net::write_response(conn.fd(), net::error_response(e), CONNECTION_SECONDS);
    return;
  }
  if (!req) return;
  if (req->method != "GET") {
    answer(conn.fd(), 405);
    return;
  }
  // Sends the browser from the short local address on to the consent page. "no-store" stops it
  // from reusing this redirect, with an outdated address, in a later authorisation.
  if (req->path == START_PATH && !consent_url.empty()) {
    net::Response r;
    r.status = 302;
    r.headers = {{"Location", consent_url}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
    net::write_response(conn.fd(), r, CONNECTION_SECONDS);
    return;
  }
  // Drops repeated parameters, so the values checked below are the ones returned: "code=a&code=b"
  // keeps a.
  http::Fields first;
  for (auto& [k, v] : req->params())
    if (!field(first, k)) first.emplace_back(k, v);
  // Stray browser requests, such as one for an icon, get a 404 and the wait goes on. Without a
  // path, any path is accepted if it carries a code or an error.
  if ((path && req->path != *path) || (!field(first, "code") && !field(first, "error"))) {
    answer(conn.fd(), 404);
    return;
  }
  // A missing state also differs from the expected one. Such a request is answered but never ends
  // the wait.
  if (field(first, "state") != state) {
    LOG.warning("Redirection sans le bon « state » ignorée : l'autorisation attend toujours");
    answer(conn.fd(), 400, page(page_for(first)), "text/html; charset=utf-8");
    return;
  }
  // The page goes out before result is set: once the loop sees a result, finish() shuts the open
  // descriptors and could cut this answer off.
  answer(conn.fd(), 200, page(page_for(first)), "text/html; charset=utf-8");
  std::lock_guard lock(waiting.mutex);
  if (waiting.result) return;  // a second redirect: the first one is the answer
  waiting.result = std::move(first);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(waiting.wake[1], &byte, 1);
}

}  // namespace

std::optional<http::Fields> wait_for_redirect(net::Listener& listener, const std::optional<std::string>& path,
                                              const std::string& state, const Deadline& deadline,
                                              const PageFor& page_for, const std::string& consent_url) {
  const net::PeerUsers peers;
  const auto waiting = std::make_shared<Waiting>();
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Worker> workers;
  net::Response refusal;
  refusal.status = 403;
  refusal.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  refusal.body = R"({"error": "accès refusé"})";
  // Shutting the descriptors unblocks workers still reading or writing. The lock has to be
  // released before workers.clear(), since each worker takes it in done() and the join would
  // otherwise deadlock. Reading the result after the join also catches a redirect completed in the
  // meantime.
  const auto finish = [&] {
    {
      std::lock_guard lock(waiting->mutex);
      for (int fd : waiting->open) ::shutdown(fd, SHUT_RDWR);
    }
    workers.clear();  // joins: each ends at once once its descriptor is shut
    std::lock_guard lock(waiting->mutex);
    return waiting->result;
  };
  for (;;) {
    {
      std::lock_guard lock(waiting->mutex);
      if (waiting->result) break;
    }
    double left = seconds_left(deadline);
    if (deadline && left <= 0) break;
    // With 0.3 seconds left the wait is 0.3; with 12 left, or no deadline, it is 1.
    double wait = deadline && left < ACCEPT_SECONDS ? left : ACCEPT_SECONDS;
    net::Socket conn = listener.accept(wait, waiting->wake[0]);
    // Erasing joins the thread, which is quick because ended is set as its last step. Doing this
    // first keeps finished workers out of the connection limit below.
    std::erase_if(workers, [](const Worker& w) { return w.ended->load(); });
    if (!conn) continue;
    if (!peers.is_own_user(conn.fd())) {
      net::refuse_at_once(conn, refusal);
      continue;
    }
    if (workers.size() >= MAX_CONSENT_CONNECTIONS) {
      answer(conn.fd(), 503);
      continue;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
      // Registered before the thread starts; otherwise a fast worker could call done() first and
      // leave a stale descriptor in open.
      std::lock_guard lock(waiting->mutex);
      waiting->open.insert(conn.fd());
    }
    const int fd = conn.fd();
    try {
      workers.push_back({std::jthread([waiting, ended, path, state, page_for, consent_url, c = std::move(conn)]() mutable {
                           try {
                             serve_one(*waiting, c, path, state, page_for, consent_url);
                           } catch (...) {
                             // Nothing may escape a connection's thread.
                           }
                           // Removed from open before it is closed: the system may reuse a closed
                           // number, and finish() would then shut an unrelated descriptor.
                           waiting->done(c.fd());
                           c.close();
                           *ended = true;
                         }),
                         ended});
    } catch (const std::system_error& e) {
      // The thread could not be started, so this connection alone is given up and the loop keeps
      // listening.
      waiting->done(fd);
      LOG.warning("Connexion abandonnée : {}", e.what());
    }
  }
  return finish();
}

// Prefers error_description, then the message inside an error object, then the raw body. A body of
// {"error": "invalid_grant"} holds a string there, so it is shown whole, within the 200 limit.
std::string error_detail(const http::Response& response) {
  std::string detail;
  if (auto body = json::try_parse(response.body); body && body->is_object()) {
    if (auto d = body->find("error_description"); d != body->end() && d->is_string()) detail = d->get<std::string>();
    else if (auto e = body->find("error"); e != body->end() && e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string()) detail = m->get<std::string>();
    }
  }
  if (detail.empty()) detail = response.body;
  return text::cut(text::sanitize(detail), 200);
}

}  // namespace veltora::sources::oauth

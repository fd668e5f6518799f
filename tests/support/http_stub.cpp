/*
 * Runs a small HTTP/1.1 server on a free port, answering from routes the test registers and
 * recording the requests it gets. An acceptor thread queues connections, and a pool of workers
 * that grows on demand takes them: serve() reads one request, records it, asks answer() for the
 * response, writes it and closes. mutex_ guards the routes, records, queue and stop flag; it is
 * released around socket reads and writes, handlers and joins. changed_ announces new requests and
 * the stop, work_ wakes idle workers. stop() ends the threads in a fixed order before it closes
 * the descriptors they use.
 */
#include "http_stub.hpp"

#include "veltora/http.hpp"
#include "veltora/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltora::test {
namespace {

using text::iequals_ascii;
using text::trim_ascii;


// The stub decodes on its own, so that it does not share a fault with the client it checks.
std::string decode(std::string_view s) {
  // A '+' becomes a space and %XX one byte; a '%' without two hex digits after it stays as it is.
  // So "a%2Bb+c" gives "a+b c", and "100%" is unchanged.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps order and duplicates, skips empty parts and splits at the first '='. "a=1&&b&c=x=y" gives
// (a, 1), (b, empty) and (c, x=y). Splitting comes before decoding, so an encoded '&' or '=' stays
// inside its value.
Fields split_pairs(std::string_view s) {
  Fields out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(decode(part), "");
    else
      out.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
  }
  return out;
}

// The client's own table; a status it does not know still needs some phrase on the wire.
std::string standard_reason(int status) {
  std::string_view phrase = http::reason_phrase(status);
  return phrase.empty() ? "Status" : std::string(phrase);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE, which by default would end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from a socket into a buffer, on demand.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // False when the peer closed (or failed) before enough bytes came.
  bool fill(std::size_t at_least) {
    // May read more than asked; the surplus stays in buf_ for the next line() or take(), so a body
    // that arrives along with the headers is not lost.
    while (buf_.size() < at_least) {
      char tmp[16384];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }
  // A line ending in CRLF (without it), or none.
  std::optional<std::string> line(std::size_t limit = 1 << 20) {
    for (;;) {
      auto pos = buf_.find("\r\n");
      if (pos != std::string::npos) {
        std::string l = buf_.substr(0, pos);
        buf_.erase(0, pos + 2);
        return l;
      }
      // Asks for one byte more than is held, which forces at least one recv(). The limit is
      // checked when the buffer has no CRLF yet, so an endless line cannot grow it without bound.
      if (buf_.size() > limit || !fill(buf_.size() + 1)) return std::nullopt;
    }
  }
  std::optional<std::string> take(std::size_t n) {
    if (!fill(n)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  std::string buf_;
};

}  // namespace

// --- StubRequest -------------------------------------------------------------------------

std::optional<std::string> StubRequest::header(std::string_view name) const {
  // Names compare without regard to case, and the first of several equal headers wins.
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Fields StubRequest::params() const { return split_pairs(query); }

std::optional<std::string> StubRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params())
    if (k == name) return v;
  return std::nullopt;
}

Json StubRequest::json() const { return Json::parse(body); }

Fields StubRequest::form() const { return split_pairs(body); }

std::optional<std::string> StubRequest::form_field(std::string_view name) const {
  for (const auto& [k, v] : form())
    if (k == name) return v;
  return std::nullopt;
}

// Rebuilt from the parsed parts, not the bytes received: a chunked body appears joined, header
// values trimmed, and the request line lacks its HTTP version.
std::string StubRequest::raw() const {
  std::string out = method + " " + target + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + body;
  return out;
}

// --- StubResponse ------------------------------------------------------------------------

StubResponse StubResponse::json(const Json& value, int status) {
  StubResponse r;
  r.status = status;
  r.body = value.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

StubResponse StubResponse::text(std::string body, int status, std::string content_type) {
  StubResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

StubResponse StubResponse::status_only(int status) {
  StubResponse r;
  r.status = status;
  return r;
}

StubResponse StubResponse::redirect(std::string location, int status) {
  StubResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

StubResponse StubResponse::drop() {
  StubResponse r;
  // serve() then closes the connection without sending a response, though a delay set with after()
  // still passes first.
  r.hang_up = true;
  return r;
}

StubResponse& StubResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

StubResponse& StubResponse::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// --- HttpStub ----------------------------------------------------------------------------

HttpStub::HttpStub() : HttpStub("127.0.0.1") {}

HttpStub::HttpStub(const std::string& address) : address_(address) {
  // SOCK_CLOEXEC here, on accepted sockets and on the pipe keeps programs started by a test from
  // inheriting the descriptors and holding connections open.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("stub: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(listen_fd_);
    throw std::runtime_error("stub: bad address " + address);
  }
  // Port 0 lets the system pick a free one; getsockname() below reads it back for url(), so
  // several stubs can run side by side.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("stub: bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // A pipe that stop() writes to, because accept_loop() waits in poll() with no timeout.
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("stub: pipe");
  }
  // Started last: the thread uses the listener and the pipe at once, and the error paths above
  // have no thread to join.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpStub::~HttpStub() { stop(); }

std::string HttpStub::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

namespace {

// Every request to (method, path) would reach `route` first.
bool covers(const std::string& route_method, const std::string& route_path, const std::string& method,
            const std::string& path) {
  if (route_method != "*" && route_method != method) return false;
  if (!route_path.empty() && route_path.back() == '*')
    return path.compare(0, route_path.size() - 1, route_path, 0, route_path.size() - 1) == 0;
  return route_path == path;
}

}  // namespace

void HttpStub::add_route(std::string method, std::string path, std::optional<StubResponse> response,
                         Handler handler, bool replace) {
  // Keeps the rule answer() relies on: a route has either a handler or at least one queued
  // response. A handler empties the queue, a replacing response clears the handler, and an
  // appended response is refused where a handler is set.
  std::lock_guard lock(mutex_);
  for (auto& r : routes_) {
    if (r.method == method && r.path == path) {
      if (handler) {
        r.queue.clear();
        r.handler = std::move(handler);
      } else if (replace) {
        r.handler = nullptr;
        r.queue.assign(1, std::move(*response));
      } else if (r.handler) {
        throw std::logic_error("stub: " + method + " " + path + " is already answered by a handler");
      } else {
        r.queue.push_back(std::move(*response));
      }
      return;
    }
    if (covers(r.method, r.path, method, path))
      throw std::logic_error("stub: " + method + " " + path + " would never be reached, " + r.method + " " + r.path +
                             " answers first");
  }
  Route r{std::move(method), std::move(path), {}, std::move(handler)};
  if (response) r.queue.push_back(std::move(*response));
  routes_.push_back(std::move(r));
}

HttpStub& HttpStub::on(std::string method, std::string path, StubResponse response) {
  add_route(std::move(method), std::move(path), std::move(response), nullptr, false);
  return *this;
}

HttpStub& HttpStub::set(std::string method, std::string path, StubResponse response) {
  add_route(std::move(method), std::move(path), std::move(response), nullptr, true);
  return *this;
}

HttpStub& HttpStub::on(std::string method, std::string path, Handler handler) {
  // An empty one would reach add_route() with neither handler nor response, leaving the route
  // nothing to answer with.
  if (!handler) throw std::logic_error("stub: empty handler");
  add_route(std::move(method), std::move(path), std::nullopt, std::move(handler), true);
  return *this;
}

HttpStub& HttpStub::fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
  return *this;
}

// The listener and its threads keep running, so the same address serves the next set of routes.
void HttpStub::reset() {
  std::lock_guard lock(mutex_);
  routes_.clear();
  fallback_ = nullptr;
  received_.clear();
  errors_.clear();
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<StubRequest> HttpStub::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<StubRequest> out;
  // "*" stands for any method here, but the path must be equal: a trailing '*' has no special
  // meaning, unlike in a route.
  for (const auto& r : received_)
    if ((method == "*" || r.method == method) && r.path == path) out.push_back(r);
  return out;
}

std::size_t HttpStub::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::size_t HttpStub::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

bool HttpStub::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts requests since the last reset(). A request is recorded before it is answered, so true
  // does not mean that the client has its response.
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

std::vector<std::string> HttpStub::errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

void HttpStub::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call, such as the destructor's after an explicit stop(), must not join or close
    // again.
    if (stopped_) return;
    stopped_ = true;
    // Wakes workers blocked in recv() or send(). The descriptors are not closed here, as serve()
    // still uses them and closes them itself.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  work_.notify_all();
  char byte = 1;
  while (::write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The acceptor is what adds workers, so once it has ended workers_ can no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, since a worker needs mutex_ to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  for (int fd : pending_) ::close(fd);  // accepted, never served
  pending_.clear();
  ::close(listen_fd_);
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

void HttpStub::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop wins over a connection that arrives with it.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // stop() may have run since poll() returned. It has then already gone through open_fds_, so
    // this connection would be missed.
    if (stopped_) {
      ::close(fd);
      return;
    }
    // Entered in both lists under one lock: stop() shuts down what is in open_fds_, a worker takes
    // its next connection from pending_.
    open_fds_.push_back(fd);
    pending_.push_back(fd);
    // A woken worker counts as idle until it takes its connection, which counts as pending just as
    // long. With 1 idle and 2 pending another worker starts, so a slow answer does not hold up
    // other clients.
    if (idle_ < pending_.size()) workers_.emplace_back([this] { work(); });
    work_.notify_one();
  }
}

void HttpStub::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
    --idle_;
    if (stopped_) return;
    const int fd = pending_.front();
    pending_.pop_front();
    // Released for the whole connection: serve() takes mutex_ itself for short steps, and other
    // workers must be able to go on.
    lock.unlock();
    serve(fd);
    lock.lock();
  }
}

void HttpStub::sleep_unless_stopped(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // changed_ is also notified for each new request; the condition makes such wake-ups go back to
  // waiting for the rest of the time.
  changed_.wait_for(lock, wait, [&] { return stopped_; });
}

StubResponse HttpStub::answer(const StubRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    for (auto& r : routes_) {
      bool method_ok = r.method == "*" || r.method == request.method;
      bool path_ok = !r.path.empty() && r.path.back() == '*'
                         ? request.path.compare(0, r.path.size() - 1, r.path, 0, r.path.size() - 1) == 0
                         : r.path == request.path;
      if (!method_ok || !path_ok) continue;
      if (r.handler) {
        // Copied, then called after the lock is released, so a handler can itself call on(),
        // requests() or count() without a deadlock, and may be replaced while it runs.
        handler = r.handler;
        break;
      }
      StubResponse resp = r.queue.front();
      // The last response stays and repeats: with A and B queued, the answers are A, B, B and so
      // on.
      if (r.queue.size() > 1) r.queue.pop_front();
      return resp;
    }
    if (!handler) handler = fallback_;
  }
  if (handler) return handler(request);
  return StubResponse::text("no route for " + request.method + " " + request.path, 404);
}

void HttpStub::serve(int fd) {
  auto note_error = [&](std::string what) {
    std::lock_guard lock(mutex_);
    errors_.push_back(std::move(what));
  };
  try {
    // After 10 seconds without data recv() fails, which Reader reports like a closed connection,
    // so a silent client cannot hold a worker for good.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Reader in(fd);
    StubRequest req;
    bool complete = false;
    // Runs once; each break leaves complete false, and the connection is then closed without being
    // recorded or answered.
    do {
      auto first = in.line();
      if (!first) break;  // the client opened and closed without a request
      auto sp1 = first->find(' ');
      auto sp2 = first->rfind(' ');
      // The target lies between the first and the last space, so a stray space inside it is kept
      // for the test to see. With one space both positions are equal and the line is refused.
      if (sp1 == std::string::npos || sp2 == sp1) {
        note_error("bad request line: " + *first);
        break;
      }
      req.method = first->substr(0, sp1);
      req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = req.target.find('?');
      // Without a '?', q is npos and the path is the whole target. It stays undecoded, so routes
      // match the path as sent.
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
      bool headers_ok = true;
      for (;;) {
        auto l = in.line();
        if (!l) {
          headers_ok = false;
          break;
        }
        if (l->empty()) break;
        auto colon = l->find(':');
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(l->substr(0, colon), trim_ascii(std::string_view(*l).substr(colon + 1)));
      }
      if (!headers_ok) {
        note_error("headers cut short: " + req.method + " " + req.target);
        break;
      }
      // Such a client may hold its body back until this interim answer comes, so it must go out
      // before the body is read.
      if (auto expect = req.header("Expect"); expect && iequals_ascii(*expect, "100-continue"))
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      auto te = req.header("Transfer-Encoding");
      if (te && iequals_ascii(trim_ascii(*te), "chunked")) {
        bool ok = true;
        for (;;) {
          auto size_line = in.line();
          if (!size_line) {
            ok = false;
            break;
          }
          // Parsing stops at the first character that is not a hex digit: "1a;x" gives 26. A line
          // with no number throws, and the outer catch notes it in errors_.
          std::size_t size = std::stoul(*size_line, nullptr, 16);
          if (size == 0) {
            while (auto trailer = in.line())
              if (trailer->empty()) break;
            break;
          }
          // The 2 extra bytes are the CRLF after the data: a size of 5 takes 7 bytes and keeps 5.
          auto chunk = in.take(size + 2);
          if (!chunk) {
            ok = false;
            break;
          }
          req.body += chunk->substr(0, size);
        }
        if (!ok) {
          note_error("chunked body cut short: " + req.method + " " + req.target);
          break;
        }
      } else if (auto cl = req.header("Content-Length")) {
        auto body = in.take(std::stoul(*cl));
        if (!body) {
          note_error("body cut short: " + req.method + " " + req.target);
          break;
        }
        req.body = std::move(*body);
      }
      complete = true;
    } while (false);

    if (complete) {
      {
        // Recorded before answer() runs, so a handler finds the current request in requests().
        std::lock_guard lock(mutex_);
        received_.push_back(req);
      }
      changed_.notify_all();
      StubResponse resp;
      try {
        resp = answer(req);
      } catch (const std::exception& e) {
        // A failing handler shows up twice: in errors() for the test, and as a 500 so that the
        // client is not left waiting.
        note_error(std::string("handler threw: ") + e.what());
        resp = StubResponse::text(std::string("stub handler failed: ") + e.what(), 500);
      }
      if (resp.delay.count() > 0) sleep_unless_stopped(resp.delay);
      if (!resp.hang_up) {
        std::string out = "HTTP/1.1 " + std::to_string(resp.status);
        if (!resp.no_reason) out += " " + (resp.reason.empty() ? standard_reason(resp.status) : resp.reason);
        out += "\r\n";
        bool has_length = false;
        for (const auto& [k, v] : resp.headers) {
          // A length or transfer coding set by the test goes out as given, even if it does not fit
          // the body, which lets a test send a broken response.
          if (iequals_ascii(k, "Content-Length") || iequals_ascii(k, "Transfer-Encoding")) has_length = true;
          out += k + ": " + v + "\r\n";
        }
        // These two statuses carry no body, so no length is made up for them. A HEAD answer keeps
        // the length but gets no body below.
        if (!has_length && resp.status != 204 && resp.status != 304)
          out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (resp.drip.count() > 0 && req.method != "HEAD") {
          send_all(fd, out);
          for (char c : resp.body) {
            // One pause before each byte: 10 bytes at 50 ms take about half a second. The pause
            // ends early on stop(), hence the check before sending.
            sleep_unless_stopped(resp.drip);
            {
              std::lock_guard lock(mutex_);
              if (stopped_) break;
            }
            if (!send_all(fd, std::string(1, c))) break;
          }
        } else {
          if (req.method != "HEAD") out += resp.body;
          send_all(fd, out);
        }
      }
    }
  } catch (const std::exception& e) {
    note_error(std::string("stub connection failed: ") + e.what());
  } catch (...) {
    note_error("stub connection failed");
  }
  {
    std::lock_guard lock(mutex_);
    // Removed before the close below: the system may reuse the number at once, and stop() would
    // then shut down an unrelated descriptor.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace veltora::test

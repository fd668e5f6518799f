#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it stands in for every outside service.
//
//   veltora::test::HttpStub stub;                       // listens on a free port
//   stub.on("POST", "/auth/code", StubResponse::json({{"ok", true}}));
//   stub.on("GET", "/me", [](const StubRequest& r) { return StubResponse::json(...); });
//   ... point the code under test at stub.url() ...
//   EXPECT_EQ(stub.requests("POST", "/auth/code").at(0).json()["email"], "a@b.fr");
//
// Routes are matched on method ("*" for any) and path without its query; a path ending in
// "*" matches every path that begins with what comes before it. Responses given for one
// route are answered in order, the last one again for every later request. A request that
// matches no route gets 404 (or the fallback handler). Every request is recorded, matched or
// not. Each connection is served on its own thread and answered with "Connection: close".
// A route that an earlier one would always answer first (a handler, or another route whose
// method and path cover it) is a mistake in the test: adding it throws std::logic_error.
#include "veltora/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>


namespace veltora::test {

using Json = json::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query, not decoded
  std::string query;   // raw, without "?"
  Fields headers;      // in order, names as sent
  std::string body;

  // First header of that name, compared without case.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // Decoded query parameters, and the first value of one of them.
  Fields params() const;
  std::optional<std::string> param(std::string_view name) const;
  // The body read as JSON (throws on bad JSON) or as a form.
  Json json() const;
  Fields form() const;
  std::optional<std::string> form_field(std::string_view name) const;
  // Everything received, for "the secret appears nowhere" checks.
  std::string raw() const;
};

struct StubResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  bool no_reason = false;  // a status line without any phrase ("HTTP/1.1 404")
  Fields headers;
  std::string body;
  // Wait this long before answering (time-out tests).
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer (broken-connection tests).
  bool hang_up = false;
  // The head at once, then the body one byte at a time, this long apart (a service that
  // keeps a request alive without ever finishing it).
  std::chrono::milliseconds drip{0};

  static StubResponse json(const Json& value, int status = 200);
  static StubResponse text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static StubResponse status_only(int status);
  static StubResponse redirect(std::string location, int status = 302);
  static StubResponse drop();
  StubResponse& with_header(std::string name, std::string value);
  StubResponse& after(std::chrono::milliseconds wait);
};

using Handler = std::function<StubResponse(const StubRequest&)>;

class HttpStub {
 public:
  HttpStub();
  // Listens on another loopback address ("127.0.0.2"): another host for the client.
  explicit HttpStub(const std::string& address);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>", without a trailing "/".
  std::string url() const;
  std::string url(std::string_view path) const { return url() + std::string(path); }

  // Queues a response for the route (see above).
  HttpStub& on(std::string method, std::string path, StubResponse response);
  // Replaces what the route answers by this one response, for every later request.
  HttpStub& set(std::string method, std::string path, StubResponse response);
  // A handler answers every request of the route; it runs on the connection's thread.
  HttpStub& on(std::string method, std::string path, Handler handler);
  // Answers what no route matches (default: 404).
  HttpStub& fallback(Handler handler);
  // Forgets routes and recorded requests.
  void reset();

  std::vector<StubRequest> requests() const;
  std::vector<StubRequest> requests(std::string_view method, std::string_view path) const;
  std::size_t count() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits until at least n requests were recorded; false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Failures inside the stub itself (a handler that threw, a request it could not read).
  std::vector<std::string> errors() const;

  // Stops accepting, ends open connections and joins every thread. Also done by the
  // destructor; safe to call twice.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    std::deque<StubResponse> queue;
    Handler handler;
  };

  void add_route(std::string method, std::string path, std::optional<StubResponse> response, Handler handler,
                 bool replace);
  void accept_loop();
  void work();
  void serve(int fd);
  StubResponse answer(const StubRequest& request);
  void sleep_unless_stopped(std::chrono::milliseconds wait);

  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::string address_;
  int port_ = 0;
  bool stopped_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<StubRequest> received_;
  std::vector<std::string> errors_;
  std::vector<int> open_fds_;
  // Accepted connections wait here for a worker; a worker serves one connection after
  // another, and a new one starts only when none is free (a thread per connection made the
  // benchmarks measure thread starts).
  std::deque<int> pending_;
  std::size_t idle_ = 0;
  std::condition_variable work_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace veltora::test

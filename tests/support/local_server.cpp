/*
 * Runs the engine's server on a thread of the test process and talks to it over plain loopback
 * sockets. SetUp writes a static page and config.toml and loads the configuration. start builds
 * the server on that configuration and gives its loop to a thread, and stop ends both in order.
 * Requests are put together as text, sent by raw_exchange and taken apart by parse_answer, so a
 * test sees the received bytes as well as the fields read from them. port, host and request read
 * server_, so start must come first.
 */
#include "support/local_server.hpp"

#include "veltora/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <stdexcept>

namespace veltora::test {

using testing::write_text;

std::optional<std::string> RawAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Json RawAnswer::json() const { return Json::parse(body); }

RawAnswer raw_exchange(int port, std::string_view bytes, std::chrono::milliseconds wait) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  // The server may answer (and stop reading) before everything was sent.
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed connection an error return; without it SIGPIPE could end the
    // whole test process. A failed send only ends the sending, and an answer that already came is
    // still read below.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  RawAnswer out;
  // One deadline covers the whole reading: each pass polls only for the time left, so a slow
  // trickle of bytes can't stretch it. What arrived by then is parsed as it stands.
  const auto deadline = std::chrono::steady_clock::now() + testing::scaled(wait);
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative time-out as "wait without end", so the loop must leave before passing
    // one.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_answer(std::move(out.raw));
}

RawAnswer parse_answer(std::string raw) {
  RawAnswer out;
  out.raw = std::move(raw);
  out.answered = !out.raw.empty();
  const std::size_t head_end = out.raw.find("\r\n\r\n");
  // Without the blank line that ends the head, only raw and answered are set: status stays 0, and
  // the headers and body stay empty.
  if (head_end == std::string::npos) return out;
  const std::string head = out.raw.substr(0, head_end);
  out.body = out.raw.substr(head_end + 4);
  std::size_t line_end = head.find("\r\n");
  out.status_line = head.substr(0, line_end);
  // In "HTTP/1.0 200 OK" the version fills positions 0 to 7 and a space is at 8, so the code is
  // the three characters from 9, and 12 is the shortest line that holds it.
  if (out.status_line.size() >= 12) out.status = std::stoi(out.status_line.substr(9, 3));
  // line_end is npos when the head is a status line alone, and becomes npos again on the last
  // header. It moves on before the colon test, so skipping a line without a colon can't repeat
  // that line.
  while (line_end != std::string::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out.headers.emplace_back(line.substr(0, colon), text::trim_ascii(line.substr(colon + 1)));
  }
  return out;
}

void LocalServerTest::SetUp() {
  HomeTest::SetUp();
  static_dir_ = tmp_.path() / "static";
  write_text(static_dir_ / "index.html", "<!DOCTYPE html><title>page</title>");
  write_config(
      "[general]\nauto_refresh_hours = 0\n\n[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n\n"
      "[gmail]\nenabled = false\n");
  web::set_desktop(false);
}

void LocalServerTest::TearDown() {
  stop();
  HomeTest::TearDown();
}

void LocalServerTest::write_config(std::string_view toml) {
  write_text(home_ / "config.toml", toml);
  // Later calls replace the content of live_ and keep the object itself, because start hands that
  // object to the server.
  if (live_) live_->replace(config::load_config());
  else live_ = std::make_unique<config::LiveConfig>(config::load_config());
}

void LocalServerTest::start(web::ServerOptions options) {
  if (options.static_dir.empty()) options.static_dir = static_dir_;
  server_ = std::make_unique<web::Server>(*live_, 0, std::move(options));
  // The thread holds a plain pointer to the server, so server_ must not be reset before the thread
  // is joined.
  loop_ = std::thread([s = server_.get()] { s->serve_forever(); });
}

void LocalServerTest::start_under_load() {
  web::ServerOptions options;
  if (testing::time_scale() > 1) {
    // Every client sends its request whole at once, yet a slower build under this load starts
    // its connection threads seconds late (ThreadSanitizer's thread start waits for the new
    // thread, under the server's lock): it would take the server's delay for slow clients.
    // Only the request's own time-out stays, stretched.
    options.limits.timeout_seconds *= testing::time_scale();
    options.busy_read_timeout = options.limits.timeout_seconds;
    options.min_read_time = options.limits.timeout_seconds;
  }
  start(std::move(options));
}

void LocalServerTest::stop() {
  // The server is told to stop first so that the join can finish, and is destroyed last because
  // the loop thread still uses it. The checks let TearDown call this again after a test has
  // stopped the server itself, or when none was started.
  if (server_) server_->stop();
  if (loop_.joinable()) loop_.join();
  server_.reset();
}

std::string LocalServerTest::host() const { return fmt::format("127.0.0.1:{}", port()); }

RawAnswer LocalServerTest::request(std::string_view method, std::string_view target, std::string_view body,
                                   const Fields& headers, bool with_length) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host());
  // Headers go out unchecked after Host, so a test can send a second Host or a malformed field.
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // An empty POST still says "Content-Length: 0", while an empty GET has no such header. With
  // with_length false the header is left out even when a body follows.
  if (with_length && (!body.empty() || method == "POST")) out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return raw_exchange(port(), out);
}

db::Db LocalServerTest::store() { return db::connect(live_->get()->db_path); }

}  // namespace veltora::test

// The local server's request reader, fed through a socket exactly as a client would:
// request line, headers, Content-Length and body. Every input ends in a request that holds
// the reader's promises or a RequestError with one of its statuses; each input is read
// under the default limits and under tight ones, so that every limit is reached.
#include "engine.hpp"
#include "veltora/net.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>

namespace net = veltora::net;

namespace {

// The input as the client's side of a connection that then closes. Inputs larger than the
// socket's buffer are written by a thread, as a client streaming its request.
struct Connection {
  int server = -1;
  std::thread writer;

  explicit Connection(std::string_view bytes) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    server = fds[0];
    const int client = fds[1];
    auto feed = [client, bytes] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader stopped reading and closed
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    };
    if (bytes.size() <= 64 * 1024) feed();
    else writer = std::thread(feed);
  }
  ~Connection() {
    ::close(server);
    if (writer.joinable()) writer.join();
  }
};

bool blank_only(std::string_view s) { return s.find_first_not_of("\r\n") == std::string_view::npos; }

void check_request(const net::Request& r, const net::RequestLimits& limits) {
  FUZZ_CHECK(!r.method.empty());
  FUZZ_CHECK(r.version == "HTTP/1.0" || r.version == "HTTP/1.1");
  FUZZ_CHECK(!r.target.empty());
  for (unsigned char c : r.target) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  FUZZ_CHECK(r.target.starts_with(r.path));
  FUZZ_CHECK(r.path.find('?') == std::string::npos);
  if (r.path.size() < r.target.size()) FUZZ_CHECK(r.target == r.path + "?" + r.query);
  else FUZZ_CHECK(r.query.empty());
  FUZZ_CHECK(r.headers.size() <= limits.max_headers);
  for (const auto& [name, value] : r.headers) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(name.find_first_of(" \t\r\n:") == std::string::npos);
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
  }
  FUZZ_CHECK(r.body.size() <= limits.max_body);
  const auto length = r.header("Content-Length");
  if (!length) FUZZ_CHECK(r.body.empty());
  else FUZZ_CHECK(std::stoull(*length) == r.body.size());
  // The query helpers decode whatever the target holds.
  for (const auto& [k, v] : r.params()) (void)r.param(k);
}

void read_one(std::string_view bytes, const net::RequestLimits& limits) {
  Connection connection(bytes);
  try {
    const std::optional<net::Request> request = net::read_request(connection.server, limits);
    if (!request) {
      FUZZ_CHECK(blank_only(bytes));
      return;
    }
    check_request(*request, limits);
  } catch (const net::RequestError& e) {
    static constexpr int statuses[] = {400, 408, 413, 414, 431, 501, 505};
    FUZZ_CHECK(std::find(std::begin(statuses), std::end(statuses), e.status) != std::end(statuses));
    const net::Response answer = net::error_response(e);
    FUZZ_CHECK(answer.status == e.status && !answer.body.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = veltora::fuzz::as_text(data, size);
  read_one(bytes, net::RequestLimits{});
  net::RequestLimits tight;
  tight.max_head = 96;
  tight.max_headers = 3;
  tight.max_body = 16;
  read_one(bytes, tight);
  return 0;
}

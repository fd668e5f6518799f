/*
 * Exercises the socket layer of a small HTTP server: reading a request, writing a response,
 * listening on the loopback and naming the user behind a connection. The reader and writer tests
 * run over a connected socket pair whose client end plays the browser, so they need no port. The
 * listener and peer tests use real TCP: a client connects, the kernel queues it, and accept then
 * takes it, often in the same thread. Where IPv6, descriptors or a second account cannot be had,
 * the tests skip or fall back instead of failing.
 */
#include "veltora/net.hpp"

#include "support/other_user.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace veltora::net {
namespace {

// Both ends of a connected pair; the test writes as the client on `client`.
struct Pair {
  Socket client, server;
  // Throws because gtest's ASSERT macros return from the enclosing function and cannot be used in
  // a constructor.
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    client = Socket(fds[0]);
    server = Socket(fds[1]);
  }
  // A short write is recorded as a failure, but the ASSERT leaves only this method: the calling
  // test goes on.
  void send(std::string_view data) { ASSERT_EQ(::write(client.fd(), data.data(), data.size()), (ssize_t)data.size()); }
  // Shuts only the sending half, so the server sees end of input while the client could still read
  // an answer.
  void hang_up() { ::shutdown(client.fd(), SHUT_WR); }
  // Reads to the end of the stream, so the server end must be closed first or the call keeps
  // waiting.
  std::string received() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client.fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST(RequestReader, ParsesMethodTargetPathQueryHeadersAndBody) {
  Pair p;
  // Content-Length is 5, so the body must stop at "hello" and leave "-and-more" out. "a" comes
  // twice, and param gives the first value.
  p.send("POST /api/x%20y?a=1&b=caf%C3%A9+cr%C3%A8me&a=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Thing:   spaced value  \r\n"
         "content-length: 5\r\n\r\nhello-and-more");
  auto req = read_request(p.server.fd());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/api/x%20y?a=1&b=caf%C3%A9+cr%C3%A8me&a=2");
  EXPECT_EQ(req->path, "/api/x%20y");
  EXPECT_EQ(req->query, "a=1&b=caf%C3%A9+cr%C3%A8me&a=2");
  EXPECT_EQ(req->version, "HTTP/1.1");
  // Header names match in either case, and the blanks around the value are gone.
  EXPECT_EQ(req->header("x-thing"), "spaced value");
  EXPECT_EQ(req->header("Content-Length"), "5");
  EXPECT_EQ(req->param("a"), "1");
  EXPECT_EQ(req->param("b"), "café crème");
  EXPECT_FALSE(req->param("c"));
  EXPECT_EQ(req->body, "hello");
}

TEST(RequestReader, BareLineFeedsAndABodyArrivingInPieces) {
  Pair p;
  std::thread writer([&] {
    // Two of the six body bytes come with the head, the other four 20 ms later: the reader has to
    // wait for the rest instead of returning "ab".
    p.send("GET /?code=abc HTTP/1.0\nContent-Length: 6\n\nab");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p.send("cdef");
  });
  auto req = read_request(p.server.fd());
  // Joined before the first ASSERT, since a failing one returns and destroying a joinable thread
  // would end the program.
  writer.join();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->path, "/");
  EXPECT_EQ(req->param("code"), "abc");
  EXPECT_EQ(req->body, "abcdef");
}

// Two ways of sending nothing, the end of input and a time-out with the connection still open:
// both give an empty result, not a RequestError.
TEST(RequestReader, NothingSentGivesNone) {
  Pair p;
  p.hang_up();
  EXPECT_FALSE(read_request(p.server.fd()).has_value());
  Pair q;
  RequestLimits quick;
  quick.timeout_seconds = 0.05;
  EXPECT_FALSE(read_request(q.server.fd(), quick).has_value());
}

TEST(RequestReader, RefusalsCarryTheStatusToAnswer) {
  RequestLimits small;
  // Limits small enough to pass with short inputs: four headers exceed 3, a declared length of 11
  // exceeds 10, and 300 letters exceed 256.
  small.max_head = 256;
  small.max_body = 10;
  small.max_headers = 3;
  small.timeout_seconds = 0.1;
  struct Case {
    std::string raw;
    int status;
    // Decides how an unfinished request ends. The same "ab" out of 5 bytes gives 400 when the
    // client hangs up, and 408 when it stays silent until the 0.1 s time-out.
    bool close_after = true;
  };
  const Case cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / FTP/1.0\r\n\r\n", 400},
      {"PRI * HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431},
      {"GET /" + std::string(300, 'a'), 414},
      {"GET / HTTP/1.1\r\nA: " + std::string(300, 'a'), 431},
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", 408, false},
      {"GET / HTTP/1.1\r\nHost: x", 408, false},
  };
  for (const auto& c : cases) {
    Pair p;
    p.send(c.raw);
    if (c.close_after) p.hang_up();
    try {
      // The result is dropped on purpose: coming back at all, with or without a request, counts as
      // accepted.
      read_request(p.server.fd(), small);
      ADD_FAILURE() << "accepted: " << c.raw.substr(0, 60);
    } catch (const RequestError& e) {
      EXPECT_EQ(e.status, c.status) << c.raw.substr(0, 60);
    }
  }
}

TEST(RequestReader, ResponseIsWrittenWithLengthAndWithoutLineBreaksInHeaders) {
  Pair p;
  Response r;
  r.status = 404;
  // Line breaks inside a value are removed, so the second header stays one line, "aSet-Cookie: b".
  // The caller's Connection header is replaced by "close".
  r.headers = {{"Content-Type", "text/plain"}, {"X-Evil", "a\r\nSet-Cookie: b"}, {"Connection", "keep-alive"}};
  r.body = "introuvable";
  ASSERT_TRUE(write_response(p.server.fd(), r));
  // Gives received() the end of stream it reads up to.
  p.server.close();
  EXPECT_EQ(p.received(),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Evil: aSet-Cookie: b\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\nintrouvable");
}

TEST(Listener, AcceptsOnTheLoopbackAndTimesOutWhenNobodyComes) {
  // Port 0 lets the system pick a free one, which port() then reports.
  Listener listener(0);
  ASSERT_GT(listener.port(), 0);
  EXPECT_FALSE(listener.accept(0.01));
  http::Response answer;
  std::thread client([&] {
    answer = http::Client().get("http://127.0.0.1:" + std::to_string(listener.port()) + "/ping?x=1");
  });
  Socket conn = listener.accept(5.0);
  ASSERT_TRUE(conn);
  auto req = read_request(conn.fd());
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/ping?x=1");
  Response r;
  r.body = "pong";
  write_response(conn.fd(), r);
  conn.close();
  // The thread fills `answer`, so it may be read only after the join.
  client.join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "pong");
}

// A client socket of this process connected to the listener on `family`'s loopback.
Socket connect_to(const Listener& listener, int family) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Large enough, and aligned, for either address family.
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4.sin_port = htons(static_cast<uint16_t>(listener.port()));
    len = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    v6.sin6_port = htons(static_cast<uint16_t>(listener.port()));
    len = sizeof v6;
  }
  if (!s || ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), len) != 0) return Socket();
  return s;
}

// A socket listening on [::1] at `port`, as another program holding that side of
// "localhost"; empty when it cannot be had.
Socket hold_ipv6(int port) {
  Socket s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return s;
  int one = 1;
  ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s.fd(), 1) != 0) return Socket();
  return s;
}

// A connection to the listener's [::1] side reaches the listener itself.
void expect_own_ipv6_side(Listener& listener) {
  Socket client = connect_to(listener, AF_INET6);
  ASSERT_TRUE(client) << "port " << listener.port();
  EXPECT_TRUE(listener.accept(5.0)) << "port " << listener.port() << ": [::1] answered by another program";
}

// The system picks odd ports for a listener: another program holding [::1] on every odd
// port of the range leaves only ports the listener must refuse, unless it looks further.
TEST(Listener, LocalhostIsHeldOnBothSidesOrNotAtAll) {
  // Port 0 takes any free port, so a failure here means that [::1] itself is unavailable.
  if (!hold_ipv6(0)) GTEST_SKIP() << "no IPv6 loopback here: 127.0.0.1 alone is localhost";
  // Used when the range file cannot be opened.
  int low = 32768, high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // Kept to put the descriptor limit back, as each held port costs one descriptor.
  const rlimit before = files;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Odd ports in the range: for 32768 to 60999, 28231 / 2 + 1 = 14116. The 512 added below leave
  // room for the process's other descriptors.
  const std::size_t wanted = static_cast<std::size_t>((high - low) / 2 + 1);
  if (files.rlim_cur < wanted + 512) {
    ::setrlimit(RLIMIT_NOFILE, &before);
    GTEST_SKIP() << "too few descriptors to hold every odd port (" << files.rlim_cur << ")";
  }
  {
    std::vector<Socket> held;
    // Setting the lowest bit gives the first odd port: 32768 becomes 32769.
    for (int port = low | 1; port <= high; port += 2)
      if (Socket s = hold_ipv6(port)) held.push_back(std::move(s));
    // Other programs may already hold some ports, so nine tenths are enough: 12704 of 14116.
    ASSERT_GE(held.size(), wanted * 9 / 10);
    // Several rounds, because the system's choice of port varies from one listener to the next.
    for (int round = 0; round < 5; ++round) {
      Listener listener(0, true);
      SCOPED_TRACE(listener.port());
      expect_own_ipv6_side(listener);
    }
  }
  ::setrlimit(RLIMIT_NOFILE, &before);

  // A port asked for whose [::1] side is taken is refused, whoever holds it.
  const int port = Listener(0).port();
  test::OtherUserListener other(port, "HTTP/1.0 200 OK\r\n\r\npiège");
  // Without the means to run as another user, this process holds the port itself, so the refusal
  // is still tested.
  Socket own = other.started() ? Socket() : hold_ipv6(port);
  ASSERT_TRUE(other.started() || own) << port;
  EXPECT_THROW(Listener(port, true), std::system_error) << (other.started() ? "another account" : "this account");
  EXPECT_NO_THROW(Listener(port, false)) << "127.0.0.1 alone is free";
}

TEST(PeerUser, BothKernelTablesNameTheUserOfTheOtherEnd) {
  Listener listener(0, true);
  const PeerUsers peers;
  using Lookup = PeerUsers::Lookup;
  const Lookup lookups[] = {Lookup::any, Lookup::netlink, Lookup::proc};
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Socket client = connect_to(listener, family);
    if (!client && family == AF_INET6) continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(client);
    Socket served = listener.accept(5.0);
    ASSERT_TRUE(served);
    // The client socket belongs to this process, so each lookup method must give this process's
    // own user.
    for (Lookup how : lookups) EXPECT_EQ(peers.uid_of(served.fd(), how), ::geteuid()) << static_cast<int>(how);
    EXPECT_TRUE(peers.is_own_user(served.fd()));
  }
  // Not a connection at all: nobody to name, and refused.
  int pair[2];
  // Unix sockets have no IP address or port to look up in the TCP tables.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Socket a(pair[0]), b(pair[1]);
  EXPECT_EQ(peers.uid_of(a.fd()), std::nullopt);
  EXPECT_FALSE(peers.is_own_user(a.fd()));

  test::OtherUserClient other(listener.port(), "");
  if (!other.started()) GTEST_SKIP() << "cannot run a client as uid " << test::OTHER_UID << " (needs root)";
  Socket theirs = listener.accept(5.0);
  ASSERT_TRUE(theirs);
  for (Lookup how : lookups) EXPECT_EQ(peers.uid_of(theirs.fd(), how), test::OTHER_UID) << static_cast<int>(how);
  EXPECT_FALSE(peers.is_own_user(theirs.fd()));
}

}  // namespace
}  // namespace veltora::net

// The server frame against a real server on a free port, through raw sockets: status
// lines, the route table, static files, the Host and Origin refusals, limits, failures.
#include "support/capture.hpp"
#include "support/local_server.hpp"
#include "support/other_user.hpp"

#include "veltora/errors.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/web/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <stdexcept>
#include <tuple>

namespace veltora::web {
namespace {

using test::RawAnswer;
using testing::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Connects the socket to 127.0.0.1:port.
bool connect_loopback(int fd, int port) {
  // The address starts zeroed, so sin_zero and the fields not set here hold no stray bytes.
  // Address and port go in network byte order. A failed connect comes back as false, with nothing
  // thrown, and the caller picks the consequence: silent_connection() records a test failure,
  // Drips throws.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Everything the socket receives until its peer closes.
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  // recv gives 0 at an orderly close and a negative value on an error, and both end the loop. A
  // connection that is reset therefore yields whatever arrived before the reset. There is no time
  // limit here: the call blocks for as long as the peer keeps its sending side open.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// Fixture shared by the server tests. SetUp() lays out the files but does not start the server: a
// test calls start() itself, after storing rows or filling a ServerOptions, since both have to be
// in place when serving begins.
class ServerFrame : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    // One file for each content type that the table of static paths checks. The accented letter
    // makes the byte length differ from the character count: 17 characters, 18 bytes in UTF-8,
    // which shows up in Content-Length.
    write_text(static_dir_ / "app.js", "console.log('é');");
    write_text(static_dir_ / "app.css", "body{}");
    write_text(static_dir_ / "favicon.png", "\x89PNG");
    write_text(static_dir_ / "data.bin", "raw");
    write_text(static_dir_ / "sub" / "inner.txt", "inner");
    // This file sits outside the static folder. Its text is the marker that the 404 pages are
    // searched for, so changing the word here means changing it in StaticFilesAndPathsOfTheTable
    // too.
    write_text(tmp_.path() / "outside.txt", "secret");
    // Two links that look alike from a URL: one resolves to a file outside the static folder and
    // must be a 404, the other to a file inside it and must be served. A check on the text of the
    // path alone could not tell them apart.
    fs::create_symlink(tmp_.path() / "outside.txt", static_dir_ / "link-out");
    fs::create_symlink(static_dir_ / "app.css", static_dir_ / "link-in");
  }

  // A socket connected to the server that has sent nothing.
  int silent_connection() {
    // The descriptor closes on exec, so a helper program started later does not inherit it and
    // keep the connection open after the test has closed its own copy. The caller owns the
    // descriptor and has to close it.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(connect_loopback(fd, port()));
    return fd;
  }

  // The offer with id 1, before the server starts.
  void store_one_offer() {
    // The notes field is left unset on purpose: tests that refuse a write later check that the
    // notes column still has no value. The rows go in through a connection of their own, which
    // ends with this method.
    db::Db conn = store();
    models::Offer o;
    o.source = "adzuna";
    o.source_id = "1";
    o.title = "Comptable";
    o.url = "https://example.org/1";
    store::offers::upsert(conn, o);
    conn.commit();
  }
};

TEST_F(ServerFrame, StaticFilesAndPathsOfTheTable) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string body;  // empty: not checked
    std::string type;  // empty: not checked
  };
  // A target such as /static//etc/passwd leaves "/etc/passwd" after the prefix. Joining an
  // absolute path to a folder with the / operator of std::filesystem drops the folder, so this row
  // guards against a plain join. The %2e%2e row has to miss whether or not the server decodes the
  // escapes.
  const Case cases[] = {
      {"/", 200, "<!DOCTYPE html><title>page</title>", "text/html"},
      {"/static/index.html", 200, "<!DOCTYPE html><title>page</title>", "text/html"},
      {"/static/app.js", 200, "console.log('é');", "text/javascript"},
      {"/static/app.css", 200, "body{}", "text/css"},
      {"/static/favicon.png", 200, "\x89PNG", "image/png"},
      {"/static/data.bin", 200, "raw", "application/octet-stream"},
      {"/static/sub/inner.txt", 200, "inner", ""},
      {"/static/sub/../app.css", 200, "body{}", ""},
      {"/static/link-in", 200, "body{}", ""},
      {"/static/app.css?v=3", 200, "body{}", ""},
      // Only "/" serves the page; folders, escapes and links out are missing files.
      {"/index.html", 404, "", ""},
      {"/static/", 404, "", ""},
      {"/static", 404, "", ""},
      {"/static/sub", 404, "", ""},
      {"/static/missing.js", 404, "", ""},
      {"/static/../outside.txt", 404, "", ""},
      {"/static/sub/../../outside.txt", 404, "", ""},
      {"/static/%2e%2e/outside.txt", 404, "", ""},
      {"/static//etc/passwd", 404, "", ""},
      {"/static/link-out", 404, "", ""},
      // The API's refusals are JSON, as the page reads them.
      {"/api/nothing", 404, R"({"error":"adresse inconnue"})", "application/json; charset=utf-8"},
      {"/api/meta/", 404, R"({"error":"adresse inconnue"})", "application/json; charset=utf-8"},
      {"/api", 404, R"({"error":"adresse inconnue"})", "application/json; charset=utf-8"},
      {"/apis", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawAnswer a = get(c.target);
    EXPECT_THAT(a.status_line, StartsWith("HTTP/1.0 "));
    EXPECT_EQ(a.status, c.status);
    // Three kinds of answer share this loop. A 200 is checked for its caching and length headers,
    // a row with status 404 and no type must be the HTML error page, and a 404 with a type is an
    // API refusal whose JSON body and type are compared further down.
    if (c.status == 200) {
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
      // Compared with the bytes really received, so a length counted in characters would fail on
      // app.js, where it would say 17 for a body of 18 bytes.
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    } else if (c.type.empty()) {
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_THAT(a.body, HasSubstr("404"));
      EXPECT_THAT(a.body, ::testing::Not(HasSubstr("secret")));
    }
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(a.header("Content-Type"), c.type);
    }
  }
}

TEST_F(ServerFrame, OddRequestLines) {
  start();
  // These requests are written out by hand because a normal client helper would not produce them.
  // The Host line is a valid one, so a refusal in the table comes from the oddity under test and
  // not from the Host check.
  const std::string h = "Host: " + host() + "\r\n";
  struct Case {
    std::string raw;
    int status;
  };
  // Method names are case-sensitive, hence 501 for "get". The last row has no Host line either,
  // yet it expects 400 and not the 403 of a missing Host: a request line that cannot be parsed is
  // answered before the headers count.
  const Case cases[] = {
      {"PUT / HTTP/1.1\r\n" + h + "\r\n", 501},
      {"DELETE /api/offers/1 HTTP/1.1\r\n" + h + "\r\n", 501},
      {"get / HTTP/1.1\r\n" + h + "\r\n", 501},
      {"HEAD / HTTP/1.1\r\n" + h + "\r\n", 501},
      // A POST is matched on its raw target: a query makes it miss.
      {"POST /api/refresh?now=1 HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n", 404},
      {"POST /api/offers/1?x HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}", 404},
      // A GET drops everything from the first "?".
      {"GET /api/meta?a=1?b=2 HTTP/1.1\r\n" + h + "\r\n", 200},
      {"GET /?x HTTP/1.0\r\n" + h + "\r\n", 200},
      // No Content-Length on a POST: an empty body, read as {}.
      {"POST /api/offers/1 HTTP/1.0\r\n" + h + "\r\n", 400},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n" + h + "\r\n", 404},
      {"GET / HTTP/2.0\r\n" + h + "\r\n", 505},
      {"GET / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", 501},
      {"GARBAGE\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    RawAnswer a = raw(c.raw);
    // The answer's version stays at 1.0 whatever version the request named, including the 1.1 and
    // 2.0 rows.
    EXPECT_THAT(a.status_line, StartsWith("HTTP/1.0 "));
    EXPECT_EQ(a.status, c.status);
  }
  // The empty POST body reached the route as {}.
  EXPECT_EQ(raw("POST /api/offers/1 HTTP/1.0\r\n" + h + "\r\n").json()["error"], "rien à modifier");
}

// No page of the engine can be framed by another page, nor run scripts or styles but its own.
TEST_F(ServerFrame, EveryPageIsSentWithItsFramePolicy) {
  start();
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; connect-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  // Two of these four targets do not exist. They are here because the 404 page is HTML as well and
  // has to carry the same policy as the pages served from files.
  for (const std::string target : {"/", "/static/index.html", "/nulle-part", "/index.html"}) {
    SCOPED_TRACE(target);
    const RawAnswer a = get(target);
    // A missing header becomes an empty string, so the matcher reports a normal failure where
    // reading an empty optional would not be valid.
    EXPECT_THAT(a.header("Content-Type").value_or(""), StartsWith("text/html"));
    EXPECT_EQ(a.header("Content-Security-Policy"), policy);
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
  }
  // Answers that are no page carry neither.
  for (const std::string target : {"/api/meta", "/static/app.js", "/static/app.css"}) {
    SCOPED_TRACE(target);
    const RawAnswer a = get(target);
    EXPECT_EQ(a.status, 200);
    // header() returns an optional, and this asks for its absence: a header sent with an empty
    // value would fail the check.
    EXPECT_FALSE(a.header("Content-Security-Policy"));
    EXPECT_FALSE(a.header("X-Frame-Options"));
  }
}

TEST_F(ServerFrame, HostOtherThanTheLoopbackAddressIsRefusedBeforeAnyRoute) {
  start();
  const std::string p = std::to_string(port());
  struct Case {
    std::string host_lines;
    int status;
  };
  // The port is compared whole as well as the address. With port 40001, the rows try 40002 and
  // 140001, the second of which would pass a check that looked at the ending alone. A bare address
  // without a port is refused too.
  const Case cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      // "localhost" may lead the browser to another account's listener on [::1].
      {"Host: localhost:" + p + "\r\n", 403},
      {"Host: LocalHost:" + p + "\r\n", 403},
      {"", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: localhost\r\n", 403},
      {"Host: evil.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1:" + std::to_string(port() + 1) + "\r\n", 403},
      {"Host: 127.0.0.1:1" + p + "\r\n", 403},
      {"Host: 127.0.0.2:" + p + "\r\n", 403},
      {"Host: [::1]:" + p + "\r\n", 403},
      // A second Host is refused, whatever either says.
      {"Host: 127.0.0.1:" + p + "\r\nHost: evil.example:" + p + "\r\n", 400},
      {"Host: evil.example:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", 400},
      {"Host: 127.0.0.1:" + p + "\r\nhost: 127.0.0.1:" + p + "\r\n", 400},
  };
  // The 14 Host variants are sent with three methods, 42 requests in all. PUT is the telling one:
  // it would earn a 501 on its own, so getting 403 or 400 shows that the Host check runs before
  // the method is looked at, as POST shows it for the route.
  for (const std::string method : {"GET", "POST", "PUT"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + " " + c.host_lines);
      RawAnswer a = raw(method + " /api/meta HTTP/1.1\r\n" + c.host_lines + "Content-Length: 0\r\n\r\n");
      if (c.status == 400) {
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.json(), (Json{{"error", "en-tête Host en double"}}));
      } else if (c.status == 403) {
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.json(), (Json{{"error", "hôte refusé"}}));
      } else {
        // Past the check: GET serves, POST finds no such route, PUT is not a method here.
        EXPECT_EQ(a.status, method == "GET" ? 200 : method == "POST" ? 404 : 501);
      }
    }
  }
}

TEST_F(ServerFrame, PostFromAnotherOriginIsRefusedAndChangesNothing) {
  store_one_offer();
  start();
  const std::string p = std::to_string(port());
  struct Case {
    // No value means that the header is not sent at all, which is allowed. An empty string means a
    // header sent with an empty value, which is refused. Folding the two together would lose one
    // of the cases.
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:" + p, true},
      {"http://localhost:" + p, false},
      {"null", false},
      {"", false},
      {"http://localhost:" + std::to_string(port() + 1), false},
      {"https://127.0.0.1:" + p, false},
      {"http://127.0.0.1:" + p + "/", false},
      {"http://evil.example", false},
  };
  // The counter gives every case its own text, "note 1", "note 2" and so on. Without it, a refused
  // write could go unnoticed because an earlier allowed case had already stored the same words.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    const std::string notes = "note " + std::to_string(++n);
    test::Fields headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    RawAnswer a = post("/api/offers/1", Json{{"notes", notes}}.dump(), headers);
    // Read back from the store after the answer, not taken from the answer, so a route that wrote
    // the row and then reported a refusal would be caught.
    const auto stored = store().query_one("SELECT notes FROM offers WHERE id = 1")->text("notes");
    if (c.allowed) {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(stored, notes);
    } else {
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.json(), (Json{{"error", "origine refusée"}}));
      EXPECT_NE(stored, notes);
    }
    // Even a POST to a path without route is refused first.
    if (!c.allowed) {
      EXPECT_EQ(post("/api/nothing", "", headers).status, 403);
    }
  }
  // GET requests are not checked.
  EXPECT_EQ(get("/api/meta", {{"Origin", "http://evil.example"}}).status, 200);

  // Two Origin headers are refused whatever they say, before any route and for any method.
  const std::string own = "http://127.0.0.1:" + p;
  // In the third row both headers carry the accepted value and differ only in the case of their
  // name. It is refused like the others, so the count is taken over case-insensitive names and the
  // values play no part.
  const std::vector<test::Fields> doubled = {
      {{"Origin", own}, {"Origin", "http://evil.example"}},
      {{"Origin", "http://evil.example"}, {"Origin", own}},
      {{"Origin", own}, {"origin", own}},
  };
  for (const auto& headers : doubled) {
    SCOPED_TRACE(headers[1].second);
    RawAnswer a = post("/api/offers/1", Json{{"notes", "doublée"}}.dump(), headers);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.json(), (Json{{"error", "en-tête Origin en double"}}));
    // A GET with one foreign Origin was answered 200 just above, while a GET with two is a 400:
    // the duplicate check covers methods that the origin check leaves alone.
    EXPECT_EQ(get("/api/meta", headers).status, 400);
  }
  EXPECT_NE(store().query_one("SELECT notes FROM offers WHERE id = 1")->text("notes"), "doublée");
}

// Another account takes [::1] at the engine's port: a browser sent to "localhost" meets its
// page, whose requests to the engine carry "localhost" as Origin (or Host). None gets in.
TEST_F(ServerFrame, AnotherAccountOnIpv6LoopbackOfThePortGetsNoRequestThrough) {
  store_one_offer();
  start();
  const std::string p = std::to_string(port());
  test::OtherUserListener squatter(port(), "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<p>piège</p>");
  // GTEST_SKIP returns from the test, so none of the checks below run. The two reasons are kept
  // apart because they need different remedies: an address that cannot be bound, or a process
  // without the right to start a program under another uid.
  if (!squatter.started())
    GTEST_SKIP() << (squatter.failure() == "bind"
                         ? "[::1] cannot be bound here: the squatting account is not tried"
                         : "this test process cannot run a program as uid " + std::to_string(test::OTHER_UID) +
                               " (it needs root): the squatting account is not tried");
  // The squatter really answers on [::1] at the engine's port.
  {
    // This exchange is the control for the rest of the test. If nothing answered on the IPv6
    // address, the refusals below would say nothing about the situation they describe.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string hello = "GET / HTTP/1.0\r\nHost: localhost:" + p + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
    // default SIGPIPE would end the whole test program instead of failing this one check.
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
    EXPECT_THAT(read_to_end(fd), HasSubstr("piège"));
    ::close(fd);
  }
  const std::string localhost = "http://localhost:" + p;
  for (const std::string target : {"/api/auth/delete", "/api/offers/1", "/api/open"}) {
    SCOPED_TRACE(target);
    // Each route gets a body it could act on, so that a request let through by mistake would leave
    // a trace: a note in the offer, or an address to open that points back at the squatting
    // listener.
    const std::string body = target == "/api/offers/1" ? Json{{"notes", "piège"}}.dump()
                             : target == "/api/open"   ? Json{{"url", "http://[::1]:" + p + "/"}}.dump()
                                                       : "";
    // Here the Host is the right one and just the Origin is foreign, so the origin check is what
    // answers.
    RawAnswer by_origin = post(target, body, {{"Origin", localhost}});
    EXPECT_EQ(by_origin.status, 403);
    EXPECT_EQ(by_origin.json(), (Json{{"error", "origine refusée"}}));
    // Written by hand to put localhost in both headers. The answer names the host and not the
    // origin, which fixes the order of the two checks: Host first.
    RawAnswer by_host = raw(fmt::format("POST {} HTTP/1.1\r\nHost: localhost:{}\r\nOrigin: {}\r\nContent-Length: "
                                        "{}\r\n\r\n{}",
                                        target, p, localhost, body.size(), body));
    EXPECT_EQ(by_host.status, 403);
    EXPECT_EQ(by_host.json(), (Json{{"error", "hôte refusé"}}));
  }
  EXPECT_FALSE(store().query_one("SELECT notes FROM offers WHERE id = 1")->text("notes").has_value());
  // This file stands for the account: had the call to /api/auth/delete above reached its route, it
  // would be gone.
  EXPECT_TRUE(fs::exists(home_ / "config.toml")) << "the account was deleted";
  // The address the engine hands out is the one it serves.
  EXPECT_EQ(server_->url(), "http://127.0.0.1:" + p);
  // The positive side of the test: the same route accepts a write whose Origin is the address
  // returned by url(). If url() handed out localhost, the page opened from it would be refused by
  // the engine's own checks.
  EXPECT_EQ(post("/api/offers/1", Json{{"notes", "moi"}}.dump(), {{"Origin", server_->url()}}).status, 200);
}

TEST_F(ServerFrame, ProgramsOfAnotherUserAreRefused) {
  store_one_offer();
  start();
  const std::string h = "Host: " + host() + "\r\n";
  const std::string body = Json{{"notes", "écrit par un autre"}}.dump();
  // The Host line is correct and no Origin is sent, so neither of those checks can be the reason
  // for a refusal. What remains is the user that owns the connecting process.
  const std::string requests[] = {
      "GET /api/profile HTTP/1.1\r\n" + h + "\r\n",
      "GET / HTTP/1.0\r\n" + h + "\r\n",
      "POST /api/offers/1 HTTP/1.1\r\n" + h + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body,
      "POST /api/auth/delete HTTP/1.1\r\n" + h + "Content-Length: 0\r\n\r\n",
      // Nothing sent at all: the refusal does not wait for a request.
      "",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    test::OtherUserClient other(port(), request);
    if (!other.started()) GTEST_SKIP() << "this test process cannot run a client as uid " << test::OTHER_UID
                                       << " (it needs root): the refusal of other users is not checked";
    // All five requests, the empty one included, must give the same status line and body. A page
    // request gets JSON here as well, because the refusal comes before the target is looked at.
    const RawAnswer a = test::parse_answer(other.answer());
    EXPECT_EQ(a.status_line, "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(a.json(), (Json{{"error", "accès refusé"}}));
  }
  EXPECT_FALSE(store().query_one("SELECT notes FROM offers WHERE id = 1")->text("notes").has_value());
  EXPECT_TRUE(fs::exists(home_ / "config.toml")) << "the deletion route never ran";
  // The engine's own user is served as before.
  EXPECT_EQ(get("/api/profile").status, 200);
  // The body is the one refused above, sent to the same route. Its success shows that the earlier
  // refusal depended on who sent it and not on its content.
  EXPECT_EQ(post("/api/offers/1", body).status, 200);
  EXPECT_EQ(store().query_one("SELECT notes FROM offers WHERE id = 1")->text("notes"), "écrit par un autre");
}

// Another account's connections never wait for a slot: refused at once even while the
// user's own connections hold every slot, and the user's requests go through while they
// keep coming.
TEST_F(ServerFrame, AFloodFromAnotherAccountNeitherWaitsForASlotNorHoldsTheUserBack) {
  ServerOptions options;
  // One slot, with every delay set to ten minutes, so no time-out can free the slot while the test
  // runs. Lowering one of these values could let the flood through for the wrong reason.
  options.max_connections = 1;
  options.limits.timeout_seconds = 600;
  options.busy_read_timeout = 600;
  options.min_read_time = 600;
  options.linger_seconds = 600;
  start(std::move(options));
  const int holder = silent_connection();  // the user's, holding the one slot
  {
    test::OtherUserFlood flood(port(), 8);
    if (!flood.started()) {
      ::close(holder);
      // The skip returns from the test, so the held socket has to be closed before it.
      GTEST_SKIP() << "this test process cannot run a client as uid " << test::OTHER_UID;
    }
    // Fifty refusals while the single slot is taken. If the refused connections had to queue for a
    // slot, the count would stay at zero until the wait ran out.
    EXPECT_GE(flood.wait_closed(50, veltora::testing::scaled(std::chrono::seconds(10))), 50u)
        << "refused without waiting for the slot";
  }
  ::close(holder);
  // A second, larger flood, started once the slot is free again. Waiting for 100 refusals first
  // makes sure it is in full swing before the user's ten requests are sent; otherwise they might
  // all be answered before the flood began.
  test::OtherUserFlood flood(port(), 64);
  ASSERT_GE(flood.wait_closed(100, veltora::testing::scaled(std::chrono::seconds(20))), 100u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(get("/api/meta").status, 200);
  const std::uint64_t so_far = flood.closed();
  // This waits for up to 100 further refusals but accepts a single one past the earlier count. It
  // proves that the flood had not died out during the ten requests, without depending on the speed
  // of the machine.
  EXPECT_GT(flood.wait_closed(so_far + 100, veltora::testing::scaled(std::chrono::seconds(20))), so_far)
      << "the flood was still being refused";
}

TEST_F(ServerFrame, EveryStatusLineCarriesItsReasonPhrase) {
  Router router;
  // The handler copies the status, since it runs long after the loop variable is gone. Capturing
  // by reference would leave it reading a dead variable.
  for (int status : {200, 400, 403, 404, 405, 408, 409, 413, 500, 501, 503})
    router.get("/status/" + std::to_string(status), [status](Context&) { return error_response(status, "x"); });
  router.get("/refused", [](Context&) { return not_found(); });
  ServerOptions options;
  options.router = std::move(router);
  // Short, because the 408 row leaves out the blank line that ends the headers and has to sit
  // through the whole delay before it is answered.
  options.limits.timeout_seconds = 0.3;
  start(std::move(options));
  const std::string h = "Host: " + host() + "\r\n";
  std::string flood = "GET / HTTP/1.1\r\n" + h;
  while (flood.size() < 40 * 1024) flood += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  struct Case {
    std::string request;
    std::string status_line;
  };
  // These rows spell their phrases out. They use requests that the server refuses or fails to
  // route by itself, so they do not depend on the /status routes above.
  std::vector<Case> cases = {
      {"GET /" + std::string(40 * 1024, 'a'), "HTTP/1.0 414 URI Too Long"},
      {flood, "HTTP/1.0 431 Request Header Fields Too Large"},
      {"GET / HTTP/2.0\r\n" + h + "\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\n" + h, "HTTP/1.0 408 Request Timeout"},
      {"GET / HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"PUT / HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.0 501 Not Implemented"},
      {"GARBAGE\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"GET /nowhere HTTP/1.1\r\n" + h + "\r\n", "HTTP/1.0 404 Not Found"},
  };
  // The expected phrase comes from the same table that the server may use, so a status missing
  // from that table could give an empty phrase on both sides and still compare equal. The check
  // for a trailing blank in the loop below is what catches that.
  for (int status : {200, 400, 403, 404, 405, 408, 409, 413, 500, 501, 503})
    cases.push_back({"GET /status/" + std::to_string(status) + " HTTP/1.1\r\n" + h + "\r\n",
                     fmt::format("HTTP/1.0 {} {}", status, http::reason_phrase(status))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    const RawAnswer a = raw(c.request);
    EXPECT_EQ(a.status_line, c.status_line);
    // Every phrase is there: no status line ends in a blank.
    EXPECT_FALSE(a.status_line.ends_with(" ")) << a.status_line;
  }
}

TEST_F(ServerFrame, BodiesAboveTheirLimitAreRefusedBeforeBeingRead) {
  Router router;
  router.post("/json", [](Context& ctx) { return json_response({{"size", ctx.json_body().dump().size()}}); });
  // The limit is an argument of raw_body(), so it belongs to the route and not to the server. Here
  // it is 15 MiB, against the 1 MiB that json_body() applies in the route above.
  router.post("/raw", [](Context& ctx) { return json_response({{"size", ctx.raw_body(15 * 1024 * 1024).size()}}); });
  ServerOptions options;
  options.router = std::move(router);
  start(std::move(options));

  // 40 MiB really sent: the answer still arrives whole.
  const std::string huge(40u * 1024 * 1024, 'x');
  // The client is still sending when the server has decided. Closing a TCP socket with unread data
  // can make the system reset the connection, and the reset may destroy the answer on its way,
  // which is why the answer has to be seen to arrive.
  RawAnswer a = post("/json", huge);
  ASSERT_TRUE(a.answered);
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.json(), (Json{{"error", "corps de requête trop grand (1 Mo au plus)"}}));

  // Exactly 1 MiB: 1,048,574 letters and two quotes make 1,048,576 bytes. The second request adds
  // one blank, which leaves the JSON value unchanged, so its 413 can come only from the size. The
  // limit itself is thus still accepted.
  const std::string at_limit = "\"" + std::string(1024 * 1024 - 2, 'a') + "\"";
  EXPECT_EQ(post("/json", at_limit).status, 200);
  EXPECT_EQ(post("/json", at_limit + " ").status, 413);

  // A route with its own limit takes more than the JSON limit, up to its own.
  EXPECT_EQ(post("/raw", std::string(3 * 1024 * 1024, 'b')).json()["size"], 3 * 1024 * 1024);
  RawAnswer too_big = post("/raw", std::string(16 * 1024 * 1024, 'b'));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(too_big.json()["error"], "corps de requête trop grand (15 Mo au plus)");

  // A declared length never sent in full, within the time-out.
  stop();
  // A second server with its own router, since the first one was moved into the options of the
  // server just stopped. The short time-out is kept away from the large uploads above, which could
  // otherwise run into it.
  Router again;
  again.post("/json", [](Context& ctx) { return json_response(ctx.json_body()); });
  ServerOptions quick;
  quick.router = std::move(again);
  quick.limits.timeout_seconds = 0.2;
  start(std::move(quick));
  // Ten bytes are announced and two are sent. The two form valid JSON, so the 408 also shows that
  // the body is not handed to the route before its declared length has arrived.
  RawAnswer slow = raw("POST /json HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 10\r\n\r\n{}");
  EXPECT_EQ(slow.status, 408);
  EXPECT_EQ(slow.json(), (Json{{"error", "requête trop lente"}}));
}

TEST_F(ServerFrame, HeadThatNeverEnds) {
  ServerOptions options;
  options.limits.timeout_seconds = 0.2;
  start(std::move(options));
  // Past 32 KiB of headers.
  std::string flood = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
  while (flood.size() < 40 * 1024) flood += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // The filler is over 40 KiB and has no closing blank line. The answer is 431 and not 408, so the
  // size is judged while the headers are coming in and not at their end.
  EXPECT_EQ(raw(flood).status, 431);
  // A request line alone longer than that.
  EXPECT_EQ(raw("GET /" + std::string(40 * 1024, 'a')).status, 414);
  // Headers that stop coming.
  EXPECT_EQ(raw("GET / HTTP/1.1\r\nHost: " + host() + "\r\n").status, 408);
  // 32 KiB of headers are still read.
  std::string big = "GET / HTTP/1.1\r\nHost: " + host() + "\r\n";
  while (big.size() < 31 * 1024) big += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  // Just under the limit: a filler line takes 1,012 bytes (10 for the name, 1,000 letters, 2 for
  // the line end). With a five-digit port the loop stops after 32 of them, at 32,423 bytes, and
  // the blank line makes it 32,425 out of 32,768.
  EXPECT_EQ(raw(big + "\r\n").status, 200);
}

// A failure that escapes a route is answered with its cause in French, so that the page
// never takes a running engine for a gone one; the server goes on serving.
TEST_F(ServerFrame, FailureThatEscapesARouteIsAnswered500InFrench) {
  Router router;
  // The return type has to be written out: a lambda whose body only throws would be deduced to
  // return void and would not fit as a handler.
  router.get("/boom", [](Context&) -> Response { throw std::runtime_error("panne du disque"); });
  router.get("/full", [](Context&) -> Response {
    // The error code is what selects the answer about a full disk. The path and the text of the
    // exception do not show in the answer's opening words, unlike in the /damaged case, where the
    // path is part of the message.
    throw fs::filesystem_error("écriture impossible", fs::path("/d/x.tmp"), std::make_error_code(std::errc::no_space_on_device));
  });
  router.get("/damaged", [](Context&) -> Response { throw db::DbError("file is not a database", 26, "/d/veltora.db"); });
  router.get("/refused", [](Context&) -> Response { throw InputError("JSON invalide"); });
  router.get("/slow-client", [](Context&) -> Response { throw RequestError(408, "requête trop lente"); });
  router.get("/ok", [](Context& ctx) { return json_response({{"port", ctx.port()}}); });
  ServerOptions options;
  options.router = std::move(router);
  start(std::move(options));
  testing::OutputCapture capture;
  RawAnswer boom = get("/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.json(), (Json{{"error", "Erreur inattendue du moteur : panne du disque"}}));
  // Taken before the other failing routes are called, so exactly one line is expected. It has to
  // name the request and the type of the exception, while the answer to the client carries the
  // exception's text without its type.
  const auto lines = capture.lines("ERROR", "veltora.web.server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("« GET /boom »"));
  EXPECT_THAT(lines[0], HasSubstr("std::runtime_error: panne du disque"));
  // Matched by their beginning, because the message about the damaged store goes on with advice
  // after the path. The last two rows keep the status that their exception stands for and do not
  // become a 500.
  for (const auto& [path, status, text] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/full", 500, "Disque plein : rien n'a été enregistré. Libère de la place puis réessaie."},
           {"/damaged", 500, "Base endommagée (/d/veltora.db)"},
           {"/refused", 400, "JSON invalide"},
           {"/slow-client", 408, "requête trop lente"}}) {
    RawAnswer a = get(path);
    EXPECT_EQ(a.status, status) << path;
    EXPECT_THAT(a.json().value("error", ""), ::testing::StartsWith(text)) << path;
  }
  // Asked last, after five routes have thrown, to show that none of them took the server down.
  RawAnswer ok = get("/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.json()["port"], port());
}

TEST_F(ServerFrame, ConnectionsPastTheLimitWaitWhileEverySlotServesARequest) {
  // Shared, because two handlers wait on the same release; a plain future can be waited for and
  // read by one owner only.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  Router router;
  // Captures local variables by reference, so both requests have to end before this test returns.
  // The counter goes up before the wait, which lets the test know that both handlers are really
  // inside and both slots taken.
  router.get("/hold", [&](Context&) {
    ++holding;
    released.wait();
    return json_response({{"ok", true}});
  });
  router.get("/", [](Context&) { return json_response({{"page", true}}); });
  ServerOptions options;
  options.router = std::move(router);
  options.max_connections = 2;
  start(std::move(options));
  std::thread first([&] { EXPECT_EQ(get("/hold").status, 200); });
  std::thread second([&] { EXPECT_EQ(get("/hold").status, 200); });
  while (holding.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<bool> done{false};
  // Written by the client thread and read after its join, so it needs no lock. What the test looks
  // at while the thread still runs is the atomic flag.
  RawAnswer third;
  std::thread client([&] {
    third = get("/");
    done = true;
  });
  // Both slots serve requests that arrived whole: the third connection is not served and
  // takes nobody's place.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Has to stay an EXPECT. An ASSERT would return here with the handlers still blocked and three
  // threads not joined, and destroying a joinable std::thread ends the program.
  EXPECT_FALSE(done.load());
  release.set_value();
  client.join();
  first.join();
  second.join();
  EXPECT_EQ(third.status, 200);
}

// Sockets that send the start of a request, then one more byte every 200 ms.
class Drips {
 public:
  // The text stops in the middle of the X-Slow header's value. Each later byte makes that value
  // longer, so the request keeps arriving without ever becoming complete.
  Drips(int port, int count) {
    const std::string start = fmt::format("GET /api/meta HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Slow: ", port);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!connect_loopback(fd, port)) throw std::runtime_error("connect");
      ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
      fds_.push_back(fd);
    }
    // Started after the list of sockets is filled. The list does not change from then on, so the
    // thread and closed() can both read it without a lock.
    dripper_ = std::thread([this] {
      while (!stop_.load()) {
        // The results are ignored because the server is expected to close some of these sockets.
        // MSG_DONTWAIT keeps one full socket from holding up the others, and MSG_NOSIGNAL keeps a
        // closed one from raising SIGPIPE.
        for (int fd : fds_) ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Drips() {
    // The order matters: stop, join, then close. Closing first would let the thread send to
    // descriptors that are no longer open, or that the system has already given to another socket.
    // The join can take about 200 ms, the pause between two bytes.
    stop_ = true;
    dripper_.join();
    for (int fd : fds_) ::close(fd);
  }
  // How many of them the server closed, the first `n` ones (oldest) or all.
  int closed(std::size_t n = SIZE_MAX) const {
    int count = 0;
    for (std::size_t i = 0; i < fds_.size() && i < n; ++i) {
      // A zero time-out makes this a snapshot. If the socket is readable, the peeked recv tells a
      // waiting byte from the end of the stream (0) or an error (negative). Peeking takes nothing
      // away, so closed() can be called again and count the same sockets.
      pollfd p{fds_[i], POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR) || ::recv(fds_[i], &c, 1, MSG_PEEK) <= 0))
        ++count;
    }
    return count;
  }

 private:
  // In the order they were connected, which is what lets closed(n) speak of the oldest ones.
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread dripper_;
};

TEST_F(ServerFrame, SlowClientsGiveWayToANewConnection) {
  ServerOptions options;
  options.max_connections = 8;
  // Deadlines far away: only giving way can free a slot within this test.
  options.limits.timeout_seconds = 60;
  options.busy_read_timeout = 60;
  start(std::move(options));
  // Forty slow clients for eight slots, so the request that follows finds no free slot. Since the
  // deadlines are a minute away, it can be answered only if a slow client loses its place.
  Drips drips(port(), 40);
  const RawAnswer a = get("/api/meta");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json()["desktop"], false);
  // The ones that gave way were the oldest.
  EXPECT_GT(drips.closed(8), 0);
}

TEST_F(ServerFrame, LateRequestsAreDroppedOldestFirstPastHalfTheSlots) {
  ServerOptions options;
  // Four slots put the threshold at two. The first part of the test sits exactly on it and the
  // second goes one over it.
  options.max_connections = 4;
  options.limits.timeout_seconds = 60;
  options.busy_read_timeout = 0.3;
  start(std::move(options));
  {
    // Two of four: half the slots, nobody is dropped.
    Drips two(port(), 2);
    // Three times the 0.3 s after which a request counts as late, so both clients are overdue by
    // now and are spared only because they do not exceed half the slots.
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(two.closed(), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // their connections end
  Drips three(port(), 3);
  // Waits for up to 5 s (500 rounds of 10 ms) but leaves as soon as one socket is closed, so a
  // slow machine gets time without making the usual run longer.
  for (int i = 0; i < 500 && three.closed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(three.closed(1), 1) << "the oldest goes first";
  // Down to half of the slots: the others stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(three.closed(), 1);
  EXPECT_EQ(get("/api/meta").status, 200);
}

// Clients that reconnect at once (a page's polls) meet their own last connections, answered
// and lingering until the client closes: those give way, never a request still arriving.
TEST_F(ServerFrame, AnsweredConnectionsGiveWayBeforeARequestStillArriving) {
  ServerOptions options;
  options.max_connections = 4;
  options.limits.timeout_seconds = 60;
  options.busy_read_timeout = 60;
  options.linger_seconds = 60;
  start(std::move(options));
  // For sockets that this test drives by hand. It throws on failure, as the checks below would
  // mean nothing with a connection missing.
  const auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!connect_loopback(fd, port())) throw std::runtime_error("connect");
    return fd;
  };
  const std::string request = fmt::format("GET /api/meta HTTP/1.1\r\nHost: {}\r\n\r\n", host());
  // Three answered connections whose clients read the answer to its end but keep the socket.
  std::vector<int> answered;
  for (int i = 0; i < 3; ++i) {
    const int fd = open();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // This returns once the server has ended its side of the connection, while the client's socket
    // stays open. With the linger time at 60 s, the connection can go on occupying its slot until
    // the client closes or it is made to give way.
    ASSERT_THAT(read_to_end(fd), HasSubstr(" 200 "));
    answered.push_back(fd);
  }
  // A fourth whose request comes in two parts, 600 ms apart.
  const int slow = open();
  ::send(slow, request.data(), 10, MSG_NOSIGNAL);
  // Gives the server time to take in this connection and its first ten bytes, "GET /api/m", so
  // that it holds the fourth slot before the newcomer arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawAnswer newcomer;
  std::thread client([&] { newcomer = get("/api/meta"); });
  // During this pause the newcomer is the fifth connection for four slots and something has to
  // give way. The rest of the slow request is sent afterwards, so a wrong choice shows up as a
  // missing answer on that socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ::send(slow, request.data() + 10, request.size() - 10, MSG_NOSIGNAL);
  const std::string got = read_to_end(slow);
  client.join();
  EXPECT_EQ(veltora::test::parse_answer(got).status, 200) << "the request still arriving was dropped";
  EXPECT_EQ(newcomer.status, 200);
  int closed = 0;
  for (int fd : answered) {
    pollfd p{fd, POLLIN, 0};
    closed += ::poll(&p, 1, 0) == 1;
    ::close(fd);
  }
  ::close(slow);
  EXPECT_GE(closed, 1);
}

TEST_F(ServerFrame, JsonAnswersKeepUtf8AndReplaceInvalidBytes) {
  Router router;
  router.get("/text", [](Context&) { return json_response({{"message", "Échec – « é »"}, {"bad", std::string("a\xff")}}); });
  ServerOptions options;
  options.router = std::move(router);
  start(std::move(options));
  RawAnswer a = get("/text");
  EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(a.body, HasSubstr("\"Échec – « é »\""));
  EXPECT_THAT(a.body, HasSubstr("a\xEF\xBF\xBD"));  // U+FFFD, never a failed dump
}

TEST(Router, PatternsAndMatchModes) {
  Router r;
  std::vector<std::string> seen;
  // Builds handlers that record which route ran and with which captures, joined by bars: "clear"
  // with the capture 7 is recorded as "clear|7". The name is copied into the handler, while the
  // list is shared by reference and must outlive the router's calls.
  const auto tag = [&](std::string name) {
    return [&seen, name](Context& ctx) {
      std::string s = name;
      for (const auto& c : ctx.captures()) s += "|" + c;
      seen.push_back(s);
      return json_response(nullptr);
    };
  };
  r.get("/", tag("root"));
  r.get("/static/<*>", tag("static"));
  r.get("/api/offers/<id>/chat", tag("chat-get"));
  // Registered before the <id> pattern of the same shape. The table below expects the fixed word
  // to reach its own route and a number to reach the other.
  r.post("/api/offers/import", tag("import"));
  r.post("/api/offers/<id>", tag("edit"));
  r.post("/api/offers/<id>/chat/clear", tag("clear"));
  // Match::path makes this POST route ignore the query, whereas the POST routes above compare the
  // raw target. That is why "finish?step=2" matches here and "/api/offers/7?x=1" does not.
  r.post("/api/onboarding/<*>", tag("onboarding"), Match::path);
  // Two malformed patterns are refused at registration: a <*> that is not at the end, and a path
  // without its leading slash. The failure thus comes when the routes are set up and not as a
  // puzzling 404 later.
  EXPECT_THROW(r.get("/a/<*>/b", tag("x")), std::invalid_argument);
  EXPECT_THROW(r.get("no-slash", tag("x")), std::invalid_argument);

  struct Case {
    std::string method, target;
    std::string expected;  // empty: no route
  };
  // An <id> takes digits only, so "x" and "-1" find no route, and the capture keeps its text: 007
  // is recorded as "007", not 7. A <*> may be empty, but the slash before it is required, which
  // separates "/static/" from "/static".
  const Case cases[] = {
      {"GET", "/", "root"},
      {"GET", "/?x=1", "root"},
      {"POST", "/", ""},
      {"GET", "/static/a/b.js", "static|a/b.js"},
      {"GET", "/static/", "static|"},
      {"GET", "/static", ""},
      {"GET", "/api/offers/12/chat", "chat-get|12"},
      {"GET", "/api/offers/12/chat?x", "chat-get|12"},
      {"GET", "/api/offers/x/chat", ""},
      {"GET", "/api/offers/-1/chat", ""},
      {"POST", "/api/offers/import", "import"},
      {"POST", "/api/offers/007", "edit|007"},
      {"POST", "/api/offers/7?x=1", ""},
      {"POST", "/api/offers/7/", ""},
      {"POST", "/api/offers/7/chat/clear", "clear|7"},
      {"POST", "/api/onboarding/finish?step=2", "onboarding|finish"},
      {"POST", "/api/onboarding/", "onboarding|"},
      {"POST", "/api/onboarding", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req;
    req.method = c.method;
    req.target = c.target;
    // Done by hand because no request is parsed here. Without a "?" find returns npos, and substr
    // then takes the whole target.
    req.path = c.target.substr(0, c.target.find('?'));
    auto found = r.find(req);
    if (c.expected.empty()) {
      EXPECT_EQ(found.route, nullptr);
      continue;
    }
    ASSERT_NE(found.route, nullptr);
    seen.clear();
    // No socket stands behind this reader. That is enough because the recording handlers look at
    // the captures and never ask for a body.
    RequestReader reader(-1, {});
    config::LiveConfig live{config::Config{}};
    Context ctx(req, reader, live.get(), live, 1, fs::path("/"), found.captures);
    found.route->fn(ctx);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], c.expected);
  }
}

TEST(Router, IdsThatDoNotFitAreNone) {
  Request req;
  RequestReader reader(-1, {});
  config::LiveConfig live{config::Config{}};
  // Puts the text straight into the context as its first capture, without the router. This reaches
  // values such as "4a" and the empty string, which an <id> pattern would not have let through.
  const auto id_of = [&](std::string text) {
    Context ctx(req, reader, live.get(), live, 1, fs::path("/"), {std::move(text)});
    return ctx.id();
  };
  EXPECT_EQ(id_of("42"), 42);
  EXPECT_EQ(id_of("0042"), 42);
  // The largest signed 64-bit value is still an id, and the next number is none. An overflow must
  // not wrap round or be cut to the maximum, since either could name a different row.
  EXPECT_EQ(id_of("9223372036854775807"), 9223372036854775807LL);
  EXPECT_EQ(id_of("9223372036854775808"), std::nullopt);
  EXPECT_EQ(id_of("99999999999999999999999"), std::nullopt);
  EXPECT_EQ(id_of("4a"), std::nullopt);
  EXPECT_EQ(id_of(""), std::nullopt);
}

// What escapes a route, by kind: the common mapping, and the rows a route puts before it.
TEST(FailureAnswers, EachKindGetsItsStatusBodyAndLogLine) {
  using Thrower = std::function<void()>;
  struct Case {
    std::string name;
    Thrower thrower;
    // The rows that a route puts before the common mapping, tried in order. An empty list leaves
    // the failure to the common mapping alone.
    Catches rows;
    int status;
    std::string error;
    std::string error_line;    // the ERROR line's message, its trace included; empty: none logged
    std::string warning_line;  // the WARNING line's message; empty: none logged
  };
  const Thrower too_large = [] { throw RequestError(413, "corps de requête trop grand (1 Mo au plus)"); };
  const Thrower refused = [] { throw InputError("Message vide"); };
  const Thrower busy = [] { throw db::DbError("database is locked", 5); };
  const Thrower damaged = [] { throw db::DbError("file is not a database", 26, "/d/veltora.db"); };
  const Thrower broken = [] { throw std::runtime_error("panne"); };
  const Thrower no_ai = [] { throw OperationError("IA non configurée"); };
  const Thrower signed_out = [] { throw AuthError("Connecte-toi d'abord"); };
  // Catches whatever has not been matched before it, so its place in a list matters: rows written
  // after it would not be reached.
  const Catch work{Failure::any, 500, "Échec du travail"};
  // With the catch-all row, a busy store keeps its message but becomes a 500 logged as an ERROR,
  // where the common mapping gives 503 and a WARNING. COMMON hands one kind back: for input alone,
  // an oversized body still turns from 413 into 500, until a request row is added. A row without a
  // log text logs nothing and answers with the exception's own words.
  const std::vector<Case> cases = {
      // The common mapping.
      {"request", too_large, {}, 413, "corps de requête trop grand (1 Mo au plus)", "", ""},
      {"input", refused, {}, 400, "Message vide", "", ""},
      {"busy store", busy, {}, 503, std::string(STORE_BUSY), "",
       "Requête « POST /x » : base occupée (database is locked)"},
      {"damaged store", damaged, {}, 500,
       "Base endommagée (/d/veltora.db) : elle ne peut plus être lue. Ferme Veltora, puis remplace ce fichier par "
       "une copie saine (ou renomme-le pour repartir d'une base vide).",
       "Échec de la requête « POST /x »\nveltora::db::DbError: file is not a database", ""},
      {"unexpected", broken, {}, 500, "Erreur inattendue du moteur : panne",
       "Échec de la requête « POST /x »\nstd::runtime_error: panne", ""},
      {"engine's own", no_ai, {}, 500, "IA non configurée",
       "Échec de la requête « POST /x »\nveltora::OperationError: IA non configurée", ""},
      {"account, no row", signed_out, {}, 500, "Connecte-toi d'abord",
       "Échec de la requête « POST /x »\nveltora::AuthError: Connecte-toi d'abord", ""},
      // A route's rows, first match first.
      {"account refused", signed_out, {{Failure::auth, 400}}, 400, "Connecte-toi d'abord", "", ""},
      {"row of another kind", refused, {{Failure::auth, 400}}, 400, "Message vide", "", ""},
      {"operation row", no_ai, {{Failure::auth, 400}, {Failure::operation, 500, "Échec de la suppression"}}, 500,
       "IA non configurée", "Échec de la suppression\nveltora::OperationError: IA non configurée", ""},
      {"outside the operation row", broken, {{Failure::operation, 500, "Échec de la suppression"}}, 500,
       "Erreur inattendue du moteur : panne", "Échec de la requête « POST /x »\nstd::runtime_error: panne", ""},
      {"work takes input", refused, {work}, 500, "Message vide", "Échec du travail\nveltora::InputError: Message vide",
       ""},
      {"work takes the store", busy, {work}, 500, std::string(STORE_BUSY),
       "Échec du travail\nveltora::db::DbError: database is locked", ""},
      {"input left common", refused, {{Failure::input, COMMON}, work}, 400, "Message vide", "", ""},
      {"request not left", too_large, {{Failure::input, COMMON}, work}, 500,
       "corps de requête trop grand (1 Mo au plus)",
       "Échec du travail\nveltora::net::RequestError: corps de requête trop grand (1 Mo au plus)", ""},
      {"request left common", too_large, {{Failure::request, COMMON}, {Failure::input, COMMON}, work}, 413,
       "corps de requête trop grand (1 Mo au plus)", "", ""},
      {"own answer", broken,
       {{Failure::any, 500, "Échec de l'écriture",
         [](const std::exception&) { return error_response(500, "rien n'a été écrit"); }}},
       500, "rien n'a été écrit", "Échec de l'écriture\nstd::runtime_error: panne", ""},
      {"row without line", broken, {{Failure::any, 500}}, 500, "panne", "", ""},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so a line logged by one case cannot satisfy or break the
    // next.
    testing::OutputCapture capture;
    Response answer;
    try {
      c.thrower();
    } catch (const std::exception& e) {
      // Called inside the handler while the exception is alive and through its base class. The
      // expected log lines carry the full name of the thrown type, so the exception must not be
      // copied into a plain std::exception on the way.
      answer = answer_failure(e, c.rows, "« POST /x »");
    }
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(json::parse(answer.body), (Json{{"error", c.error}})) << c.name;
    // Both levels are checked for each case, and an empty expectation means that nothing may be
    // logged at that level. A failure reported at the wrong level therefore fails twice: once as
    // missing and once as unexpected.
    for (const auto& [level, line] : {std::pair{"ERROR", c.error_line}, std::pair{"WARNING", c.warning_line}}) {
      const auto logged = capture.lines(level, "veltora.web.server");
      if (line.empty()) {
        EXPECT_TRUE(logged.empty()) << c.name << " " << level;
      } else {
        // ElementsAre asks for exactly one line. The comparison is by ending, so what the logger
        // writes before its name does not matter, while text added after the message would be
        // noticed.
        EXPECT_THAT(logged, ::testing::ElementsAre(::testing::EndsWith("veltora.web.server: " + line)))
            << c.name << " " << level;
      }
    }
  }
}

}  // namespace
}  // namespace veltora::web

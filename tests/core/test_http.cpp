#include "support/capture.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"
#include "veltora/net.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace veltora {
namespace {

using http::Client;
using Json = json::Json;
using http::Fields;
using http::Request;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using namespace std::chrono_literals;

TEST(HttpUrl, EncodingTable) {
  struct Case {
    std::string in, query, form;
  };
  const std::vector<Case> cases = {
      {"abc-._~XYZ019", "abc-._~XYZ019", "abc-._~XYZ019"},
      {"a b", "a%20b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd", "a%2Bb%26c%3Dd"},
      {"é/?#", "%C3%A9%2F%3F%23", "%C3%A9%2F%3F%23"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::url_encode(c.in), c.query) << c.in;
    EXPECT_EQ(http::form_encode({{"k", c.in}}), "k=" + c.form) << c.in;
    EXPECT_EQ(http::url_decode(c.query), c.in) << c.in;
    EXPECT_EQ(http::url_decode(c.form, true), c.in) << c.in;
  }
  EXPECT_EQ(http::url_decode("a+b"), "a+b");
  EXPECT_EQ(http::build_query({{"what", "développeur C++"}, {"page", "2"}}), "what=d%C3%A9veloppeur%20C%2B%2B&page=2");
  EXPECT_EQ(http::parse_query("a=1&b=x+y&c=%C3%A9&&d"), (Fields{{"a", "1"}, {"b", "x y"}, {"c", "é"}, {"d", ""}}));
}

TEST(HttpUrl, QueryJoiningAndShownAddress) {
  EXPECT_EQ(http::with_query("https://h/p", {}), "https://h/p");
  EXPECT_EQ(http::with_query("https://h/p", {{"a", "1"}}), "https://h/p?a=1");
  EXPECT_EQ(http::with_query("https://h/p?x=0", {{"a", "1"}}), "https://h/p?x=0&a=1");
  EXPECT_EQ(http::with_query("https://h/p?", {{"a", "1"}}), "https://h/p?a=1");
  EXPECT_EQ(http::with_query("https://h/p#f", {{"a", "1"}}), "https://h/p?a=1#f");

  EXPECT_EQ(http::display_url("https://user:pw@api.example:8443/v1/x?app_key=SECRET#frag"),
            "https://api.example:8443/v1/x");
  EXPECT_EQ(http::display_url("http://127.0.0.1:5000/me?token=T"), "http://127.0.0.1:5000/me");
  EXPECT_EQ(http::display_url("not a url"), "<adresse invalide>");

  auto p = http::parse_url("HTTPS://Api.Example/v1?q=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->host, "api.example");
  EXPECT_EQ(p->port, 443);
  EXPECT_EQ(p->path, "/v1");
  EXPECT_EQ(p->query, "q=1");
  EXPECT_FALSE(http::parse_url("/relative/path"));

  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.10", "::1", "[::1]", "LOCALHOST"})
    EXPECT_TRUE(http::is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "10.0.0.1", "localhost.example", "example.com", "::2", ""})
    EXPECT_FALSE(http::is_loopback_host(host)) << host;
}

TEST(HttpClient, SendsMethodsHeadersBodiesAndReadsAnswers) {
  HttpStub stub;
  stub.on("GET", "/search/1",
          StubResponse::json({{"results", Json::array({1, 2})}})
              .with_header("X-Total", "2")
              .with_header("Content-Range", "0-1/2"));
  stub.on("POST", "/json", StubResponse::json({{"ok", true}}, 201));
  stub.on("POST", "/form", StubResponse::text("done"));
  stub.on("DELETE", "/me", StubResponse::status_only(204));

  http::Options options;
  options.timeout = 5;
  options.headers = {{"Accept", "application/json"}};
  Client client(options);
  auto r = client.get(stub.url("/search/1"), {{"what", "chef de projet"}, {"where", "Lyon 3e"}},
                      {{"X-Extra", "1"}, {"accept", "text/html"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.json()["results"].size(), 2u);
  EXPECT_EQ(r.header("x-total"), "2");
  EXPECT_EQ(r.header("CONTENT-RANGE"), "0-1/2");
  EXPECT_FALSE(r.header("X-Missing"));

  auto j = client.post_json(stub.url("/json"), {{"email", "é@x.fr"}, {"n", 3}});
  EXPECT_EQ(j.status, 201);
  auto f = client.post_form(stub.url("/form"), {{"grant_type", "client_credentials"}, {"scope", "a b"}});
  EXPECT_EQ(f.body, "done");
  Request del;
  del.method = "DELETE";
  del.url = stub.url("/me");
  EXPECT_EQ(client.send(del).status, 204);

  auto got = stub.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/search/1");
  EXPECT_EQ(got[0].param("what"), "chef de projet");
  EXPECT_EQ(got[0].param("where"), "Lyon 3e");
  EXPECT_EQ(got[0].header("X-Extra"), "1");
  EXPECT_EQ(got[0].header("Accept"), "text/html");  // the request's header replaces the client's
  EXPECT_EQ(got[1].header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].json()["email"], "é@x.fr");
  EXPECT_EQ(got[2].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[2].form_field("scope"), "a b");
  EXPECT_EQ(got[3].method, "DELETE");
  EXPECT_TRUE(got[3].body.empty());
  EXPECT_TRUE(stub.errors().empty());
}

TEST(HttpClient, StatusErrorNamesMethodAddressStatusAndReasonOnly) {
  HttpStub stub;
  stub.on("GET", "/v1/jobs", StubResponse::text("the key SECRET-BODY is wrong", 404));
  stub.on("POST", "/token", StubResponse::json({{"error", "bad SECRET-BODY"}}, 503));
  Client client;
  auto r = client.get(stub.url("/v1/jobs"), {{"app_key", "SECRET-QUERY"}}, {{"Authorization", "Bearer SECRET-HEADER"}});
  EXPECT_EQ(r.status, 404);
  try {
    r.raise_for_status();
    FAIL() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(std::string(e.what()), "GET " + stub.url("/v1/jobs") + " : HTTP 404 Not Found");
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.method, "GET");
  }
  auto t = client.post_form(stub.url("/token"), {{"client_secret", "SECRET-FORM"}}, {}, true);
  try {
    t.raise_for_status();
    FAIL() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(std::string(e.what()), "POST " + stub.url("/token") + " : HTTP 503 Service Unavailable");
  }
}

TEST(HttpClient, TransportFailuresAreTypedAndCarryNoQuery) {
  int dead_port;
  {
    HttpStub gone;
    dead_port = gone.port();
  }
  http::Options options;
  options.timeout = 5;
  Client client(options);
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/me";
  try {
    client.get(dead, {{"token", "SECRET"}});
    FAIL() << "no error";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind, http::TransportError::Kind::connect);
    EXPECT_EQ(std::string(e.what()), "GET " + dead + " : connexion impossible");
    EXPECT_EQ(e.detail, "connexion impossible");
  }

  HttpStub stub;
  stub.on("GET", "/slow", StubResponse::json({}).after(3s));
  stub.on("GET", "/drop", StubResponse::drop());
  Request slow;
  slow.url = stub.url("/slow?x=SECRET");
  slow.timeout = 0.3;
  try {
    client.send(slow);
    FAIL() << "no error";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind, http::TransportError::Kind::timeout);
    EXPECT_EQ(std::string(e.what()), "GET " + stub.url("/slow") + " : délai dépassé");
  }
  try {
    client.get(stub.url("/drop"));
    FAIL() << "no error";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind, http::TransportError::Kind::broken);
  }
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAskedBoundedAndNeverWithSecrets) {
  HttpStub stub;
  stub.on("*", "/old", StubResponse::redirect("/new"));
  stub.on("GET", "/new", StubResponse::text("arrived"));
  stub.on("GET", "/loop", StubResponse::redirect("/loop"));
  stub.on("GET", "/ftp", StubResponse::redirect("ftp://127.0.0.1/file"));
  stub.on("GET", "/file", StubResponse::redirect("file:///etc/passwd"));

  Client plain;
  auto r = plain.get(stub.url("/old"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/new");

  http::Options options;
  options.follow_redirects = true;
  options.max_redirects = 3;
  Client following(options);
  auto f = following.get(stub.url("/old"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "arrived");
  EXPECT_EQ(f.url, stub.url("/new"));

  EXPECT_THROW(following.get(stub.url("/loop")), http::TransportError);
  EXPECT_EQ(stub.count("GET", "/loop"), 4u);  // the first request and three redirects

  for (const char* path : {"/ftp", "/file"}) EXPECT_THROW(following.get(stub.url(path)), http::RefusedError) << path;

  // A request that carries a secret stays on the address it was given.
  for (const Fields& headers : {Fields{{"Authorization", "Bearer T"}}, Fields{{"x-api-key", "K"}}}) {
    auto s = following.get(stub.url("/old"), {}, headers);
    EXPECT_EQ(s.status, 302);
  }
  Request form;
  form.method = "POST";
  form.url = stub.url("/old");
  form.secret = true;
  form.follow_redirects = true;
  form.form({{"token", "T"}});
  EXPECT_EQ(following.send(form).status, 302);
  EXPECT_EQ(stub.count("GET", "/new"), 1u);
}

TEST(HttpClient, RefusesOtherSchemesBadHeadersAndSecretsInTheClear) {
  Client client;
  struct Case {
    std::string url;
    Fields headers;
    bool secret;
  };
  // None of these reaches the network: the refusal comes before any connection.
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", {}, false},
      {"file:///etc/passwd", {}, false},
      {"gopher://example.invalid/", {}, false},
      {"relative/path", {}, false},
      {"http://example.invalid/v1/messages", {{"x-api-key", "SECRET"}}, false},
      {"http://example.invalid/me", {{"Authorization", "Bearer SECRET"}}, false},
      {"http://example.invalid/revoke", {}, true},
      {"http://10.0.0.1/me", {{"Cookie", "s=SECRET"}}, false},
      {"https://example.invalid/x", {{"X-Bad", "a\r\nInjected: 1"}}, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.url = c.url + "?token=SECRET";
    r.headers = c.headers;
    r.secret = c.secret;
    try {
      client.send(r);
      ADD_FAILURE() << "sent " << c.url;
    } catch (const http::RefusedError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
  // Loopback is fine in the clear.
  HttpStub stub;
  stub.on("GET", "/me", StubResponse::json({}));
  EXPECT_EQ(client.get(stub.url("/me"), {}, {{"Authorization", "Bearer T"}}).status, 200);
  EXPECT_EQ(client.get("http://localhost:" + std::to_string(stub.port()) + "/me", {}, {{"x-api-key", "K"}}).status,
            200);
}

TEST(HttpAddress, EveryRangeNotGloballyReachableIsLocal) {
  const std::pair<std::string, bool> cases[] = {
      // IPv4: each range at its edges, and its neighbours outside it.
      {"0.0.0.0", true},           {"0.255.255.255", true},     {"1.0.0.0", false},
      {"10.0.0.1", true},          {"10.255.255.255", true},    {"11.0.0.1", false},
      {"100.63.255.255", false},   {"100.64.0.0", true},        {"100.100.100.100", true},
      {"100.127.255.255", true},   {"100.128.0.0", false},      {"127.0.0.1", true},
      {"127.255.255.254", true},   {"169.253.0.1", false},      {"169.254.169.254", true},
      {"172.15.255.255", false},   {"172.16.0.1", true},        {"172.31.255.255", true},
      {"172.32.0.0", false},       {"192.0.0.0", true},         {"192.0.0.8", true},
      {"192.0.0.9", false},        {"192.0.0.10", false},       {"192.0.0.170", true},
      {"192.0.0.255", true},       {"192.0.1.1", false},        {"192.0.2.1", true},
      {"192.88.99.1", true},       {"192.168.1.1", true},       {"192.169.0.1", false},
      {"198.17.255.255", false},   {"198.18.0.0", true},        {"198.19.255.255", true},
      {"198.20.0.0", false},       {"198.51.100.7", true},      {"203.0.113.9", true},
      {"203.0.114.0", false},      {"224.0.0.1", true},         {"239.255.255.255", true},
      {"240.0.0.1", true},         {"255.255.255.254", true},   {"255.255.255.255", true},
      {"8.8.8.8", false},          {"192.31.196.1", false},     {"223.255.255.255", false},
      // IPv6.
      {"::", true},                {"::1", true},               {"[::1]", true},
      {"::2", true},               {"::8.8.8.8", true},         {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},   {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::10.0.0.1", true}, {"64:ff9b::7f00:1", true},   {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:1::8.8.8.8", true}, {"100::1", true},           {"100:0:0:1::1", true},
      {"100:0:0:2::1", false},     {"2001::1", true},           {"2001:0:4136:e378::1", true},
      {"2001:1::1", false},        {"2001:1::2", false},        {"2001:1::4", true},
      {"2001:2::1", true},         {"2001:3::1", false},        {"2001:4:112::1", false},
      {"2001:10::1", true},        {"2001:20::1", false},       {"2001:30::1", false},
      {"2001:1ff::1", true},       {"2001:200::1", false},      {"2001:db8::1", true},
      {"2001:db9::1", false},      {"2002:0a00:0001::1", true}, {"2002:c0a8:0101::1", true},
      {"2002:6464:0101::1", true}, {"2002:0808:0808::1", false}, {"3fff::1", true},
      {"3fff:1000::1", false},     {"5f00::1", true},           {"fc00::1", true},
      {"fd12:3456::1", true},      {"fe80::1", true},           {"fe80::1%eth0", true},
      {"febf::1", true},           {"fec0::1", true},           {"ff02::1", true},
      {"ff0e::1", true},           {"2a00:1450:4007::1", false}, {"2606:4700::1111", false},
      // Names and text that is no address.
      {"localhost", false},        {"example.org", false},      {"", false},
      {"10.0.0.1.example", false},
  };
  for (const auto& [address, local] : cases) EXPECT_EQ(http::is_local_address(address), local) << address;
}

TEST(HttpClient, PublicOnlyRefusesLocalAddressesBeforeConnecting) {
  HttpStub stub;
  stub.on("GET", "/page", StubResponse::text("page"));
  http::Options options;
  options.public_only = true;
  options.follow_redirects = true;
  const Client guarded(options);
  const std::string port = std::to_string(stub.port());
  // A private address must not be tried at all: were it tried, the request would wait out
  // the connection time-out instead of being refused.
  for (const std::string& url : std::vector<std::string>{stub.url("/page"), "http://localhost:" + port + "/page", "http://10.0.0.1/page",
                                "https://192.168.1.1/page", "http://[::1]:" + port + "/page",
                                "http://0.0.0.0:" + port + "/page", "http://127.1:" + port + "/page"}) {
    SCOPED_TRACE(url);
    try {
      guarded.get(url + "?token=SECRET");
      ADD_FAILURE() << "fetched";
    } catch (const http::LocalAddressError& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with(" : adresse locale refusée")) << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos);
    }
  }
  EXPECT_EQ(stub.count(), 0u);

  // One request of that client may lift the rule (a configured service), and a plain
  // client never has it.
  Request allowed;
  allowed.url = stub.url("/page");
  allowed.public_only = false;
  EXPECT_EQ(guarded.send(allowed).status, 200);
  EXPECT_EQ(Client().get(stub.url("/page")).status, 200);
  EXPECT_EQ(stub.count(), 2u);
}

// Answers every request on the connection it came on and keeps it open, as most servers do.
class KeepAliveServer {
 public:
  KeepAliveServer() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        net::Socket conn = listener_.accept(0.05);
        if (!conn) continue;
        ++connections_;
        while (!stop_.load()) {
          std::optional<net::Request> req;
          try {
            req = net::read_request(conn.fd(), {16 * 1024, 100, 0, 2});
          } catch (const net::RequestError&) {
          }
          if (!req) break;
          ++requests_;
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage";
          if (::send(conn.fd(), answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
    });
  }
  ~KeepAliveServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/page"; }
  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }

 private:
  net::Listener listener_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0}, requests_{0};
  std::thread thread_;
};

TEST(HttpClient, PublicOnlyRefusesAConnectionLeftOpenToALocalAddress) {
  KeepAliveServer server;
  http::Options options;
  options.public_only = true;
  const Client guarded(options);
  Request allowed;
  allowed.url = server.url();
  allowed.public_only = false;
  EXPECT_EQ(guarded.send(allowed).status, 200);
  EXPECT_EQ(guarded.send(allowed).status, 200);
  ASSERT_EQ(server.connections(), 1) << "the connection is kept and used again";
  // Used again by a request under the rule, that connection would skip the check made
  // when a connection opens: it is checked before each request too.
  EXPECT_THROW(guarded.get(server.url()), http::LocalAddressError);
  EXPECT_EQ(server.requests(), 2);
}

TEST(HttpClient, BodySizeIsBounded) {
  HttpStub stub;
  stub.on("GET", "/big", StubResponse::text(std::string(5000, 'x')));
  // No Content-Length: the bound holds while the body arrives.
  std::string chunked = "1388\r\n" + std::string(5000, 'y') + "\r\n0\r\n\r\n";
  stub.on("GET", "/stream", StubResponse::text(chunked).with_header("Transfer-Encoding", "chunked"));
  http::Options options;
  options.max_body = 4096;
  Client client(options);
  EXPECT_THROW(client.get(stub.url("/big")), http::TooLargeError);
  EXPECT_THROW(client.get(stub.url("/stream")), http::TooLargeError);
  Request r;
  r.url = stub.url("/stream");
  r.max_body = 6000;
  EXPECT_EQ(client.send(r).body, std::string(5000, 'y'));
}

TEST(HttpClient, ManyThreadsShareOneClient) {
  HttpStub stub;
  stub.on("POST", "/echo", [](const StubRequest& r) { return StubResponse::text(r.body); });
  const Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        Request r;
        r.method = "POST";
        r.url = stub.url("/echo");
        r.body = body;
        if (client.send(r).body == body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_EQ(stub.count("POST", "/echo"), 40u);
}

TEST(HttpClient, NoSecretReachesTheLogStandardErrorOrAnErrorText) {
  HttpStub stub;
  stub.on("GET", "/me", StubResponse::json({{"error", "x"}}, 401));
  stub.on("GET", "/hop", StubResponse::redirect("/me"));
  stub.on("GET", "/big", StubResponse::text(std::string(2048, 'x')));
  stub.on("GET", "/slow", StubResponse::json({}).after(2s));
  veltora::testing::OutputCapture out;
  http::Options options;
  options.follow_redirects = true;
  options.max_body = 1024;
  Client client(options);
  const Fields secret_headers = {{"Authorization", "Bearer SECRET-T"}, {"X-Goog-Api-Key", "SECRET-G"}};
  std::vector<std::string> errors;
  std::vector<Request> requests;
  auto add = [&](std::string url, Fields headers, std::optional<double> timeout = std::nullopt) {
    Request r;
    r.url = std::move(url);
    r.query = {{"app_key", "SECRET-Q"}};
    r.headers = std::move(headers);
    r.timeout = timeout;
    requests.push_back(std::move(r));
  };
  const std::string userinfo = "http://user:SECRET-P@127.0.0.1:" + std::to_string(stub.port());
  add(stub.url("/me"), secret_headers);                               // an error status
  add(stub.url("/hop"), {{"X-Goog-Api-Key", "SECRET-G"}});            // a redirect followed
  add(stub.url("/big"), secret_headers);                              // too large
  add(userinfo + "/slow", secret_headers, 0.2);                       // time-out
  add("http://127.0.0.1:1/x", secret_headers);                        // no connection
  add("http://example.invalid/x", secret_headers);                    // refused in the clear
  add("ftp://127.0.0.1/x", secret_headers);                           // refused scheme
  Request form;
  form.method = "POST";
  form.url = stub.url("/me");
  form.secret = true;
  form.form({{"client_secret", "SECRET-F"}});
  requests.push_back(form);
  for (auto& r : requests) {
    try {
      client.send(r).raise_for_status();
      ADD_FAILURE() << "no error for " << r.url;
    } catch (const http::HttpError& e) {
      errors.emplace_back(e.what());
      errors.push_back(e.url);
    }
  }
  out.stop();
  ASSERT_EQ(errors.size(), 2 * requests.size());
  EXPECT_EQ(out.stderr_text(), "");
  EXPECT_EQ(out.lines(), std::vector<std::string>{});
  const std::string all = out.everything(errors);
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(stub.count(), 6u);  // the refusals never reached the network
}

TEST(HttpClient, RedirectToAnotherOriginCarriesOnlyHarmlessHeaders) {
  HttpStub a;
  HttpStub b;           // same host, another port: another origin
  HttpStub c("127.0.0.2");  // another host
  auto seen = [](const StubRequest& r) {
    Json h = Json::object();
    for (const auto& [k, v] : r.headers) h[text::ascii_lower(k)] = v;
    return StubResponse::json(h);
  };
  b.on("*", "/land", seen);
  c.on("*", "/land", seen);
  a.on("*", "/land", seen);
  a.on("*", "/same", StubResponse::redirect("/land"));
  a.on("*", "/to-b", StubResponse::redirect(b.url("/land")));
  a.on("*", "/to-c", StubResponse::redirect(c.url("/land"), 307));
  b.on("*", "/back-to-a", StubResponse::redirect(a.url("/land")));
  a.on("*", "/via-b", StubResponse::redirect(b.url("/back-to-a")));

  http::Options options;
  options.follow_redirects = true;
  options.headers = {{"Ocp-Apim-Subscription-Key", "K-OCP"}, {"Accept", "application/json"}};
  Client client(options);
  const Fields caller = {{"X-Goog-Api-Key", "K-GOOG"},
                         {"X-Custom", "c"},
                         {"Accept-Language", "fr-FR"},
                         {"User-Agent", "veltora-test"}};
  const std::vector<std::string> caller_only = {"x-goog-api-key", "ocp-apim-subscription-key", "x-custom"};
  struct Case {
    std::string path;
    bool keeps_caller_headers;
  };
  const std::vector<Case> cases = {
      {"/same", true},        // same origin: everything goes along
      {"/to-b", false},       // another port
      {"/to-c", false},       // another host (307: the method is kept)
      {"/via-b", false},      // back to the first origin through another: still none
  };
  for (const auto& c2 : cases) {
    auto r = client.get(a.url(c2.path), {}, caller);
    ASSERT_EQ(r.status, 200) << c2.path;
    Json got = r.json();
    for (const auto& name : caller_only) EXPECT_EQ(got.contains(name), c2.keeps_caller_headers) << c2.path << " " << name;
    EXPECT_EQ(got["accept"], "application/json") << c2.path;
    EXPECT_EQ(got["accept-language"], "fr-FR") << c2.path;
    EXPECT_EQ(got["user-agent"], "veltora-test") << c2.path;
  }
  EXPECT_EQ(c.count(), 1u);

  // The method: 303 (and 302 after a POST) continue as a bodiless GET; 307 keeps the POST,
  // its body and its type.
  Request post;
  post.method = "POST";
  post.url = a.url("/to-c");
  post.json({{"n", 1}});
  post.header("X-Goog-Api-Key", "K-GOOG");
  auto kept = client.send(post);
  ASSERT_EQ(kept.status, 200);
  auto landed = c.requests().back();
  EXPECT_EQ(landed.method, "POST");
  EXPECT_EQ(landed.body, "{\"n\":1}");
  EXPECT_EQ(landed.header("Content-Type"), "application/json");
  EXPECT_FALSE(landed.has_header("X-Goog-Api-Key"));
  post.url = a.url("/to-b");
  client.send(post);
  landed = b.requests().back();
  EXPECT_EQ(landed.method, "GET");
  EXPECT_EQ(landed.body, "");
  EXPECT_FALSE(landed.has_header("Content-Type"));
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  HttpStub proxy;
  proxy.fallback([](const StubRequest&) { return StubResponse::text("from the proxy"); });
  HttpStub target("127.0.0.2");
  target.on("GET", "/me", StubResponse::text("direct"));
  veltora::testing::set_env("http_proxy", proxy.url());
  Client client;
  // The proxy is live: another host goes through it.
  auto far = client.get("http://example.invalid/x");
  std::string far_body = far.body;
  auto near = client.get(target.url("/me"), {}, {{"Authorization", "Bearer T"}});
  auto named = client.get("http://localhost:" + std::to_string(proxy.port()) + "/y");
  veltora::testing::unset_env("http_proxy");
  EXPECT_EQ(far_body, "from the proxy");
  EXPECT_EQ(near.body, "direct");
  EXPECT_EQ(target.count(), 1u);
  // localhost reached the proxy's port directly, not as a proxied request.
  ASSERT_EQ(proxy.count(), 2u);
  EXPECT_EQ(proxy.requests()[0].target, "http://example.invalid/x");
  EXPECT_EQ(proxy.requests()[1].target, "/y");
}

TEST(HttpClient, ReasonPhraseIsTheOneOnTheWireElseTheStandardOne) {
  HttpStub stub;
  struct Case {
    int status;
    std::string wire;  // empty: none on the status line
    std::string reason;
  };
  const std::vector<Case> cases = {
      {404, "Pas ici", "Pas ici"},
      {404, "", "Not Found"},
      {200, "Tout va bien", "Tout va bien"},
      {503, "", "Service Unavailable"},
      {599, "", ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    StubResponse r = StubResponse::status_only(cases[i].status);
    r.reason = cases[i].wire;
    r.no_reason = cases[i].wire.empty();
    stub.on("GET", "/" + std::to_string(i), r);
  }
  Client client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto r = client.get(stub.url("/" + std::to_string(i)));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.reason, c.reason) << i;
    if (r.ok()) continue;
    try {
      r.raise_for_status();
      ADD_FAILURE() << i;
    } catch (const http::StatusError& e) {
      const std::string line = "HTTP " + std::to_string(c.status) + (c.reason.empty() ? "" : " " + c.reason);
      EXPECT_EQ(std::string(e.what()), "GET " + stub.url("/" + std::to_string(i)) + " : " + line);
      EXPECT_EQ(e.reason, c.reason);
    }
  }
}

TEST(HttpStub, ARouteThatCouldNeverBeReachedIsAnError) {
  const auto handler = [](const StubRequest&) { return StubResponse::text("h"); };
  const auto resp = StubResponse::text("r");
  struct Case {
    std::string first_method, first_path;
    bool first_is_handler;
    std::string method, path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"GET", "/a", true, "GET", "/a", true},      // an earlier handler answers every request
      {"*", "/a", false, "GET", "/a", true},       // any method covers GET
      {"*", "/a", true, "POST", "/a", true},
      {"GET", "/a*", false, "GET", "/a/b", true},  // a prefix covers the longer path
      {"GET", "/a*", false, "GET", "/ab*", true},
      {"GET", "/a", false, "GET", "/a", false},    // the same route: answered in turn
      {"GET", "/a", false, "POST", "/a", false},
      {"GET", "/a", false, "*", "/a", false},      // POST still reaches the later one
      {"GET", "/a/b", false, "GET", "/a*", false},
  };
  for (const auto& c : cases) {
    HttpStub stub;
    if (c.first_is_handler)
      stub.on(c.first_method, c.first_path, handler);
    else
      stub.on(c.first_method, c.first_path, resp);
    if (c.refused)
      EXPECT_THROW(stub.on(c.method, c.path, resp), std::logic_error) << c.method << " " << c.path;
    else
      EXPECT_NO_THROW(stub.on(c.method, c.path, resp)) << c.method << " " << c.path;
  }
  // Replacing a route's answers stays allowed.
  HttpStub stub;
  stub.on("GET", "/a", handler);
  stub.set("GET", "/a", resp);
  stub.on("GET", "/a", resp);
  EXPECT_EQ(Client().get(stub.url("/a")).body, "r");
}

}  // namespace
}  // namespace veltora

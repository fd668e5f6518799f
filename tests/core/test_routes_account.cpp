// The sign-in, sign-out, deletion and first-run wizard routes against a real server, with
// the account server and the model service as stubs.
#include "support/capture.hpp"
#include "support/http_stub.hpp"
#include "support/local_server.hpp"
#include "support/model_answer.hpp"
#include "support/pdf.hpp"

#include "veltora/account.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/text.hpp"
#include "veltora/web/routes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <thread>

namespace veltora::web {
namespace {

namespace fs = std::filesystem;
using test::HttpStub;
using test::RawAnswer;
using test::StubRequest;
using test::StubResponse;
using ::testing::HasSubstr;
using veltora::testing::make_pdf;
using veltora::testing::model_json;
using veltora::testing::pdf_size;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::write_text;

// Also searched for in an answer's body, to show that the page never receives it.
constexpr std::string_view TOKEN = "tok-7f3a9c";

// Plain ASCII, so its size in bytes is also its length in characters, which the upload test relies
// on.
const std::string CV_TEXT =
    "Jeanne Martin - Developpeuse Python\n"
    "Lyon, 12 rue des Lilas\n"
    "Experience : cinq ans chez Databox, API et traitements de donnees\n"
    "Competences : Python, Django, PostgreSQL, Docker, tests automatises\n"
    "Formation : master informatique, universite Lyon 1";

// Runs the routes with one stub standing in for the account server, Google's revocation and the
// model service. A test chooses its settings with with_server or with_model, prepares answers and
// session, then calls start(); the stub's request counts show what was really sent out.
class AccountRoutes : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    set_env("VELTORA_KEYCHAIN", "off");
    stub_ = std::make_unique<HttpStub>();
    // Status caching follows this clock instead of real time, so a test ages the cache by
    // assigning clock_.
    account::set_clock([this] { return clock_.load(); });
    account::clear_status_cache();
  }
  // The base class goes first, while the stub and the clock are still there. The clock callback
  // captures this fixture, so it has to be removed before the fixture is destroyed, and the cache
  // is emptied so that no sign-in state reaches the next test.
  void TearDown() override {
    LocalServerTest::TearDown();
    stub_.reset();
    account::set_clock(nullptr);
    account::clear_status_cache();
  }

  // The account server (and Google's revocation) at the stub; more variables may follow.
  void with_server(std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("VELTORA_API_URL", stub_->url());
    more.emplace_back("VELTORA_GOOGLE_REVOKE_URL", stub_->url());
    use_dotenv(more);
  }
  // Points the model service at the stub. It sets no account server, so it suits the wizard tests,
  // which need no session.
  void with_model() { use_dotenv({{"ANTHROPIC_BASE_URL", stub_->url()}, {"ANTHROPIC_API_KEY", "sk-test"}}); }
  // Writes the session directly, without the code exchange, so the stub's counts start at zero.
  void signed_in() { account::save(std::string(TOKEN), "moi@example.fr"); }

  RawAnswer post_json(std::string_view target, const Json& body) { return post(target, body.dump()); }
  RawAnswer upload(std::string_view target, std::string_view bytes, const test::Fields& headers = {}) {
    return post(target, bytes, headers);
  }
  std::string config_text() { return read_text(home_ / "config.toml"); }
  // Until the sign-in check started apart has ended, at most `limit` (scaled to the machine).
  static void wait_for_check(std::chrono::seconds limit) {
    // Returns silently when the limit passes, so callers must check account::checking() themselves
    // afterwards.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit * veltora::testing::time_scale());
    while (account::checking() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::unique_ptr<HttpStub> stub_;
  // Atomic because the clock callback may run on a server thread while the test changes the value.
  std::atomic<double> clock_{1000.0};
};

// --- sign-in -------------------------------------------------------------------------------

TEST_F(AccountRoutes, StatusIsCachedAMinuteUnlessFreshIsAsked) {
  with_server();
  signed_in();
  stub_->on("GET", "/me", StubResponse::json({{"user", {{"email", "moi@example.fr"}}}}));
  start();

  // The expected status has no "checking" key: /api/auth waits for the account server's answer,
  // unlike the header routes.
  const Json signed_in_status{{"required", false}, {"user", {{"email", "moi@example.fr"}}}, {"offline", false}};
  RawAnswer first = get("/api/auth");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json(), signed_in_status);
  EXPECT_EQ(stub_->count("GET", "/me"), 1u);

  // 30 seconds after the first answer, at 1000: still within the minute, so the count stays at 1.
  clock_ = 1030.0;
  EXPECT_EQ(get("/api/auth").json(), signed_in_status);
  EXPECT_EQ(stub_->count("GET", "/me"), 1u);

  // "fresh=1" anywhere in the target.
  for (std::string_view target : {"/api/auth?fresh=1", "/api/auth?x=1&fresh=1", "/api/auth?refresh=1"}) {
    // Counted anew for each target, since each fresh request adds one call. "refresh=1" qualifies
    // too, because it contains the text "fresh=1".
    const std::size_t before = stub_->count("GET", "/me");
    EXPECT_EQ(get(target).json(), signed_in_status) << target;
    EXPECT_EQ(stub_->count("GET", "/me"), before + 1) << target;
  }
  EXPECT_EQ(stub_->requests("GET", "/me").back().header("Authorization"), "Bearer " + std::string(TOKEN));
}

TEST_F(AccountRoutes, TheListAndTheHeaderNeverWaitForTheAccountServer) {
  with_server();
  signed_in();
  // /me answers only when the test lets it.
  std::promise<void> release;
  // Shared because the handler has to be copyable, which a plain future is not. If an ASSERT
  // leaves the test early, destroying the promise also makes the future ready and frees the
  // handler.
  std::shared_future<void> released = release.get_future().share();
  stub_->on("GET", "/me", [released](const StubRequest&) {
    // Bounded, so that a promise never kept cannot block the stub for ever.
    released.wait_for(std::chrono::seconds(60));
    return StubResponse::json({{"user", {{"email", "moi@example.fr"}, {"plan", "essai"}}}});
  });
  start();

  // Answered from local data while /me hangs, with the sign-in state as last known.
  const Json known{{"required", false}, {"user", {{"email", "moi@example.fr"}}}, {"offline", false}, {"checking", true}};
  const RawAnswer offers = get("/api/offers");
  const RawAnswer meta = get("/api/meta");
  ASSERT_EQ(offers.status, 200);
  ASSERT_EQ(meta.status, 200);
  EXPECT_EQ(offers.json()["meta"]["auth"], known);
  EXPECT_EQ(meta.json()["auth"], known);
  EXPECT_TRUE(offers.json()["offers"].is_array());
  // The check runs apart from the two answers, so its request may not have reached the stub yet.
  // Counting without this wait could find 0.
  ASSERT_TRUE(stub_->wait_for(1));
  EXPECT_EQ(stub_->count("GET", "/me"), 1u) << "one check at a time";
  EXPECT_TRUE(account::checking());

  // Once the server answers, the header carries its answer.
  release.set_value();
  wait_for_check(std::chrono::seconds(20));
  ASSERT_FALSE(account::checking());
  EXPECT_EQ(get("/api/meta").json()["auth"],
            (Json{{"required", false}, {"user", {{"email", "moi@example.fr"}, {"plan", "essai"}}}, {"offline", false}}));
  EXPECT_EQ(stub_->count("GET", "/me"), 1u) << "a fresh answer is kept a minute";

  // Signed out needs no server at all.
  account::logout();
  EXPECT_EQ(get("/api/meta").json()["auth"], (Json{{"required", true}, {"user", nullptr}}));
  EXPECT_EQ(stub_->count("GET", "/me"), 1u);
}

TEST_F(AccountRoutes, AServerThatHangsIsGivenUpAndTheOfflineStateKept) {
  with_server();
  signed_in();
  // The answer comes 5 seconds after the client's own time-out, so the check has to end by giving
  // up and not by receiving it.
  stub_->on("GET", "/me", StubResponse::json({{"user", {{"email", "moi@example.fr"}}}}).after(
                              std::chrono::milliseconds(static_cast<long>(1000 * (account::ME_TIMEOUT + 5)))));
  start();
  EXPECT_EQ(get("/api/meta").json()["auth"]["checking"], true);
  // Allows 20 seconds beyond the time-out before the test calls the check stuck.
  wait_for_check(std::chrono::seconds(static_cast<long>(account::ME_TIMEOUT) + 20));
  ASSERT_FALSE(account::checking()) << "given up after its time-out";
  const Json offline{{"required", false}, {"user", {{"email", "moi@example.fr"}}}, {"offline", true}};
  // Asked twice on purpose: if the offline result were not kept, the second request would start
  // another check and show "checking" again.
  EXPECT_EQ(get("/api/meta").json()["auth"], offline);
  EXPECT_EQ(get("/api/meta").json()["auth"], offline);
  EXPECT_EQ(stub_->count("GET", "/me"), 1u) << "an offline answer is kept like the others";
}

TEST_F(AccountRoutes, CodeRequestAndVerificationRefusalsAre400AndSendNothing) {
  with_server();
  // Prepared so that a request let through by mistake would succeed and be counted, instead of
  // failing for another reason.
  stub_->on("POST", "/auth/code", StubResponse::json({{"sent", true}, {"ttl", 600}}));
  start();

  struct Case {
    std::string target;
    std::string body;
    std::string error;
  };
  // An empty body counts as one without fields, so it gets the message about the address and not a
  // parse error. A number in place of the address is refused in the same way.
  const std::vector<Case> cases = {
      {"/api/auth/start", R"({"email": "pas-une-adresse"})", "Entre une adresse e-mail valide"},
      {"/api/auth/start", "", "Entre une adresse e-mail valide"},
      {"/api/auth/start", R"({"email": 42})", "Entre une adresse e-mail valide"},
      {"/api/auth/verify", R"({"email": "moi@example.fr", "code": "12345"})", "Le code fait 6 chiffres"},
      {"/api/auth/verify", R"({"email": "moi@example.fr"})", "Le code fait 6 chiffres"},
      {"/api/auth/verify", R"({"email": "", "code": "123456"})", "Entre une adresse e-mail valide"},
  };
  for (const auto& c : cases) {
    RawAnswer a = post(c.target, c.body);
    EXPECT_EQ(a.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(a.json(), (Json{{"error", c.error}})) << c.target << " " << c.body;
  }
  for (std::string_view target : {"/api/auth/start", "/api/auth/verify"}) {
    // Broken JSON: the text of the error comes from the parser, so only its presence is checked.
    RawAnswer a = post(target, "{email");
    EXPECT_EQ(a.status, 400) << target;
    EXPECT_FALSE(a.json()["error"].get<std::string>().empty()) << target;
  }
  EXPECT_EQ(stub_->count(), 0u);
  EXPECT_FALSE(fs::exists(account::session_path()));
}

TEST_F(AccountRoutes, SignInByCodePassesTheServersReplyAndStoresTheSession) {
  with_server();
  // "note" is a field the routes have no use for here; it shows that the reply is passed on whole.
  stub_->on("POST", "/auth/code", StubResponse::json({{"sent", true}, {"ttl", 600}, {"note", "Code envoyé"}}));
  stub_->on("POST", "/auth/verify",
            StubResponse::json({{"token", std::string(TOKEN)}, {"user", {{"email", "moi@example.fr"}}}}));
  start();

  RawAnswer sent = post_json("/api/auth/start", {{"email", " Moi@Example.fr "}});
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(sent.json(), (Json{{"sent", true}, {"ttl", 600}, {"note", "Code envoyé"}}));
  EXPECT_EQ(stub_->requests("POST", "/auth/code").at(0).json(), (Json{{"email", "moi@example.fr"}}));

  RawAnswer verified = post_json("/api/auth/verify", {{"email", "moi@example.fr"}, {"code", "123456"}});
  ASSERT_EQ(verified.status, 200);
  // The server's reply also held the token. The page gets only the user, while the token goes into
  // the stored session.
  EXPECT_EQ(verified.json(), (Json{{"user", {{"email", "moi@example.fr"}}}}));
  EXPECT_THAT(verified.body, ::testing::Not(HasSubstr(TOKEN)));
  ASSERT_TRUE(account::load());
  EXPECT_EQ(account::load()->token, TOKEN);
}

TEST_F(AccountRoutes, ServerFailuresAreShownWithTheirOwnText) {
  with_server();
  // The server's 401 becomes a 400 for the page, with the server's own text. The 502 below has no
  // JSON error to show, so a general message with its status replaces it.
  stub_->on("POST", "/auth/verify", StubResponse::json({{"error", "Code invalide ou expiré"}}, 401));
  stub_->on("POST", "/auth/code", StubResponse::text("boom", 502));
  start();
  RawAnswer refused = post_json("/api/auth/verify", {{"email", "moi@example.fr"}, {"code", "123456"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (Json{{"error", "Code invalide ou expiré"}}));
  RawAnswer failed = post_json("/api/auth/start", {{"email", "moi@example.fr"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.json(), (Json{{"error", "Erreur du serveur (HTTP 502)"}}));

  // Changes the settings while the server runs: the next request already sees them.
  use_dotenv({});  // no account server at all
  RawAnswer off = post_json("/api/auth/start", {{"email", "moi@example.fr"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json(), (Json{{"error", "connexion non configurée"}}));
}

TEST_F(AccountRoutes, LogoutWithABadBodyKeepsTheSession) {
  with_server();
  start();
  struct Case {
    std::string body;
    int status;
    bool session_after;
  };
  // Only a body that fails to parse stops the sign-out. An empty one, or JSON that is not an
  // object, such as [1, 2], is accepted.
  for (const Case& c : std::vector<Case>{{"not json", 400, true}, {"", 200, false}, {R"([1, 2])", 200, false}}) {
    // Signed in again in each round, because an accepted sign-out removes the session file.
    signed_in();
    RawAnswer a = post("/api/auth/logout", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status == 200) EXPECT_EQ(a.json(), (Json{{"ok", true}})) << c.body;
    EXPECT_EQ(fs::exists(account::session_path()), c.session_after) << c.body;
  }
  EXPECT_EQ(stub_->count(), 0u);  // the server is not told
}

// --- deletion ------------------------------------------------------------------------------

TEST_F(AccountRoutes, DeletionWithoutSessionMovesNothing) {
  with_server();
  // A finished wizard, so that a reset by mistake would show both in the file and in the "needed"
  // answer below.
  write_config("[general]\nauto_refresh_hours = 0\n\n[profile]\nname = \"Jeanne\"\nonboarded = true\n");
  start();
  RawAnswer a = post("/api/auth/delete");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json(), (Json{{"error", "Connecte-toi d'abord"}}));
  EXPECT_THAT(config_text(), HasSubstr("onboarded = true"));
  EXPECT_FALSE(get("/api/onboarding").json()["needed"].get<bool>());
  EXPECT_EQ(stub_->count(), 0u);
}

TEST_F(AccountRoutes, DeletionInDesktopModeStartsTheWizardAgain) {
  // The desktop setting is what makes the deletion write a starter configuration; the next test
  // shows the result without it.
  with_server({{"VELTORA_DESKTOP", "1"}});
  stub_->on("DELETE", "/me", StubResponse::json({{"ok", true}}));
  // Values that differ from the starter's: 9 days against 3, and one search against none. They
  // tell the old configuration from the new one, both on disk and in memory.
  write_config(
      "[general]\nauto_refresh_hours = 0\nmax_days_old = 9\n\n[profile]\nname = \"Jeanne\"\nonboarded = true\n\n"
      "[[searches]]\nkeywords = \"data engineer\"\n");
  signed_in();
  start();
  ASSERT_FALSE(get("/api/onboarding").json()["needed"].get<bool>());

  RawAnswer a = post("/api/auth/delete");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json r = a.json();
  EXPECT_EQ(r["deleted"], true);
  // Names the folder the old files were moved to. The search term found there shows that the
  // user's configuration was kept and not erased.
  ASSERT_TRUE(r["trash"].is_string());
  EXPECT_EQ(read_text(fs::path(r["trash"].get<std::string>()) / "config.toml").find("data engineer") !=
                std::string::npos,
            true);
  EXPECT_EQ(stub_->count("DELETE", "/me"), 1u);

  // The starter file, and every later request reads it.
  EXPECT_EQ(config_text(), config::STARTER_CONFIG);
  EXPECT_TRUE(get("/api/onboarding").json()["needed"].get<bool>());
  // The running server has reloaded its configuration too: without that it would still say 9.
  EXPECT_EQ(live_->get()->max_days_old, 3);
  EXPECT_TRUE(live_->get()->searches.empty());
  EXPECT_TRUE(live_->get()->profile.empty());
  EXPECT_FALSE(fs::exists(account::session_path()));
}

TEST_F(AccountRoutes, DeletionOutsideDesktopKeepsTheConfigurationItHad) {
  with_server();
  stub_->on("DELETE", "/me", StubResponse::json({{"ok", true}}));
  write_config("[general]\nauto_refresh_hours = 0\nmax_days_old = 9\n");
  signed_in();
  start();
  // Opened after start(), so that only warnings given from here on are counted.
  veltora::testing::OutputCapture out(log::Level::warning);
  RawAnswer a = post("/api/auth/delete");
  ASSERT_EQ(a.status, 200) << a.body;
  // The file has been moved away and none takes its place, but the running server keeps the values
  // it had in memory, hence the 9 below.
  EXPECT_FALSE(fs::exists(home_ / "config.toml"));
  EXPECT_EQ(live_->get()->max_days_old, 9);
  const auto lines = out.lines("WARNING", "veltora.web.server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Config de départ non recréée (moteur lancé hors app de bureau)"));
}

TEST_F(AccountRoutes, DeletionDuringARefreshIsRefusedBeforeAnythingMoves) {
  with_server({{"VELTORA_DESKTOP", "1"}});
  // Ready to accept the deletion, so the zero count below shows that the refusal came before the
  // account server was called.
  stub_->on("DELETE", "/me", StubResponse::json({{"ok", true}}));
  signed_in();
  start();
  {
    // Takes the lock a refresh would hold. It is released at the end of the block, and the route
    // answers 409 at once instead of waiting for it.
    TryGuard held(refresh::REFRESH_LOCK);
    ASSERT_TRUE(held);
    RawAnswer a = post("/api/auth/delete");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.json(), (Json{{"error", "mise à jour déjà en cours"}}));
  }
  EXPECT_EQ(stub_->count(), 0u);
  EXPECT_TRUE(fs::exists(account::session_path()));
  EXPECT_TRUE(fs::exists(home_ / "config.toml"));
}

// --- CV upload ------------------------------------------------------------------------------

TEST_F(AccountRoutes, UploadLanguageComesFromTheQuery) {
  start();
  const std::string pdf = make_pdf({CV_TEXT});
  struct Case {
    std::string target;
    std::string lang;  // empty: refused
  };
  // The name and value must match exactly: "xlang", "FR", "frx" and "fr_" are refused. In
  // "lang=de&lang=fr" the unknown value is passed over and the next one is used.
  const std::vector<Case> cases = {
      {"/api/onboarding/cv?lang=fr", "fr"},     {"/api/onboarding/cv?x=1&lang=en", "en"},
      {"/api/onboarding/cv?lang=en&x=1", "en"}, {"/api/onboarding/cv?lang=de", ""},
      {"/api/onboarding/cv", ""},               {"/api/onboarding/cv?lang=frx", ""},
      {"/api/onboarding/cv?lang=fr_", ""},      {"/api/onboarding/cv?xlang=fr", ""},
      {"/api/onboarding/cv?lang=FR", ""},       {"/api/onboarding/cv?lang=de&lang=fr", "fr"},
  };
  for (const auto& c : cases) {
    RawAnswer a = upload(c.target, pdf);
    if (c.lang.empty()) {
      EXPECT_EQ(a.status, 400) << c.target;
      EXPECT_EQ(a.json(), (Json{{"error", "langue du CV inconnue"}})) << c.target;
    } else {
      ASSERT_EQ(a.status, 200) << c.target << " " << a.body;
      EXPECT_EQ(a.json()["lang"], c.lang) << c.target;
      EXPECT_EQ(a.json()["name"], "cv.pdf") << c.target;
      EXPECT_EQ(a.json()["chars"], CV_TEXT.size()) << c.target;
    }
  }
  EXPECT_TRUE(fs::exists(home_ / "cv" / "fr" / "cv.pdf"));
  // The upload also records the file's path in the live configuration, one entry for each
  // language.
  EXPECT_EQ(live_->get()->profile["cv_en"], (home_ / "cv" / "en" / "cv.pdf").string());
}

TEST_F(AccountRoutes, DeclaredSizeAboveTheLimitIsRefusedBeforeTheBody) {
  start();
  // Only the head is sent: an answer at all shows that the body was not waited for.
  RawAnswer big = raw(fmt::format(
      "POST /api/onboarding/cv?lang=fr HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n", host(),
      onboarding::MAX_CV_BYTES + 1));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.json(), (Json{{"error", "CV trop lourd (15 Mo au plus)"}}));
  EXPECT_FALSE(fs::exists(home_ / "cv"));

  const std::vector<std::string> pages{CV_TEXT};
  // The padding also lengthens the cross-reference offset at the end.
  std::size_t padding = onboarding::MAX_CV_BYTES - pdf_size(pages);
  std::string pdf = make_pdf(pages, padding);
  pdf = make_pdf(pages, padding - (pdf.size() - onboarding::MAX_CV_BYTES));
  ASSERT_EQ(pdf.size(), onboarding::MAX_CV_BYTES);
  // The limit itself is still accepted; only a larger file is refused.
  RawAnswer exact = upload("/api/onboarding/cv?lang=fr", pdf, {{"X-Filename", "gros.pdf"}});
  ASSERT_EQ(exact.status, 200) << exact.body;
  EXPECT_EQ(fs::file_size(home_ / "cv" / "fr" / "gros.pdf"), onboarding::MAX_CV_BYTES);
}

// Sends the head and part of the body, then closes the sending side.
RawAnswer cut_short(int port, const std::string& head, const std::string& part) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // An empty answer, which the caller then sees as a wrong status.
    return {};
  }
  const std::string bytes = head + part;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Up to 20 seconds for each wait, so a server that never answers ends the loop instead of
    // blocking the test.
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  RawAnswer out;
  out.raw = got;
  const std::size_t end = got.find("\r\n\r\n");
  // "HTTP/1.0 " takes nine characters, so the three digits of the status are at 9 to 11 and at
  // least 12 characters are needed.
  if (got.size() >= 12) out.status = std::stoi(got.substr(9, 3));
  if (end != std::string::npos) out.body = got.substr(end + 4);
  return out;
}

TEST_F(AccountRoutes, UploadRefusalsStoreNothing) {
  write_config("[general]\nauto_refresh_hours = 0\n");
  start();
  const std::string before = config_text();
  const std::string pdf = make_pdf({CV_TEXT});

  // Declares the full size but sends half before ending the stream. The refusal must still reach
  // the client, whose receiving side stays open.
  RawAnswer cut = cut_short(port(),
                            fmt::format("POST /api/onboarding/cv?lang=fr HTTP/1.1\r\nHost: {}\r\nContent-Length: {}\r\n\r\n",
                                        host(), pdf.size()),
                            pdf.substr(0, pdf.size() / 2));
  EXPECT_EQ(cut.status, 400);
  EXPECT_FALSE(Json::parse(cut.body)["error"].get<std::string>().empty());

  struct Case {
    std::string body;
    std::string error;
  };
  // The last file is a valid PDF, but its ten characters of text are too few, so it is treated
  // like a scan.
  const std::vector<Case> cases = {
      {"", "fichier vide"},
      {"GIF89a not a pdf", "Ce fichier n'est pas un PDF. Exporte ton CV en PDF puis réessaie."},
      {make_pdf({"trop court"}),
       "Ce PDF ne contient pas de texte lisible (scan ou image). Exporte ton CV en PDF « texte » depuis Word, "
       "Pages, Canva…"},
  };
  for (const auto& c : cases) {
    RawAnswer a = upload("/api/onboarding/cv?lang=fr", c.body);
    EXPECT_EQ(a.status, 400) << c.error;
    EXPECT_EQ(a.json(), (Json{{"error", c.error}}));
  }
  // The length must be a number as a whole: "12abc" is not read as 12.
  RawAnswer bad_length =
      raw(fmt::format("POST /api/onboarding/cv?lang=fr HTTP/1.1\r\nHost: {}\r\nContent-Length: 12abc\r\n\r\n", host()));
  EXPECT_EQ(bad_length.status, 400);

  // Checked after all the refusals: neither the configuration nor the language's folder has
  // changed.
  EXPECT_EQ(config_text(), before);
  EXPECT_FALSE(fs::exists(home_ / "cv" / "fr"));
}

TEST_F(AccountRoutes, FileNameIsDecodedAndKeptInsideTheCvFolder) {
  start();
  const std::string pdf = make_pdf({CV_TEXT});
  struct Case {
    std::optional<std::string> header;
    std::string stored;
  };
  // The header is percent-decoded, then reduced to its last part after "/" or "\", and the file
  // always ends in ".pdf": "../../../config.toml" becomes "config.pdf". Line breaks, the colon and
  // bytes that are not valid UTF-8 are dropped.
  const std::vector<Case> cases = {
      {"Mon%20CV%20%C3%A9t%C3%A9%202026.pdf", "Mon CV été 2026.pdf"},
      {std::nullopt, "cv.pdf"},
      {"..%2F..%2F..%2Fconfig.toml", "config.pdf"},
      {"C%3A%5CUsers%5Cjeanne%5CCV%20(final).PDF", "CV (final).pdf"},
      {"cv%0D%0AX-Evil%3A%201.pdf", "cvX-Evil 1.pdf"},
      {"%FF%FEcv.pdf", "cv.pdf"},
  };
  for (const auto& c : cases) {
    test::Fields headers;
    if (c.header) headers.emplace_back("X-Filename", *c.header);
    RawAnswer a = upload("/api/onboarding/cv?lang=fr", pdf, headers);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["name"], c.stored);
    EXPECT_TRUE(fs::exists(home_ / "cv" / "fr" / c.stored)) << c.stored;
  }
  // The name that climbed with ".." ended up in cv/fr, not beside the configuration.
  EXPECT_FALSE(fs::exists(home_ / "config.pdf"));
}

TEST(UploadName, IsAPlainFileNameOfBoundedLength) {
  struct Case {
    std::optional<std::string> header;
    std::string name;
  };
  // A missing header gives the default name, but an empty one, or a path ending in a separator,
  // gives an empty name. Control characters go, whether one byte (tab, DEL) or several (U+0085),
  // and so does the line separator U+2028.
  const std::vector<Case> cases = {
      {std::nullopt, "cv.pdf"},
      {"", ""},
      {"a%2Fb%2Fc.pdf", "c.pdf"},
      {"a/b\\c.pdf", "c.pdf"},
      {"dossier%2F", ""},
      {"tab%09et%7Fdel%C2%85.pdf", "tabetdel.pdf"},
      {"%E2%80%A8ligne.pdf", "ligne.pdf"},
      {"%C3%A9t%C3%A9+2026.pdf", "été+2026.pdf"},  // "+" is not a blank in a header
  };
  for (const auto& c : cases) EXPECT_EQ(upload_name(c.header), c.name) << c.header.value_or("<none>");

  // Decodes to 250 characters in 400 bytes, as "é" takes two bytes.
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "%C3%A9";  // 150 × "é"
  long_name += std::string(100, 'x');
  const std::string got = upload_name(long_name);
  // The limit counts characters, not bytes, and the cut never falls inside one, so the result
  // stays valid UTF-8.
  EXPECT_EQ(text::length(got), MAX_UPLOAD_NAME);
  EXPECT_TRUE(text::valid(got));
}

// --- suggestion and finish -----------------------------------------------------------------

TEST_F(AccountRoutes, ActionIsThePathWithoutItsQueryAndUnknownOnesAre404AfterTheBody) {
  start();
  RawAnswer other = post_json("/api/onboarding/other", {{"a", 1}});
  EXPECT_EQ(other.status, 404);
  EXPECT_THAT(other.header("Content-Type").value_or(""), HasSubstr("text/html"));
  // The body is read and parsed first.
  RawAnswer other_bad = post("/api/onboarding/other", "{not json");
  EXPECT_EQ(other_bad.status, 400);
  for (std::string_view target : {"/api/onboarding/", "/api/onboarding/cv/x", "/api/onboarding/finish/"})
    EXPECT_EQ(post(target, "{}").status, 404) << target;

  // finish?step=2 is "finish".
  RawAnswer finish = post_json("/api/onboarding/finish?step=2", {{"name", "  "}, {"titles", {"dev"}}});
  EXPECT_EQ(finish.status, 400);
  EXPECT_EQ(finish.json(), (Json{{"error", "Indique ton prénom et ton nom"}}));
  RawAnswer bad = post("/api/onboarding/finish", "[");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(AccountRoutes, WizardFromUploadToSearches) {
  with_model();
  // The name has two blanks in the middle; the suggestion below comes back with one.
  stub_->on("POST", "/v1/messages",
            StubResponse::json(model_json(
                {{"name", "Jeanne  Martin"}, {"titles", {"développeuse python", "data engineer"}}, {"city", "Lyon"}},
                1000, 100)));
  start();
  ASSERT_TRUE(get("/api/onboarding").json()["needed"].get<bool>());

  ASSERT_EQ(upload("/api/onboarding/cv?lang=fr", make_pdf({CV_TEXT}), {{"X-Filename", "cv-jeanne.pdf"}}).status, 200);
  RawAnswer s = post("/api/onboarding/suggest", "");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.json(), (Json{{"name", "Jeanne Martin"}, {"titles", {"développeuse python", "data engineer"}},
                            {"city", "Lyon"}}));
  // "Databox" occurs only in the uploaded file, so the text of the CV did reach the model.
  EXPECT_THAT(stub_->requests("POST", "/v1/messages").at(0).body, HasSubstr("Databox"));

  // Each title becomes a search of its own, with the place and radius repeated: "Lyon (69)" is
  // written as "Lyon", and radius_km 30 as distance_km = 30.
  RawAnswer done = post_json("/api/onboarding/finish",
                             {{"name", "Jeanne Martin"},
                              {"titles", {"développeuse python", "data engineer"}},
                              {"preferences", {{"contract", "CDI"}, {"places", {"Lyon (69)"}}, {"radius_km", 30}}}});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_FALSE(done.json()["needed"].get<bool>());
  EXPECT_EQ(done.json()["titles"], (Json{"développeuse python", "data engineer"}));
  const std::string file = config_text();
  EXPECT_THAT(file, HasSubstr("[[searches]]\nkeywords = \"développeuse python\"\nlocation = \"Lyon\"\ndistance_km = 30\n"));
  EXPECT_THAT(file, HasSubstr("[[searches]]\nkeywords = \"data engineer\"\nlocation = \"Lyon\"\ndistance_km = 30\n"));
  EXPECT_FALSE(get("/api/meta").json()["onboarding"].get<bool>());

  // A refusal of the preference check reaches the page.
  RawAnswer refused = post_json("/api/onboarding/finish",
                                {{"name", "Jeanne"}, {"titles", {"dev"}}, {"preferences", {{"remote", "mars"}}}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (Json{{"error", "Télétravail : valeur inconnue"}}));
}

TEST_F(AccountRoutes, SuggestionFailuresAre500AndLogged) {
  start();
  // A CV has to be there first, so that the missing model service is the only reason left to fail.
  ASSERT_EQ(upload("/api/onboarding/cv?lang=en", make_pdf({CV_TEXT})).status, 200);
  veltora::testing::OutputCapture out(log::Level::error);
  RawAnswer a = post("/api/onboarding/suggest", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json(), (Json{{"error", "IA non configurée"}}));
  const auto lines = out.lines("ERROR", "veltora.web.server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Échec de l'onboarding (suggest)"));
  EXPECT_THAT(lines[0], HasSubstr("IA non configurée"));

  // Without a CV the refusal is the user's: 400, nothing logged.
  with_model();
  // Rewriting the file drops the CV path that the upload had recorded, while the model is now
  // configured: the missing CV is the only cause left.
  write_config("[general]\nauto_refresh_hours = 0\n");
  RawAnswer no_cv = post("/api/onboarding/suggest");
  EXPECT_EQ(no_cv.status, 400);
  EXPECT_EQ(no_cv.json(), (Json{{"error", "importe d'abord ton CV"}}));
  // Still the one line from the first failure. The stub's zero count shows that the CV is checked
  // before the model is called.
  EXPECT_EQ(out.lines("ERROR", "veltora.web.server").size(), 1u);
  EXPECT_EQ(stub_->count(), 0u);
}

}  // namespace
}  // namespace veltora::web

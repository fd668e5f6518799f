/*
 * Drives the account functions against a local HTTP stub and checks the JSON they return, the
 * requests the stub recorded and the session file on disk. The fixture points the server and
 * revoke addresses at the stub and replaces the clock, so answers and time are under the test's
 * control. The session file is the state the tests revolve around: verify and save write it, me
 * may renew its token, and logout or a refused token removes it. Error texts gathered through
 * auth_error are searched at teardown, with the captured output, for the two main token values, so
 * printing a token fails the test.
 */
#include "veltora/account.hpp"

#include "support/capture.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <string>
#include <vector>

namespace veltora::account {
namespace {

using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::read_text;
using veltora::testing::write_text;

constexpr const char* TOKEN = "tok-SECRET-0001";
constexpr const char* RENEWED = "tok-SECRET-0002";
constexpr const char* OFFLINE_TEXT = "Pas de connexion internet. Réessaie dans un instant.";

class AccountTest : public veltora::testing::HomeTest {
 protected:
  // The base fixture runs first because the steps below need its home. A revoke address inherited
  // from the shell is cleared so that the one given to use_dotenv is what the tests see.
  void SetUp() override {
    HomeTest::SetUp();
    veltora::testing::unset_env("VELTORA_GOOGLE_REVOKE_URL");
    out_ = std::make_unique<veltora::testing::OutputCapture>();
    clock_ = 1000.0;
    // The clock reads the field through this, so a test moves time simply by adding to clock_.
    set_clock([this] { return clock_; });
    // The cache outlives a fixture; without this a record from the previous test could answer the
    // first status().
    clear_status_cache();
    stub_ = std::make_unique<HttpStub>();
    // The extra slashes are deliberate: the first test expects two to be trimmed from the server
    // address and one from the revoke address before "/revoke" is appended.
    use_dotenv({{"VELTORA_API_URL", stub_->url() + "//"}, {"VELTORA_GOOGLE_REVOKE_URL", stub_->url() + "/"}});
  }

  void TearDown() override {
    // Some handlers capture the fixture or locals of a test body, so the stub goes before the
    // state they refer to.
    stub_.reset();
    out_->stop();
    // The installed lambda holds this and would dangle once the fixture is destroyed.
    set_clock(nullptr);
    clear_status_cache();
    // Everything the module wrote and every error text a test saw.
    const std::string all = out_->everything(errors_);
    // The search covers these two constants and nothing else. A new test that wants the leak check
    // must use one of them as its token.
    EXPECT_EQ(all.find(TOKEN), std::string::npos) << all;
    EXPECT_EQ(all.find(RENEWED), std::string::npos) << all;
    HomeTest::TearDown();
  }


  // Writes the session straight to disk without a request, so the stub's counts still start at
  // zero.
  void signed_in(const std::string& token = TOKEN, const std::string& email = "moi@example.fr") { save(token, email); }

  // Runs `f`, expects an AuthError and gives its message.
  template <typename E = AuthError, typename F>
  std::string auth_error(F&& f) {
    // An exception of a type other than E is not caught and fails the test by itself. When nothing
    // is thrown, the failure is recorded and the empty return value makes the caller's comparison
    // fail too.
    try {
      f();
    } catch (const E& e) {
      // Kept for the token search in TearDown, and for a test that reads the last message later.
      errors_.emplace_back(e.what());
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return {};
  }

  std::unique_ptr<HttpStub> stub_;
  std::unique_ptr<veltora::testing::OutputCapture> out_;
  std::vector<std::string> errors_;
  // Seconds, as the cache test counts them; SetUp starts it at 1000.
  double clock_ = 0;
};

TEST_F(AccountTest, BaseAddressWithoutTrailingSlashesAndNoServerMeansNoLogin) {
  EXPECT_EQ(api_url(), stub_->url());
  EXPECT_TRUE(enabled());
  EXPECT_EQ(google_revoke_url(), stub_->url() + "/revoke");

  // This replaces the whole set of variables, the stub's revoke address included, which is why the
  // public Google endpoint is expected below.
  use_dotenv({{"VELTORA_API_URL", ""}});
  EXPECT_FALSE(enabled());
  EXPECT_EQ(google_revoke_url(), "https://oauth2.googleapis.com/revoke");
  // A stored session changes nothing when no server is configured: status() still reports no user
  // and no login required.
  signed_in();
  EXPECT_EQ(status(), (Json{{"required", false}, {"user", nullptr}}));
  EXPECT_EQ(status(true), (Json{{"required", false}, {"user", nullptr}}));
  EXPECT_EQ(auth_error([] { start("a@b.fr"); }), "connexion non configurée");
  // Covers status(true) and start() as well: neither may try the network without an address.
  EXPECT_EQ(stub_->count(), 0u);
}

// The command line on a folder signed in through the window, whose engine alone was given
// the server's address: the session names it.
TEST_F(AccountTest, TheSessionRemembersItsServerForWhoeverIsNotToldOne) {
  stub_->on("POST", "/auth/verify", StubResponse::json({{"token", TOKEN}, {"user", {{"email", "moi@example.fr"}}}}));
  verify("moi@example.fr", "123456");
  // The address is stored in its trimmed form, the same one api_url() returns.
  EXPECT_EQ(load()->server, stub_->url());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  } cases[] = {
      {"no variable: the session's server", {}, stub_->url()},
      {"the variable wins", {{"VELTORA_API_URL", "https://comptes.test/"}}, "https://comptes.test"},
      {"empty: the user's own keys", {{"VELTORA_API_URL", ""}}, ""},
  };
  for (const Case& c : cases) {
    use_dotenv(c.env);
    EXPECT_EQ(api_url(), c.expected) << c.name;
  }
  // A renewed token keeps the server; a session of an older version names none.
  use_dotenv({});
  stub_->on("GET", "/me", StubResponse::json({{"user", {{"email", "moi@example.fr"}}}, {"token", RENEWED}}));
  ASSERT_TRUE(me());
  EXPECT_EQ(load()->token, RENEWED);
  EXPECT_EQ(api_url(), stub_->url());
  for (const std::string stored : {std::string(R"({"token":"t","email":"moi@example.fr"})"),
                                   std::string(R"({"token":"t","email":"moi@example.fr","server":"file:///etc"})")}) {
    write_text(session_path(), stored);
    EXPECT_EQ(api_url(), "") << stored;
    EXPECT_FALSE(enabled());
  }
  // Signed out, nothing is remembered.
  save(TOKEN, "moi@example.fr", stub_->url());
  // The variable is still absent here, so the session was the one source of an address, and an
  // empty result shows it has gone.
  logout();
  EXPECT_EQ(api_url(), "");
}

TEST_F(AccountTest, EmailRuleTable) {
  // "@example.fr" has 11 characters, so this is 243 letters and the full address has exactly 254,
  // the longest the table accepts. One more letter is refused.
  const std::string local(254 - std::string("@example.fr").size(), 'a');
  struct Case {
    std::string typed;
    // What the server must receive, or nullopt when the address must be refused locally.
    std::optional<std::string> sent;
  };
  // Accepted addresses are trimmed and lower-cased, accented letters included. The refused ones
  // lack a dot in the domain, have nothing before or after it, contain a blank (the no-break space
  // counts), have two @ signs or have nothing before the @.
  const std::vector<Case> cases = {
      {"  Jean.Dupont@Example.FR \t", "jean.dupont@example.fr"},
      {local + "@example.fr", local + "@example.fr"},  // 254 characters
      {"a" + local + "@example.fr", std::nullopt},     // 255
      {"Élodie@Exemple.fr", "élodie@exemple.fr"},
      {"a@b.c", "a@b.c"},
      {"a@b", std::nullopt},
      {"a@b.", std::nullopt},
      {"a@.b", std::nullopt},
      {"a b@c.fr", std::nullopt},
      {"a@c .fr", std::nullopt},
      {"a@c\u00a0x.fr", std::nullopt},
      {"a@@c.fr", std::nullopt},
      {"@c.fr", std::nullopt},
      {"", std::nullopt},
  };
  stub_->on("POST", "/auth/code", StubResponse::json({{"sent", true}, {"ttl", 600}}));
  // Counts accepted addresses only, so comparing it with the stub's count shows that a refused one
  // never left the machine.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (c.sent) {
      EXPECT_EQ(start(c.typed), (Json{{"sent", true}, {"ttl", 600}})) << c.typed;
      ++sent;
      // Fatal on purpose: back() below must read the request of this very case.
      ASSERT_EQ(stub_->count(), sent);
      EXPECT_EQ(stub_->requests().back().json(), (Json{{"email", *c.sent}})) << c.typed;
    } else {
      try {
        start(c.typed);
        ADD_FAILURE() << "accepted " << c.typed;
      } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "Entre une adresse e-mail valide");
      }
      EXPECT_EQ(stub_->count(), sent) << c.typed;
    }
  }
}

TEST_F(AccountTest, VerifyChecksTheCodeThenStoresTheServersSessionOwnerOnly) {
  // Too short, too long, a letter inside, empty, and no code at all: the five get the same
  // message.
  for (std::optional<std::string> code :
       {std::optional<std::string>("12345"), std::optional<std::string>("1234567"),
        std::optional<std::string>("12a456"), std::optional<std::string>(""), std::optional<std::string>()}) {
    try {
      verify("moi@example.fr", code);
      ADD_FAILURE() << code.value_or("<none>");
    } catch (const InputError& e) {
      EXPECT_STREQ(e.what(), "Le code fait 6 chiffres");
    }
  }
  // The code is checked before anything is sent.
  EXPECT_EQ(stub_->count(), 0u);

  stub_->on("POST", "/auth/verify",
            StubResponse::json({{"token", TOKEN}, {"user", {{"email", "Zoé@Example.fr"}, {"plan", "free"}}}}));
  // The typed address is trimmed and lower-cased for the request, and blanks inside the code are
  // dropped, so " 12 34\t56 " is sent as "123456". The result keeps the server's own spelling of
  // the address and leaves out "plan".
  EXPECT_EQ(verify(" MOI@example.fr ", " 12 34\t56 "), (Json{{"email", "Zoé@Example.fr"}}));
  auto req = stub_->requests("POST", "/auth/verify").at(0);
  EXPECT_EQ(req.json(), (Json{{"email", "moi@example.fr"}, {"code", "123456"}}));
  EXPECT_FALSE(req.has_header("Authorization"));

  struct stat st {};
  ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: 0600 for the file, 0700 for its
  // folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(session_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string file = read_text(session_path());
  EXPECT_EQ(file, std::string("{\"token\":\"") + TOKEN + "\",\"email\":\"Zo\\u00e9@Example.fr\",\"server\":\"" +
                      stub_->url() + "\"}");
  EXPECT_EQ(load()->email, "Zoé@Example.fr");
  EXPECT_EQ(token(), TOKEN);
  // Nothing but the session file is left in secrets/.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(session_path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(AccountTest, VerifyAnswerWithoutTokenOrEmailWritesNothing) {
  const std::vector<Json> answers = {
      Json{{"user", {{"email", "a@b.fr"}}}},
      Json{{"token", ""}, {"user", {{"email", "a@b.fr"}}}},
      Json{{"token", TOKEN}},
      Json{{"token", TOKEN}, {"user", {{"name", "x"}}}},
      Json{{"token", TOKEN}, {"user", "a@b.fr"}},
  };
  // Missing token, empty token, no user, user without an email, user that is not an object: a
  // session needs both values, so a partial answer may not create the file.
  for (const auto& answer : answers) {
    // This is the stub's own reset(), called through the arrow; TearDown's stub_.reset() destroys
    // the stub instead.
    stub_->reset();
    stub_->on("POST", "/auth/verify", StubResponse::json(answer));
    // The exchange itself succeeded, hence the 200 in the message: an unusable answer is reported
    // as a server error.
    EXPECT_EQ(auth_error([] { verify("a@b.fr", "123456"); }), "Erreur du serveur (HTTP 200)") << answer.dump();
    EXPECT_FALSE(fs::exists(session_path())) << answer.dump();
  }
}

TEST_F(AccountTest, ServerFailuresBecomeAuthErrors) {
  // The server's "error" is shown only when it is a non-empty string. An HTML page, an empty text,
  // an object or an array falls back to the status number. A dropped connection, and a one-byte
  // body announced as 33 MiB (33 << 20 = 34603008 bytes), read as being offline.
  const std::vector<std::pair<StubResponse, std::string>> cases = {
      {StubResponse::json({{"error", "Trop de demandes, attends une minute"}}, 429),
       "Trop de demandes, attends une minute"},
      {StubResponse::text("<html>down</html>", 503), "Erreur du serveur (HTTP 503)"},
      {StubResponse::json({{"error", ""}}, 400), "Erreur du serveur (HTTP 400)"},
      {StubResponse::json({{"error", {{"message", "x"}}}}, 502), "Erreur du serveur (HTTP 502)"},
      {StubResponse::json(Json::array({"error"}), 500), "Erreur du serveur (HTTP 500)"},
      {StubResponse::drop(), OFFLINE_TEXT},
      {StubResponse::text("x").with_header("Content-Length", std::to_string(33u << 20)), OFFLINE_TEXT},
  };
  for (const auto& [answer, message] : cases) {
    stub_->set("POST", "/auth/code", answer);
    EXPECT_EQ(auth_error([] { start("a@b.fr"); }), message);
  }
  // A successful status with a body that is not JSON is no failure for start(): it yields an empty
  // object.
  stub_->set("POST", "/auth/code", StubResponse::text("not json"));
  EXPECT_EQ(start("a@b.fr"), Json::object());
  stub_->stop();
  EXPECT_EQ(auth_error([] { start("a@b.fr"); }), OFFLINE_TEXT);
}

TEST_F(AccountTest, A401EndsTheSessionOnlyForRequestsThatCarriedTheToken) {
  signed_in();
  // The sign-in request carries no token, so its 401 is about the code and must not sign out the
  // existing session.
  stub_->on("POST", "/auth/verify", StubResponse::json({{"error", "Code invalide"}}, 401));
  EXPECT_EQ(auth_error([] { verify("moi@example.fr", "123456"); }), "Code invalide");
  EXPECT_TRUE(fs::exists(session_path()));

  stub_->on("GET", "/me", StubResponse::json({{"error", "Session inconnue"}}, 401));
  // nullopt is kept for a refused token; other failures give a record marked offline, so callers
  // can tell the two apart.
  EXPECT_EQ(me(), std::nullopt);
  EXPECT_FALSE(fs::exists(session_path()));
  auto req = stub_->requests("GET", "/me").at(0);
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + TOKEN);
  EXPECT_EQ(status(), (Json{{"required", true}, {"user", nullptr}}));
  try {
    token();
    FAIL();
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "Session expirée : reconnecte-toi");
  }
  // DELETE /me follows the same rule.
  signed_in();
  stub_->set("DELETE", "/me", StubResponse::json({}, 401));
  // Calling request() directly lets the 401 surface as an AuthError, where me() turns it into
  // nullopt. The session file is removed either way.
  EXPECT_EQ(auth_error([] { request("DELETE", "/me", std::nullopt, std::string(TOKEN)); }),
            "Erreur du serveur (HTTP 401)");
  EXPECT_FALSE(fs::exists(session_path()));
}

TEST_F(AccountTest, AStale401LeavesANewerLoginInPlace) {
  signed_in("tok-SECRET-old");
  stub_->on("GET", "/me", [this](const StubRequest&) {
    // By the time the 401 arrives, the file holds a different token from the one refused. Removing
    // it without comparing the two would sign the user out of the new login.
    save(TOKEN, "moi@example.fr");  // a new login lands while the old token is being refused
    return StubResponse::json({}, 401);
  });
  auto m = me();
  EXPECT_EQ(load()->token, TOKEN);
  // A session still exists, so the answer is an offline record and not the nullopt of an ended
  // session.
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["offline"], true);
}

TEST_F(AccountTest, OfflineRecordForEveryFailureButA401) {
  signed_in();
  stub_->on("GET", "/me", StubResponse::text("Internal error", 500));
  auto m = me();
  ASSERT_TRUE(m);
  EXPECT_EQ(
      *m,
      (Json{{"user", {{"email", "moi@example.fr"}}}, {"offline", true}, {"error", "Erreur du serveur (HTTP 500)"}}));
  // status() carries the offline mark but not the error text that me() returned.
  EXPECT_EQ(status(), (Json{{"required", false}, {"user", {{"email", "moi@example.fr"}}}, {"offline", true}}));
  // One request came from me() and one from status(): me() does not fill the cache that status()
  // reads.
  EXPECT_EQ(stub_->count("GET", "/me"), 2u);
  status();  // an offline record is kept like the others: the server is not asked again
  EXPECT_EQ(stub_->count("GET", "/me"), 2u);
  status(true);
  EXPECT_EQ(stub_->count("GET", "/me"), 3u);
  EXPECT_TRUE(fs::exists(session_path()));

  stub_->stop();
  EXPECT_EQ((*me())["error"], OFFLINE_TEXT);
}

TEST_F(AccountTest, StatusCacheHoldsSixtySecondsFreshBypassesLogoutEmpties) {
  signed_in();
  int calls = 0;
  // The running count is put in the user record, so "n" tells which request a served record came
  // from.
  stub_->on("GET", "/me", [&](const StubRequest&) {
    ++calls;
    return StubResponse::json({{"user", {{"email", "moi@example.fr"}, {"n", calls}}}, {"quota", 3}});
  });
  // "quota" is in the server's answer but not in the status.
  const Json first{{"required", false}, {"user", {{"email", "moi@example.fr"}, {"n", 1}}}, {"offline", false}};
  EXPECT_EQ(status(), first);
  clock_ += 59.9;
  EXPECT_EQ(status(), first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(status(true)["user"]["n"], 2);  // fresh asks again and stores the new record
  EXPECT_EQ(status()["user"]["n"], 2);
  // The record for n = 2 was stored at 1059.9. Served at an age of 59.9, a record is too old at
  // 60, so this call asks the server again.
  clock_ += 60;
  EXPECT_EQ(status()["user"]["n"], 3);
  EXPECT_EQ(calls, 3);

  logout();
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_EQ(status(), (Json{{"required", true}, {"user", nullptr}}));
  // Signed out, status() answers without asking the server.
  EXPECT_EQ(calls, 3);
  logout();  // a missing file is fine

  // A record cached for a session whose file is gone is not served.
  signed_in();
  // The clock has not moved since n = 3 was stored, so that record would still be young enough.
  // Getting 4 shows that logout() emptied the cache.
  EXPECT_EQ(status()["user"]["n"], 4);
  // The file goes without logout(), so the cache still holds a young record; status() must look at
  // the file before trusting it.
  fs::remove(session_path());
  EXPECT_EQ(status(), (Json{{"required", true}, {"user", nullptr}}));
}

TEST_F(AccountTest, MeRenewsTheTokenKeepingTheStoredEmail) {
  signed_in();
  stub_->on("GET", "/me", StubResponse::json({{"user", {{"email", "autre@example.fr"}}}, {"token", RENEWED}}));
  auto m = me();
  ASSERT_TRUE(m);
  // The caller sees the address the server sent, while the renewal replaces only the token in the
  // file.
  EXPECT_EQ((*m)["user"]["email"], "autre@example.fr");
  auto s = load();
  EXPECT_EQ(s->token, RENEWED);
  EXPECT_EQ(s->email, "moi@example.fr");
  struct stat st {};
  // Renewal writes the file again, so the owner-only mode is checked again.
  ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty token changes nothing.
  stub_->set("GET", "/me", StubResponse::json({{"user", {{"email", "moi@example.fr"}}}, {"token", ""}}));
  me();
  EXPECT_EQ(load()->token, RENEWED);
}

TEST_F(AccountTest, LogoutDuringARenewalWins) {
  signed_in();
  stub_->on("GET", "/me", [](const StubRequest&) {
    // The file disappears between the request and the saving of the renewed token. Writing it
    // regardless would bring back a session the user has just ended.
    logout();  // lands while the server is answering
    return StubResponse::json({{"user", {{"email", "moi@example.fr"}}}, {"token", RENEWED}});
  });
  me();
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_EQ(status(), (Json{{"required", true}, {"user", nullptr}}));
}

TEST_F(AccountTest, TokenRequestsAreRefusedInTheClearToOtherHosts) {
  // Plain http to a host other than the stub. The .invalid domain is reserved and never resolves,
  // so no real server can answer.
  use_dotenv({{"VELTORA_API_URL", "http://example.invalid"}});
  signed_in();
  auto m = me();
  ASSERT_TRUE(m);
  // me() reports the refusal as an offline record, whereas verify() below throws it.
  EXPECT_EQ((*m)["offline"], true);
  EXPECT_NE((*m)["error"].get<std::string>().find("https"), std::string::npos);
  std::string refused = auth_error([] { verify("a@b.fr", "123456"); });
  EXPECT_NE(refused.find("https requis"), std::string::npos) << refused;
  // The message may explain the refusal but must not repeat the code the user typed.
  EXPECT_EQ(refused.find("123456"), std::string::npos);
}

TEST_F(AccountTest, RevokeGmailTakesTheRefreshTokenElseTheAccessToken) {
  stub_->on("POST", "/revoke", StubResponse::json({}));
  // With both tokens present the refresh token is sent; in the next call it is empty, so the
  // access token takes its place.
  EXPECT_TRUE(revoke_gmail(R"({"token": "acc-SECRET", "refresh_token": "ref-SECRET", "client_id": "c"})"));
  EXPECT_TRUE(revoke_gmail(R"({"token": "acc-SECRET", "refresh_token": ""})"));
  auto got = stub_->requests("POST", "/revoke");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].form(), (test::Fields{{"token", "ref-SECRET"}}));
  EXPECT_EQ(got[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[1].form(), (test::Fields{{"token", "acc-SECRET"}}));

  // Nothing stored, text that is not JSON, JSON that is not an object, and objects without a
  // usable token all give false without a request, so the count stays at 2.
  for (const std::optional<std::string>& stored :
       {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("[1]"),
        std::optional<std::string>(R"({"token": "", "refresh_token": null})"), std::optional<std::string>("{}")})
    EXPECT_FALSE(revoke_gmail(stored)) << stored.value_or("<none>");
  EXPECT_EQ(stub_->count(), 2u);

  stub_->set("POST", "/revoke", StubResponse::json({{"error", "invalid_token"}}, 400));
  EXPECT_FALSE(revoke_gmail(R"({"token": "acc-SECRET"})"));
  // A redirect counts as a failure, like the 400 above and the stopped server below. None of them
  // throws: the caller only gets false.
  stub_->set("POST", "/revoke", StubResponse::redirect("/elsewhere"));
  EXPECT_FALSE(revoke_gmail(R"({"token": "acc-SECRET"})"));
  stub_->stop();
  EXPECT_FALSE(revoke_gmail(R"({"token": "acc-SECRET"})"));
}

// Files written while it lives may not grow past a few bytes: a write that fails even for
// root, as a full disk would.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with EFBIG, the error the tests want to see.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved_;
    // Only the soft limit is lowered. The hard limit keeps its old value, so the destructor can
    // raise the soft one again without privileges.
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    // The handler comes back after the limit, so no write can meet the small limit while the
    // signal is deadly again.
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(AccountTest, ARenewedTokenThatCannotBeSavedKeepsTheSessionAndIsLogged) {
  signed_in();
  const std::string before = read_text(session_path());
  stub_->on("GET", "/me", StubResponse::json({{"user", {{"email", "moi@example.fr"}}}, {"token", RENEWED}}));
  std::optional<Json> m;
  Json st;
  {
    // The limit applies to the whole process, so the block holds just the two calls, and
    // assertions, which may write output, come after it.
    FileSizeLimit full;
    m = me();
    // Asks the server afresh, receives the renewed token a second time and fails to save it a
    // second time: hence two warnings below.
    st = status(true);
  }
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["user"]["email"], "moi@example.fr");
  EXPECT_EQ(st, (Json{{"required", false}, {"user", {{"email", "moi@example.fr"}}}, {"offline", false}}));
  // Compared byte for byte: a failed save must leave the old file whole, not cut at the limit.
  EXPECT_EQ(read_text(session_path()), before);
  EXPECT_EQ(token(), TOKEN);
  const auto warnings = out_->lines("WARNING", "veltora.account");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find(": Impossible d'enregistrer la session renouvelée : taille de fichier limitée (" +
                             (home_ / "secrets").string() + ")"),
            std::string::npos)
      << warnings[0];
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(session_path().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(AccountTest, VerifyIntoAnUnwritableDataFolderSaysSoInFrench) {
  stub_->on("POST", "/auth/verify", StubResponse::json({{"token", TOKEN}, {"user", {{"email", "moi@example.fr"}}}}));
  const std::string folder = (home_ / "secrets").string();
  // A plain file takes the folder's name, so creating anything under it fails because a path
  // element is not a folder.
  write_text(home_ / "secrets", "a file where the folder should be");
  EXPECT_EQ(auth_error<OperationError>([] { verify("moi@example.fr", "123456"); }),
            "Impossible d'enregistrer la session : un élément du chemin n'est pas un dossier (" + folder + ")");
  fs::remove(home_ / "secrets");
  {
    FileSizeLimit full;
    // The text is compared after the block, through errors_, once the limit is lifted.
    auth_error<OperationError>([] { verify("moi@example.fr", "123456"); });
  }
  EXPECT_EQ(errors_.back(), "Impossible d'enregistrer la session : taille de fichier limitée (" + folder + ")");
  EXPECT_FALSE(load());
}

TEST_F(AccountTest, TheSessionTokenIsMaskedInEveryServerText) {
  signed_in();
  const std::string echoed = std::string("Jeton ") + TOKEN + " refusé";
  stub_->on("GET", "/me", StubResponse::json({{"error", echoed}}, 403));
  auto m = me();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["error"], "Jeton *** refusé");
  // A request that did not carry it still hides the stored one.
  stub_->on("POST", "/auth/code", StubResponse::json({{"error", echoed + " (" + TOKEN + ")"}}, 400));
  // start() sends no token, yet both copies of the stored one are masked in the server's text.
  EXPECT_EQ(auth_error([] { start("moi@example.fr"); }), "Jeton *** refusé (***)");
  stub_->on("DELETE", "/me", StubResponse::json({{"error", echoed}}, 500));
  EXPECT_EQ(auth_error([] { request("DELETE", "/me", std::nullopt, std::string(TOKEN)); }), "Jeton *** refusé");
}

}  // namespace
}  // namespace veltora::account

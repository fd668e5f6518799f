/*
 * Drives the Outlook source against two local HTTP stubs, one answering as the sign-in server and
 * one as Microsoft Graph, with a fake browser between them. An authorisation runs from
 * access_token to the opened page, the consent address, the stub's redirect back to the local
 * listener and the code exchange that stores the token. The fixture's consent_ function decides
 * where that redirect goes, so a test changes the outcome by replacing it before asking for a
 * token. Graph tests skip sign-in and build a Graph from a ready token. Handlers and tests share
 * fixture fields across threads, under one mutex.
 */
#include "veltora/sources/outlook.hpp"

#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/local_server.hpp"
#include "support/other_user.hpp"
#include "veltora/codec.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace veltora::sources::outlook {
namespace {

using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::operation_error;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::write_text;

// These four values are what TearDown looks for in the captured log lines, so a new token or code
// used by a test belongs in that loop too. Each is distinctive enough that a match in a line means
// a leak.
constexpr const char* ACCESS = "EwB-ACCESS-SECRET";
constexpr const char* REFRESH = "M.R3-REFRESH-SECRET";
constexpr const char* NEW_ACCESS = "EwB-NEW-ACCESS-SECRET";
constexpr const char* CODE = "M.C5-CODE-SECRET";
// NEVER is the message when there is no refresh token to use, EXPIRED the one when the server
// refuses the refresh. Tests compare the whole text, accents included.
const std::string NEVER = "Outlook déconnecté (jamais autorisé) : connecte Outlook dans l'app";
const std::string EXPIRED = "Outlook déconnecté (jeton expiré) : reconnecte Outlook";

// Seconds since the epoch with a fraction, the same unit as expires_at in the token file, so the
// two can be added and compared directly.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Gives each test a temporary home, both stubs, a captured log and an application id. The default
// behaviour is a user who consents and a server that grants, and tests bend it through consent_,
// refuse_refresh_ and exchange_error_.
class OutlookTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // With the keychain off the token goes to the file that store() and stored() use. The keychain
    // test undoes this setting for itself.
    set_env("VELTORA_KEYCHAIN", "off");
    // Debug level lets the secret search in TearDown cover the most detailed lines as well.
    log::set_level(log::Level::debug);
    // Lines can come from the test's thread or from others working beside it, hence the lock
    // around the append.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    login_ = std::make_unique<HttpStub>();
    graph_ = std::make_unique<HttpStub>();
    // The Graph address ends in a slash here, yet the tests expect request paths such as
    // /v1.0/me/messages with single slashes, so joining base and path must not double it.
    use_dotenv({{"VELTORA_MS_LOGIN_URL", login_->url()}, {"VELTORA_GRAPH_URL", graph_->url() + "/"},
                {"VELTORA_OUTLOOK_CLIENT_ID", "app-id-1"}});
    // The default consent sends the browser back to the redirect_uri it was given, with the
    // expected code and the unchanged state.
    consent_ = [](const StubRequest& r, const std::string& state) {
      return r.param("redirect_uri").value_or("") + "?code=" + std::string(CODE) + "&state=" + state;
    };
    login_->on("GET", "/common/oauth2/v2.0/authorize", [this](const StubRequest& r) {
      {
        // The challenge is kept for the token handler, which checks the verifier against it. The
        // lock ends with this block because consent_ may run for long and cause log lines on other
        // threads, and the log sink takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        challenge_ = r.param("code_challenge").value_or("");
      }
      return StubResponse::redirect(consent_(r, r.param("state").value_or("")));
    });
    login_->on("POST", "/common/oauth2/v2.0/token", [this](const StubRequest& r) {
      std::lock_guard lock(mutex_);
      // A refresh answer carries no new refresh token, so the client has to keep the one it
      // already holds. A wrong refresh token, or refuse_refresh_, gives a 400 with invalid_grant.
      if (r.form_field("grant_type") == "refresh_token") {
        if (refuse_refresh_ || r.form_field("refresh_token") != REFRESH)
          return StubResponse::json({{"error", "invalid_grant"}}, 400);
        return StubResponse::json({{"access_token", NEW_ACCESS}, {"expires_in", 3600}});
      }
      // This is the PKCE check: the base64url form of the verifier's SHA-256 must equal the
      // challenge seen at the authorise step. A client that sends a fresh verifier, or the
      // challenge itself, is refused.
      if (r.form_field("code") != CODE ||
          codec::base64url_encode(codec::sha256(r.form_field("code_verifier").value_or(""))) != challenge_)
        return StubResponse::json({{"error", "invalid_grant"}, {"error_description", exchange_error_}}, 400);
      // No expires_in is given here, which makes the client fall back on its default lifetime. The
      // end-to-end test checks that value.
      return StubResponse::json({{"access_token", ACCESS}, {"refresh_token", REFRESH}});
    });
  }

  void TearDown() override {
    login_.reset();
    graph_.reset();
    log::set_sink(nullptr);
    log::set_level(log::Level::warning);
    // The lines are read without the lock, so this loop must stay after the sink has been
    // detached. It runs for every test of the fixture, including those that expect a failure.
    for (const auto& line : lines_)
      for (const char* secret : {ACCESS, REFRESH, NEW_ACCESS, CODE}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    HomeTest::TearDown();
  }

  config::Config cfg() const { return config::Config{}; }
  fs::path token_file() const { return home_ / "secrets" / "outlook_token.json"; }
  // Writes the file directly instead of going through save_token, so a test can choose any
  // content, such as an expires_at in the past or a null refresh token.
  void store(const Json& token) { write_text(token_file(), json::dump(token)); }
  Json stored() { return json::parse(read_text(token_file())); }
  // Takes the lock because a line may still be arriving from another thread while the test
  // searches.
  bool logged(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<HttpStub> login_, graph_;
  // Guards lines_ and challenge_. The token handler also reads refuse_refresh_ and exchange_error_
  // under it, while tests set those two without the lock, before the request that reads them.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  // Receives the authorise request and its state, and returns the address the browser is
  // redirected to. It runs inside the login stub's handler, so the browser gets no answer until it
  // returns.
  std::function<std::string(const StubRequest&, const std::string&)> consent_;
  std::string challenge_;
  // Sent as error_description when a code exchange is refused.
  std::string exchange_error_ = "AADSTS70000: code refusé";
  bool refuse_refresh_ = false;
};

// The order checked is configuration, environment, the file in the home's secrets folder, then the
// file beside the program. A source that is blank, unreadable or empty gives way to the next one.
TEST_F(OutlookTest, ApplicationIdIsTheFirstOneFound) {
  veltora::testing::TempDir root, program;
  // Root and program folder are process-wide settings, so they are saved here and put back at the
  // end. The checks between use EXPECT, since a failed ASSERT would return before the restoration
  // and leave later tests with the wrong folders.
  const fs::path saved_root = config::root();
  const fs::path saved_program = config::program_dir();
  config::set_root(root.path());
  config::set_program_dir(program.path());
  // A file in the folder above the program is never the shipped one.
  write_text(root.path() / "veltora" / "outlook_client.json", "{\"client_id\": \"planted\"}");
  config::Config c = cfg();
  // SetUp has already put app-id-1 in the environment, so getting from-config back shows that the
  // configuration wins.
  c.gmail["outlook_client_id"] = "from-config";
  EXPECT_EQ(client_id(c), "from-config");
  use_dotenv({{"VELTORA_OUTLOOK_CLIENT_ID", "  from-env \t"}});
  EXPECT_EQ(client_id(cfg()), "from-env");
  // A value of blanks counts as absent once trimmed, and the broken JSON in the next step is
  // passed over without an error, so the lookup reaches the shipped file.
  use_dotenv({{"VELTORA_OUTLOOK_CLIENT_ID", " "}});
  write_text(home_ / "secrets" / "outlook_client.json", "{not json");
  write_text(program.path() / "outlook_client.json", "{\"client_id\": \"shipped\"}");
  EXPECT_EQ(client_id(cfg()), "shipped");
  write_text(home_ / "secrets" / "outlook_client.json", "{\"client_id\": \"own-file\"}");
  EXPECT_EQ(client_id(cfg()), "own-file");
  // The user's own file now holds an empty id and the shipped file is gone, so no source is left
  // and the result is an empty optional.
  write_text(home_ / "secrets" / "outlook_client.json", "{\"client_id\": \"\"}");
  fs::remove(program.path() / "outlook_client.json");
  EXPECT_FALSE(client_id(cfg()).has_value());
  config::set_root(saved_root);
  config::set_program_dir(saved_program);
}

TEST_F(OutlookTest, WithTheKeychainTheTokenFileIsNeverReadNorMoved) {
  test::FakeSecurity tool(tmp_.path() / "kc");
  // Removing the variable turns the keychain back on, with the fake tool answering in its place.
  veltora::testing::unset_env("VELTORA_KEYCHAIN");
  const std::string in_keychain = "{\"access_token\": \"in-keychain\"}";
  // The file holds text that load_token would return if it fell back on the file, so an empty
  // result proves that it did not.
  write_text(token_file(), "file-left-from-before");
  EXPECT_FALSE(load_token(cfg()).has_value());
  save_token(cfg(), in_keychain);
  EXPECT_EQ(load_token(cfg()), in_keychain);
  EXPECT_EQ(read_text(token_file()), "file-left-from-before");
  // The item is named after the canonical path of the token file, which keeps two homes apart, and
  // the token is stored as base64.
  EXPECT_EQ(tool.raw("outlook:" + fs::weakly_canonical(token_file()).string()), codec::base64_encode(in_keychain));
  // Deleting clears both places: the keychain item and the file that saving had left alone.
  delete_token(cfg());
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(tool.item_count(), 0u);
}

TEST_F(OutlookTest, AnExpiredTokenIsRefreshedKeepingItsRefreshToken) {
  test::FakeBrowser browser(tmp_.path() / "browser");
  // Five seconds past its expiry, the access token can't be used, but the refresh token lets the
  // client renew it without opening a browser.
  store({{"refresh_token", REFRESH}, {"access_token", ACCESS}, {"expires_at", now() - 5}});
  EXPECT_EQ(access_token(cfg()), NEW_ACCESS);
  EXPECT_TRUE(browser.opened().empty());
  auto req = login_->requests("POST", "/common/oauth2/v2.0/token").at(0);
  EXPECT_EQ(req.form_field("client_id"), "app-id-1");
  EXPECT_EQ(req.form_field("scope"), SCOPE);
  Json saved = stored();
  EXPECT_EQ(saved["refresh_token"], REFRESH);
  EXPECT_EQ(saved["access_token"], NEW_ACCESS);
  // The stored expiry is 120 seconds earlier than the real one, so a token is renewed before it
  // lapses. With expires_in at 3600, a refresh at time T stores T + 3480, and the 60-second
  // tolerance still tells that apart from T + 3600.
  EXPECT_NEAR(saved["expires_at"].get<double>(), now() + 3600 - 120, 60);
  std::vector<std::string> keys;
  for (auto& [k, v] : saved.items()) keys.push_back(k);
  // The comparison depends on order, so it fixes the order of the keys in the file as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"refresh_token", "access_token", "expires_at"}));
  struct stat st{};
  ::stat(token_file().c_str(), &st);
  // Only the owner may read or write the token file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A live token is used without any request and not written again.
  ::stat(token_file().c_str(), &st);
  // Replacing the file through a rename would give it another inode, so an equal one shows that
  // the second call did not do so.
  const auto inode = st.st_ino;
  EXPECT_EQ(access_token(cfg()), NEW_ACCESS);
  ::stat(token_file().c_str(), &st);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(login_->count(), 1u);
}

TEST_F(OutlookTest, DisconnectionsWithoutInteraction) {
  EXPECT_EQ(operation_error([&] { access_token(cfg()); }), NEVER);
  // An access token past its expiry with a null refresh token cannot be renewed, so it gives the
  // same message as having no token at all.
  store({{"refresh_token", nullptr}, {"access_token", ACCESS}, {"expires_at", now() - 5}});
  EXPECT_EQ(operation_error([&] { access_token(cfg()); }), NEVER);
  refuse_refresh_ = true;
  store({{"refresh_token", REFRESH}, {"access_token", ACCESS}, {"expires_at", now() - 5}});
  EXPECT_EQ(operation_error([&] { access_token(cfg()); }), EXPIRED);
  EXPECT_TRUE(is_disconnected(EXPIRED));
  // The message is recognised from its beginning, so the same text after a prefix is not taken for
  // a disconnection.
  EXPECT_FALSE(is_disconnected(std::string("Erreur : ") + EXPIRED));
}

TEST_F(OutlookTest, InteractiveWithoutApplicationIdFailsBeforeAnyBrowser) {
  test::FakeBrowser browser(tmp_.path() / "browser");
  // Replaces the settings made in SetUp, which leaves no application id. The call must fail on
  // that before it opens anything.
  use_dotenv({});
  EXPECT_EQ(operation_error([&] { access_token(cfg(), true, 1.0); }),
            "Connexion Outlook indisponible dans cette version de l'app");
  EXPECT_TRUE(browser.opened().empty());
}

TEST_F(OutlookTest, TheAuthorisationFlowEndToEnd) {
  // The stored token has expired and its refresh is refused, which pushes the interactive call
  // past both shortcuts and on to the browser.
  refuse_refresh_ = true;
  store({{"refresh_token", REFRESH}, {"access_token", ACCESS}, {"expires_at", now() - 5}});
  test::FakeBrowser browser(tmp_.path() / "browser");
  // The browser asks for the icon before following the consent. The listener has to answer 404 and
  // go on waiting, and not take the first request for the redirect.
  browser.visit_next(std::chrono::seconds(10), {"/favicon.ico"});
  // A time-out of 0 is no limit, not an immediate failure.
  EXPECT_EQ(access_token(cfg(), true, 0.0), ACCESS);
  auto visit = browser.result();
  ASSERT_TRUE(visit);

  // The browser's command line carries the listener's own page, never the state: that page
  // sends the browser on to the consent address.
  auto start = http::parse_url(visit->url);
  ASSERT_TRUE(start) << visit->url;
  EXPECT_EQ(visit->url, "http://127.0.0.1:" + std::to_string(start->port) + "/autorisation");
  ASSERT_TRUE(visit->consent_url.starts_with(login_->url("/common/oauth2/v2.0/authorize?"))) << visit->consent_url;
  auto parts = http::parse_url(visit->consent_url);
  std::vector<std::string> names;
  std::string redirect, state;
  // The parameters are collected in the order sent, and the list below compares that order too.
  for (auto& [k, v] : http::parse_query(parts->query)) {
    names.push_back(k);
    if (k == "redirect_uri") redirect = v;
    if (k == "state") state = v;
    if (k == "scope") {
      EXPECT_EQ(v, SCOPE);
    }
    if (k == "prompt") {
      EXPECT_EQ(v, "select_account");
    }
    if (k == "response_mode") {
      EXPECT_EQ(v, "query");
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "response_mode", "scope",
                                             "state", "code_challenge", "code_challenge_method", "prompt"}));
  // Looks at the raw address, because parsing would hide the encoding: the space becomes a plus
  // sign, and the colon and slashes are percent-encoded.
  EXPECT_NE(visit->consent_url.find("scope=offline_access+https%3A%2F%2Fgraph.microsoft.com%2FMail.Read"), std::string::npos);
  EXPECT_EQ(redirect, "http://localhost:" + std::to_string(start->port));
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(visit->stray_statuses, (std::vector<int>{404}));
  EXPECT_EQ(visit->status, 200);
  EXPECT_NE(visit->body.find("Outlook est connecté. Tu peux fermer cet onglet et revenir sur Veltora."), std::string::npos);
  EXPECT_NE(visit->body.find("<meta charset=\"utf-8\">"), std::string::npos);

  // The last token request is the code exchange, as the refused refresh came before it on the same
  // path.
  auto exchange = login_->requests("POST", "/common/oauth2/v2.0/token").back();
  EXPECT_EQ(exchange.form_field("grant_type"), "authorization_code");
  EXPECT_EQ(exchange.form_field("redirect_uri"), redirect);
  // PKCE allows a verifier of 43 to 128 characters, and 86 lies within that range.
  EXPECT_EQ(exchange.form_field("code_verifier").value_or("").size(), 86u);
  Json saved = stored();
  EXPECT_EQ(saved["access_token"], ACCESS);
  EXPECT_EQ(saved["refresh_token"], REFRESH);
  EXPECT_NEAR(saved["expires_at"].get<double>(), now() + 3600 - 120, 60) << "expires_in missing: one hour";
}

TEST_F(OutlookTest, RefusedAuthorisationsStoreNothing) {
  struct Case {
    std::string name;
    std::function<std::string(const StubRequest&, const std::string&)> consent;
    std::string message;
    std::string page;
    // Cases that end by running out of time set 1.0 to keep the test short. The others end as soon
    // as a redirect with the right state arrives, well before 30 seconds.
    double timeout = 30;
  };
  const std::string long_error(300, 'e');
  exchange_error_ = long_error;
  // A redirect without the state sent shows the refusal and the wait goes on to its end.
  const std::string too_late = "Autorisation Outlook non reçue à temps, réessaie";
  // The first three cases lack the right state, so they can end only at the deadline. The next two
  // carry it and fail with the server's description or, failing that, its error code. In the last
  // one the page says connected although the call fails, because the browser is answered before
  // the code is exchanged.
  const std::vector<Case> cases = {
      {"wrong state",
       [](const StubRequest& r, const std::string&) { return r.param("redirect_uri").value_or("") + "?code=c&state=x"; },
       too_late, "Connexion à Outlook refusée.", 1.0},
      {"missing state",
       [](const StubRequest& r, const std::string&) { return r.param("redirect_uri").value_or("") + "?code=c"; },
       too_late, "Connexion à Outlook refusée.", 1.0},
      {"error without the state",
       [](const StubRequest& r, const std::string&) { return r.param("redirect_uri").value_or("") + "?error=access_denied"; },
       too_late, "Connexion à Outlook refusée.", 1.0},
      {"error with description",
       [](const StubRequest& r, const std::string& s) {
         // The description arrives percent-encoded and must be decoded for the message: %20 gives
         // a space and %27 an apostrophe.
         return r.param("redirect_uri").value_or("") + "?error=access_denied&error_description=Refus%20de%20l%27utilisateur&state=" + s;
       },
       "Connexion Outlook refusée : Refus de l'utilisateur", "Connexion à Outlook refusée."},
      {"error code only",
       [](const StubRequest& r, const std::string& s) {
         return r.param("redirect_uri").value_or("") + "?error=consent_required&state=" + s;
       },
       "Connexion Outlook refusée : consent_required", "Connexion à Outlook refusée."},
      {"refused exchange, description cut",
       [](const StubRequest& r, const std::string& s) { return r.param("redirect_uri").value_or("") + "?code=bad&state=" + s; },
       "Connexion Outlook impossible : " + long_error.substr(0, 200), "Outlook est connecté."},
  };
  for (const auto& c : cases) {
    consent_ = c.consent;
    // Each case has its own browser folder, numbered by its position in the table, so the third
    // case uses browser-2 and sees no trace of earlier visits.
    test::FakeBrowser browser(tmp_.path() / ("browser-" + std::to_string(&c - cases.data())));
    browser.visit_next();
    EXPECT_EQ(operation_error([&] { access_token(cfg(), true, c.timeout); }), c.message) << c.name;
    auto visit = browser.result();
    ASSERT_TRUE(visit) << c.name;
    EXPECT_NE(visit->body.find(c.page), std::string::npos) << c.name << ": " << visit->body;
    // The cases share one home, so a token stored by one would be returned to the next without any
    // authorisation.
    EXPECT_FALSE(fs::exists(token_file())) << c.name;
  }
}

TEST_F(OutlookTest, ANonJsonTokenErrorIsReportedWithItsRawText) {
  // Builds n copies of a letter that takes two bytes in UTF-8, so a cut by bytes and a cut by
  // characters give different lengths.
  auto repeat = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "é";
    return s;
  };
  // The body is 250 characters, or 500 bytes. The message keeps 200 characters, whereas a cut at
  // 200 bytes would leave 100.
  login_->set("POST", "/common/oauth2/v2.0/token", StubResponse::text(repeat(250), 502));
  test::FakeBrowser browser(tmp_.path() / "browser");
  browser.visit_next();
  std::string m = operation_error([&] { access_token(cfg(), true, 30.0); });
  browser.result();
  EXPECT_EQ(m, "Connexion Outlook impossible : " + repeat(200)) << "200 code points, not bytes";
}

TEST_F(OutlookTest, StrayRedirectsAreAnsweredAndTheRealOneStillAuthorises) {
  // One unwanted redirect: its query, whether it comes from another account, and the status the
  // listener must answer.
  struct Stray {
    std::string query;
    bool other_user;
    int status;
  };
  // Written by the stub's thread.
  std::atomic<int> strays_answered{0};
  std::atomic<bool> other_user_checked{false};
  // The strays are sent from inside the consent step, while the listener is waiting and before the
  // browser receives the genuine redirect. That fixes the order without any sleep.
  consent_ = [&](const StubRequest& r, const std::string& state) {
    const std::string redirect = r.param("redirect_uri").value_or("");
    const int port = http::parse_url(redirect)->port;
    const Stray strays[] = {
        {"?code=forged&state=wrong", false, 400},
        {"?error=access_denied", false, 400},
        {"?code=forged&state=" + state, true, 403},  // the right state, from another account
        {"?code=forged&state=" + state + "x", false, 400},
    };
    for (const Stray& stray : strays) {
      if (stray.other_user) {
        test::OtherUserClient other(port, "GET /" + stray.query + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        // Without the right to run as another user this stray is left out, and the final skip
        // reports it.
        if (!other.started()) continue;
        other_user_checked = true;
        const test::RawAnswer a = test::parse_answer(other.answer());
        ++strays_answered;
        EXPECT_EQ(a.status, stray.status) << stray.query;
        continue;
      }
      const http::Response a = http::Client().get(redirect + stray.query);
      ++strays_answered;
      EXPECT_EQ(a.status, stray.status) << stray.query;
      EXPECT_NE(a.body.find("Connexion à Outlook refusée."), std::string::npos) << stray.query;
    }
    return redirect + "?code=" + std::string(CODE) + "&state=" + state;
  };
  test::FakeBrowser browser(tmp_.path() / "browser");
  browser.visit_next();
  EXPECT_EQ(access_token(cfg(), true, 30.0), ACCESS);
  auto visit = browser.result();
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->status, 200);
  EXPECT_NE(visit->body.find("Outlook est connecté."), std::string::npos);
  EXPECT_EQ(stored()["access_token"], ACCESS);
  // Three strays come from the same account and are always sent. The fourth depends on the rights
  // of the test run, so the count is a minimum.
  EXPECT_GE(strays_answered.load(), 3);
  if (!other_user_checked.load()) GTEST_SKIP() << "cannot run a client as uid " << test::OTHER_UID << " (needs root)";
}

// Another account floods the listener while the user consents: each of its connections is
// refused at once, and the user's redirect is served beside them.
TEST_F(OutlookTest, AFloodFromAnotherAccountDoesNotHoldTheRedirectBack) {
  // Declared outside the consent function so that the flood lives on after consent returns, while
  // the redirect is being served.
  std::unique_ptr<test::OtherUserFlood> flood;
  std::atomic<std::uint64_t> refused_before{0};
  consent_ = [&](const StubRequest& r, const std::string& state) {
    const std::string redirect = r.param("redirect_uri").value_or("");
    flood = std::make_unique<test::OtherUserFlood>(http::parse_url(redirect)->port, 64);
    // Consent is held until 300 foreign connections have been closed or the wait runs out, so the
    // genuine redirect arrives in the middle of the flood. This wait is shorter than the
    // browser's, which is shorter than the authorisation's.
    if (flood->started()) refused_before = flood->wait_closed(300, veltora::testing::scaled(std::chrono::seconds(20)));
    return redirect + "?code=" + std::string(CODE) + "&state=" + state;
  };
  test::FakeBrowser browser(tmp_.path() / "browser");
  browser.visit_next(veltora::testing::scaled(std::chrono::seconds(30)));
  EXPECT_EQ(access_token(cfg(), true, veltora::testing::scaled(std::chrono::seconds(60)).count() / 1000.0), ACCESS);
  auto visit = browser.result();
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->status, 200);
  ASSERT_TRUE(flood);
  // The skip comes after the checks on the authorisation itself, so those still count when the
  // flood cannot start.
  if (!flood->started()) GTEST_SKIP() << "cannot run a client as uid " << test::OTHER_UID << " (needs root)";
  EXPECT_GE(refused_before.load(), 300u) << "foreign connections are refused without waiting on each";
}

TEST_F(OutlookTest, TheConsentOpenerHasEndedWhenTheAuthorisationReturns) {
  std::atomic<bool> opener_done{false};
  // The opener takes 400 ms while the authorisation gives up after 50 ms. It writes to a local
  // variable through a reference, so if authorize returned without waiting for it, the write could
  // land after that variable was gone.
  const oauth::Opener slow = [&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    opener_done = true;
  };
  EXPECT_EQ(operation_error([&] { authorize("app-id-1", 0.05, nullptr, slow); }),
            "Autorisation Outlook non reçue à temps, réessaie");
  EXPECT_TRUE(opener_done.load());
}

TEST_F(OutlookTest, NoRedirectBeforeTheDeadline) {
  test::FakeBrowser browser(tmp_.path() / "browser");
  EXPECT_EQ(operation_error([&] { authorize("app-id-1", 0.2); }), "Autorisation Outlook non reçue à temps, réessaie");
  // The browser was opened once even though nobody came back, so the failure comes from the wait
  // and not from the opening.
  EXPECT_EQ(browser.wait_opened(1), 1u);
}

// --- Graph -----------------------------------------------------------------------------

TEST_F(OutlookTest, GraphSendsItsHeadersAndTurnsErrorsIntoMessages) {
  // One path for each outcome: success, an error with a JSON message, an error with a plain body,
  // and a refused token.
  graph_->on("GET", "/v1.0/me/messages/abc", StubResponse::json({{"id", "abc"}}));
  graph_->on("GET", "/v1.0/me/messages/gone", StubResponse::json({{"error", {{"code", "x"}, {"message", "Not found here"}}}}, 404));
  graph_->on("GET", "/v1.0/me/messages/html", StubResponse::text("<html>" + std::string(300, 'z'), 500));
  graph_->on("GET", "/v1.0/me/messages/denied", StubResponse::status_only(401));
  Graph g(ACCESS);
  EXPECT_EQ(g.message("abc")["id"], "abc");
  auto req = graph_->requests("GET", "/v1.0/me/messages/abc").at(0);
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + ACCESS);
  EXPECT_EQ(req.header("Prefer"), "IdType=\"ImmutableId\"");
  EXPECT_EQ(req.param("$select"), "id,receivedDateTime,from,subject,body,webLink,parentFolderId");
  // A 401 becomes a disconnection message that asks the user to reconnect, while the other error
  // statuses below surface as StatusError.
  EXPECT_EQ(operation_error([&] { g.get("/me/messages/denied"); }), "Outlook déconnecté (accès refusé) : reconnecte Outlook");
  try {
    g.get("/me/messages/gone");
    ADD_FAILURE();
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status, 404);
    EXPECT_NE(std::string(e.what()).find("Not found here"), std::string::npos);
  }
  try {
    g.get("/me/messages/html");
    ADD_FAILURE();
  } catch (const http::StatusError& e) {
    std::string m = e.what();
    // The body is cut to 200 characters: the 6 of the html tag and 194 of the 300 letters that
    // follow.
    EXPECT_TRUE(m.ends_with(" : <html>" + std::string(194, 'z'))) << m;
  }
  // An absolute address on another host is refused, which keeps the bearer token from being sent
  // there. A find result of 0 means the message starts with this text.
  EXPECT_EQ(operation_error([&] { g.get("https://elsewhere.example/v1.0/me"); }).find("Adresse hors de Microsoft Graph refusée"), 0u);
}

TEST_F(OutlookTest, PagesFollowNextLinksOnlyUnderGraph) {
  const std::string base = graph_->url() + "/v1.0";
  // Two answers are registered on the same path and served in turn, the first linking to the
  // second within Graph and the second pointing to another host.
  graph_->on("GET", "/v1.0/me/messages", StubResponse::json({{"value", {{{"id", "1"}}, {{"id", "2"}}}},
                                                              {"@odata.nextLink", base + "/me/messages?$skip=2"}}));
  graph_->on("GET", "/v1.0/me/messages", StubResponse::json({{"value", {{{"id", "3"}}}},
                                                              {"@odata.nextLink", "https://attacker.example/v1.0/me/messages?p=3"}}));
  Graph g(ACCESS);
  auto items = g.pages("/me/messages", {{"$top", "2"}});
  std::vector<std::string> ids;
  while (auto item = items.next()) ids.push_back((*item)["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  auto reqs = graph_->requests("GET", "/v1.0/me/messages");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("$top"), "2");
  // The next link is used as it stands: the second request carries its $skip and does not repeat
  // the $top of the first.
  EXPECT_EQ(reqs[1].query, "$skip=2");
  // A link that leaves Graph ends the listing with a warning naming the host. The mails already
  // read are still handed out, and no error is raised.
  EXPECT_TRUE(logged("WARNING"));
  EXPECT_TRUE(logged("attacker.example"));
}

// A mailbox of `total` mails, one a minute back from now, served 100 per page; every
// fifth is in the sent folder.
void serve_messages(HttpStub& graph, int total) {
  graph.on("GET", "/v1.0/me/mailFolders/sentitems", StubResponse::json({{"id", "SENT"}}));
  graph.on("GET", "/v1.0/me/mailFolders/drafts", StubResponse::json({{"id", "DRAFTS"}}));
  // This folder does not exist in the mailbox. The lookup failure must not stop the listing, and
  // the folder is simply missing from the skipped set.
  graph.on("GET", "/v1.0/me/mailFolders/deleteditems", StubResponse::json({{"error", {{"message", "none"}}}}, 404));
  const std::string base = graph.url() + "/v1.0";
  graph.on("GET", "/v1.0/me/messages", [total, base](const StubRequest& r) {
    int skip = r.param("$skip") ? std::stoi(*r.param("$skip")) : 0;
    Json value = Json::array();
    for (int i = skip; i < std::min(total, skip + 100); ++i) {
      // Mail i is i + 1 minutes old, so mail 0 is one minute old and the list runs from newest to
      // oldest.
      const std::string received = veltora::testing::iso_utc(std::time(nullptr) - 60 * (i + 1));
      value.push_back({{"id", std::to_string(i)}, {"receivedDateTime", received}, {"parentFolderId", i % 5 == 4 ? "SENT" : "INBOX"}});
    }
    Json page{{"value", value}};
    // The last page has no link. With 500 mails the page at 400 is the last, since 400 + 100 is
    // not below 500, which makes five pages.
    if (skip + 100 < total) page["@odata.nextLink"] = base + "/me/messages?$skip=" + std::to_string(skip + 100);
    return StubResponse::json(page);
  });
}

TEST_F(OutlookTest, RecentExaminesAtMostTheLimitAndSkipsTheLeftOutFolders) {
  // 2150 mails at one a minute span about 36 hours, well inside the 30-day window, so it is the
  // limit and not the date that ends the listing.
  serve_messages(*graph_, 2150);
  Graph g(ACCESS);
  auto items = recent(g, 30);
  int handed = 0;
  while (auto item = items.next()) {
    EXPECT_EQ((*item)["parentFolderId"], "INBOX");
    ++handed;
  }
  EXPECT_EQ(handed, 1600);  // 2000 examined, one in five left out
  // The missing deleted-items folder is absent here, and the two that were found are kept by id,
  // the form that parentFolderId uses.
  EXPECT_EQ(g.skipped_folders(), (std::set<std::string>{"SENT", "DRAFTS"}));
  EXPECT_EQ(graph_->count("GET", "/v1.0/me/mailFolders/sentitems"), 1u) << "looked up once";
  auto first = graph_->requests("GET", "/v1.0/me/messages").at(0);
  EXPECT_EQ(first.param("$orderby"), "receivedDateTime desc");
  EXPECT_EQ(first.param("$select"), "id,receivedDateTime,from,subject,parentFolderId");
  EXPECT_EQ(first.param("$top"), "100");
  auto filter = first.param("$filter").value_or("");
  ASSERT_TRUE(filter.starts_with("receivedDateTime ge ")) << filter;
  // The prefix "receivedDateTime ge " is 20 characters long, so the rest is the timestamp alone.
  auto since = models::DateTime::parse(filter.substr(20));
  ASSERT_TRUE(since) << filter;
  EXPECT_EQ(filter.size(), 20u + 20u) << "YYYY-MM-DDTHH:MM:SSZ";
}

TEST_F(OutlookTest, SearchQuotesTheQueryAndStopsAtTheFirstOlderMail) {
  serve_messages(*graph_, 500);
  Graph g(ACCESS);
  // One mail a minute, the newest a minute old: a 0-day window holds none of them, a
  // one-day window all 500.
  auto none = search(g, "x", 0);
  EXPECT_FALSE(none.next());
  // Runs of blanks shrink to one space, the ends are trimmed, and the inner quotes are escaped
  // because the whole query is itself put between quotes.
  auto items = search(g, "  candidature   \"chef de projet\"\n", 1);
  int handed = 0;
  while (items.next()) ++handed;
  // One mail in five of the 500 is in the sent folder, so 100 are left out.
  EXPECT_EQ(handed, 400);
  auto reqs = graph_->requests("GET", "/v1.0/me/messages");
  EXPECT_EQ(reqs.size(), 1u + 5u) << "the 0-day search read one page and stopped";
  // Index 0 is the page read by the 0-day search, so the second search starts at index 1.
  EXPECT_EQ(reqs.at(1).param("$search"), "\"candidature \\\"chef de projet\\\"\"");
  EXPECT_EQ(reqs.at(1).param("$select"), "id,receivedDateTime,parentFolderId");
  EXPECT_EQ(reqs.at(1).param("$top"), "100");
}

TEST(OutlookMessages, SenderAndReceptionTime) {
  EXPECT_EQ(sender(Json{{"from", {{"emailAddress", {{"name", "Jeanne"}, {"address", "j@x.fr"}}}}}}), "Jeanne <j@x.fr>");
  // A name equal to the address is not repeated, and a missing name or sender gives the bare
  // address or an empty string.
  EXPECT_EQ(sender(Json{{"from", {{"emailAddress", {{"name", "j@x.fr"}, {"address", "j@x.fr"}}}}}}), "j@x.fr");
  EXPECT_EQ(sender(Json{{"from", {{"emailAddress", {{"address", "j@x.fr"}}}}}}), "j@x.fr");
  EXPECT_EQ(sender(Json::object()), "");
  auto t = received_at(Json{{"receivedDateTime", "2026-03-07T23:30:00+02:00"}});
  // The time is converted to UTC: 23:30 at +02:00 is 21:30.
  EXPECT_EQ(t.isoformat(), "2026-03-07T21:30:00+00:00");
  EXPECT_EQ(received_at(Json{{"receivedDateTime", "2026-03-07T18:05:09Z"}}).isoformat(), "2026-03-07T18:05:09+00:00");
}

TEST(OutlookMessages, SenderPatternsFollowGmailFromSemantics) {
  struct Case {
    const char* address;
    std::vector<std::string> patterns;
    bool match;
  };
  // A pattern without an at sign is a domain that matches itself or its subdomains, so
  // mail.apec.fr matches apec.fr but notapec.fr does not. A pattern with one must equal the whole
  // address. Case and outer blanks are ignored, the domain starts after the last at sign, and one
  // matching pattern is enough.
  const Case cases[] = {
      {"alerte@apec.fr", {"apec.fr"}, true},
      {"news@mail.apec.fr", {"apec.fr"}, true},
      {"x@notapec.fr", {"apec.fr"}, false},
      {"x@apec.fr.evil.com", {"apec.fr"}, false},
      {"  Jobs@LinkedIn.com ", {"jobs@linkedin.com"}, true},
      {"jobs@linkedin.com", {" JOBS@LINKEDIN.COM "}, true},
      {"other@linkedin.com", {"jobs@linkedin.com"}, false},
      {"a@b@apec.fr", {"apec.fr"}, true},
      {"no-at-sign", {"no-at-sign"}, true},
      {"x@y.fr", {}, false},
      {"x@y.fr", {"", "z.fr", "y.fr"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_matches(c.address, c.patterns), c.match) << c.address;
}

}  // namespace
}  // namespace veltora::sources::outlook

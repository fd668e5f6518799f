/*
 * Checks how the mail source keeps its token, gets a usable service from it, lists messages and
 * extracts their text. get_service reads the stored token, from the keychain or a file, and uses
 * it as it is, refreshes it, or, when interaction is allowed, has a fake browser go through the
 * consent page. The stub's consent and token handlers share the fixture's state, so a code is
 * exchanged only with the verifier and address that belong to the consent before it. The body and
 * header tests need no server and work on message JSON alone.
 */
#include "veltora/sources/gmail.hpp"

#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/mail_stubs.hpp"
#include "veltora/codec.hpp"
#include "veltora/errors.hpp"
#include "veltora/keychain.hpp"
#include "veltora/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace veltora::sources::gmail {
namespace {

using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::operation_error;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::write_text;

// Distinct, recognisable values, because TearDown looks for each of them in the captured log
// lines.
constexpr const char* CLIENT_SECRET = "gocspx-CLIENT-SECRET";
constexpr const char* ACCESS = "ya29.ACCESS-SECRET";
constexpr const char* REFRESH = "1//REFRESH-SECRET";
constexpr const char* NEW_ACCESS = "ya29.NEW-ACCESS-SECRET";
constexpr const char* CODE = "4/CODE-SECRET";
// NEVER is the answer when there is nothing to refresh with or no usable token at all; EXPIRED
// when the token endpoint refused the refresh.
const std::string NEVER = "Gmail déconnecté (jamais autorisé) : lance `veltora-server gmail-auth`";
const std::string EXPIRED = "Gmail déconnecté (jeton expiré) : relance `veltora-server gmail-auth`";

// Google's consent page, token endpoint and the Gmail API on one stub.
class GmailTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // The token goes to its file by default. Tests of the keychain unset this variable themselves.
    set_env("VELTORA_KEYCHAIN", "off");
    // The most detailed level, so that debug lines are also searched for secrets at the end.
    log::set_level(log::Level::debug);
    // mutex_ guards lines_ here and the consent values in the handlers below. It is not recursive,
    // so a handler must not log while holding it.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    stub_ = std::make_unique<HttpStub>();
    use_dotenv({{"VELTORA_GMAIL_API_URL", stub_->url() + "/"}});
    test::write_gmail_credentials(home_, *stub_, CLIENT_SECRET);
    // The normal consent: back to the listener with the state it sent and a code, which is encoded
    // because it contains a slash. The extra scope parameter has to be ignored. A test can replace
    // this function to play a refusal or a forged answer.
    consent_ = [](const StubRequest& r, const std::string& state) {
      return r.param("redirect_uri").value_or("") + "?state=" + state + "&code=" + http::url_encode(CODE) +
             "&scope=x";
    };
    // Remembers the challenge and the return address, which the token handler compares with what
    // comes along with the code.
    stub_->on("GET", "/o/oauth2/auth", [this](const StubRequest& r) {
      std::lock_guard lock(mutex_);
      challenge_ = r.param("code_challenge").value_or("");
      redirect_ = r.param("redirect_uri").value_or("");
      return StubResponse::redirect(consent_(r, r.param("state").value_or("")));
    });
    stub_->on("POST", "/token", [this](const StubRequest& r) {
      std::lock_guard lock(mutex_);
      if (r.form_field("grant_type") == "refresh_token") {
        // A refresh needs the stored refresh token and the client secret, and refuse_refresh_
        // makes even a correct one fail.
        if (refuse_refresh_ || r.form_field("refresh_token") != REFRESH || r.form_field("client_secret") != CLIENT_SECRET)
          return StubResponse::json({{"error", "invalid_grant"}}, 400);
        // No refresh token comes back, so whoever saves this answer must carry the old one over.
        return StubResponse::json({{"access_token", NEW_ACCESS}, {"expires_in", 3599}, {"token_type", "Bearer"}});
      }
      const std::string verifier = r.form_field("code_verifier").value_or("");
      // The PKCE check: the SHA-256 of the verifier, in URL-safe base64, must equal the challenge
      // seen on the consent page. The return address must also be the one used there.
      if (r.form_field("code") != CODE || codec::base64url_encode(codec::sha256(verifier)) != challenge_ ||
          r.form_field("redirect_uri") != redirect_ || r.form_field("client_secret") != CLIENT_SECRET)
        return StubResponse::json({{"error", "invalid_grant"}, {"error_description", "Bad code or verifier"}}, 400);
      return StubResponse::json({{"access_token", ACCESS}, {"expires_in", 3599}, {"refresh_token", REFRESH}});
    });
  }

  // The stub goes first, since its handlers use this fixture's members, and the sink next. The
  // lines are then read without the lock.
  void TearDown() override {
    stub_.reset();
    log::set_sink(nullptr);
    log::set_level(log::Level::warning);
    for (const auto& line : lines_)
      for (const char* secret : {CLIENT_SECRET, ACCESS, REFRESH, NEW_ACCESS, CODE})
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    HomeTest::TearDown();
  }

  config::Config cfg() const { return config::Config{}; }
  fs::path token_file() const { return home_ / "secrets" / "gmail_token.json"; }

  // Writes the compact form that json::dump gives, through the engine's own save. Tests that need
  // another form write the file directly.
  void store(const Json& token) { save_token(cfg(), json::dump(token)); }
  Json stored_token() { return json::parse(read_text(token_file())); }
  // A stored token with the given expiry in Unix seconds. Without a refresh token the field is
  // null, not absent.
  Json token(std::time_t expiry, bool with_refresh = true) {
    return test::gmail_token(*stub_, ACCESS, with_refresh ? Json(REFRESH) : Json(nullptr), CLIENT_SECRET, expiry);
  }

  std::unique_ptr<HttpStub> stub_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<std::string(const StubRequest&, const std::string&)> consent_;
  std::string challenge_, redirect_;
  bool refuse_refresh_ = false;
};

TEST_F(GmailTest, ClientFileIsTheFirstCandidateThatExists) {
  const fs::path configured = home_ / "secrets" / "gmail_credentials.json";
  const fs::path from_env = user_home_ / "client.json";
  veltora::testing::TempDir root, program;
  // The root and the program folder are settings of the whole process, so they are noted here and
  // put back at the end for the tests that follow.
  const fs::path saved_root = config::root();
  const fs::path saved_program = config::program_dir();
  config::set_root(root.path());
  config::set_program_dir(program.path());
  // Shipped with the program, beside it; never taken from the folder above it.
  const fs::path shipped = program.path() / "gmail_client.json";
  write_text(shipped, "{}");
  write_text(root.path() / "veltora" / "gmail_client.json", "{}");
  write_text(from_env, "{}");

  // All candidates exist at first. Each step takes away the one just found and so uncovers the
  // next: the configured file, the one named by the environment, then the shipped one.
  EXPECT_EQ(client_file(cfg()), configured);
  fs::remove(configured);
  // The leading ~ stands for the test's own user folder, where from_env was written.
  use_dotenv({{"VELTORA_GMAIL_CLIENT", "~/client.json"}});
  EXPECT_EQ(client_file(cfg()), from_env);
  // A variable that names a missing file is passed over and is no error.
  use_dotenv({{"VELTORA_GMAIL_CLIENT", "~/missing.json"}});
  EXPECT_EQ(client_file(cfg()), shipped);
  fs::remove(shipped);
  // The copy under the root folder still exists at this point, which proves that it is not a
  // candidate.
  EXPECT_FALSE(client_file(cfg()).has_value());
  config::set_root(saved_root);
  config::set_program_dir(saved_program);
}

TEST_F(GmailTest, WithoutKeychainTheTokenLivesInAnOwnerOnlyFile) {
  fs::remove_all(token_file().parent_path());  // a missing folder is created owner-only
  EXPECT_FALSE(load_token(cfg()).has_value());
  save_token(cfg(), "{\"token\":\"x\"}");
  EXPECT_EQ(load_token(cfg()), "{\"token\":\"x\"}");
  struct stat st{};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type: read and write for the owner,
  // nothing for others. The folder also needs the owner's execute bit to be entered, hence 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(token_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  delete_token(cfg());
  EXPECT_FALSE(fs::exists(token_file()));
  delete_token(cfg());  // nothing left: no error
}

TEST_F(GmailTest, AnOlderTokenFileMovesIntoTheKeychainUnlessItRefuses) {
  test::FakeSecurity tool(tmp_.path() / "kc");
  const std::string OLD_TOKEN = "{\"token\": \"old-token-text\"}";
  const std::string NEW_TOKEN = "{\"token\": \"new\"}";
  const std::string FALLBACK_TOKEN = "{\"token\": \"fallback\"}";
  // Undoes SetUp's "off", so that the calls below reach the fake tool.
  veltora::testing::unset_env("VELTORA_KEYCHAIN");
  // The account name contains the token file's full path, so each home folder has an item of its
  // own. weakly_canonical is used because the file does not exist yet.
  const std::string account = "gmail:" + fs::weakly_canonical(token_file()).string();
  EXPECT_EQ(keychain_account(cfg()), account);

  write_text(token_file(), OLD_TOKEN);
  // The tool turns the write down: load_token still returns the token, and the file has to stay,
  // as it is the only copy.
  tool.set_mode("refuse");
  EXPECT_EQ(load_token(cfg()), OLD_TOKEN);
  EXPECT_TRUE(fs::exists(token_file())) << "a refused move keeps the file";

  tool.set_mode("");
  // Now the move succeeds. Loading returns the same text, but the token lives in the keychain
  // afterwards, in base64, and the file is gone.
  EXPECT_EQ(load_token(cfg()), OLD_TOKEN);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(tool.raw(account), codec::base64_encode(OLD_TOKEN));
  bool logged = false;
  for (const auto& l : lines_) logged = logged || l.find("Jeton Gmail déplacé dans le Trousseau macOS") != std::string::npos;
  EXPECT_TRUE(logged);

  // Saving goes to the keychain and removes a file written meanwhile; a refusal writes the file.
  write_text(token_file(), "{}");
  save_token(cfg(), NEW_TOKEN);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(load_token(cfg()), NEW_TOKEN);
  tool.set_mode("refuse");
  // Saving must not lose the token when the keychain refuses it, so it ends up in the file.
  save_token(cfg(), FALLBACK_TOKEN);
  EXPECT_EQ(read_text(token_file()), FALLBACK_TOKEN);

  tool.set_mode("");
  // Both places are cleared: the keychain item and the file that the refused save left behind.
  delete_token(cfg());
  EXPECT_FALSE(tool.raw(account).has_value());
  EXPECT_FALSE(fs::exists(token_file()));
  // Arguments of a running program can be listed by other processes, so the token's text must not
  // be among them.
  EXPECT_EQ(tool.argv_log().find("old-token-text"), std::string::npos);
}

TEST_F(GmailTest, AKeychainAnswerThatIsNoTokenCountsAsNone) {
  test::FakeSecurity tool(tmp_.path() / "kc");
  veltora::testing::unset_env("VELTORA_KEYCHAIN");
  const std::string account = keychain_account(cfg());
  // Nothing at all, text that is not JSON, and valid JSON that is not an object. The last would
  // get past a check that only parses.
  for (const std::string& raw : {std::string(), std::string("pas du json"), std::string("[]")}) {
    SCOPED_TRACE(raw);
    tool.put_raw(account, codec::base64_encode(raw));
    EXPECT_EQ(operation_error([&] { get_service(cfg()); }), NEVER) << "asks for gmail-auth, no parse error";
    // A token file still there is taken (and moved in place of the unusable item).
    const std::string file_token = json::dump(token(std::time(nullptr) + 3600));
    write_text(token_file(), file_token);
    // The unusable item must not hide a good file: load_token goes on to the file instead of
    // stopping at the keychain's answer.
    EXPECT_EQ(load_token(cfg()), file_token);
    // Clears both places so that the next round starts without a token.
    delete_token(cfg());
  }
}

TEST_F(GmailTest, OutsideMacosNoSecurityProgramRunsAndTheTokenStaysInItsFile) {
  // With the variable unset, it is the platform and not the setting that keeps the keychain out of
  // use.
  veltora::testing::unset_env("VELTORA_KEYCHAIN");
  // One on the search path, one in the working folder reached through an empty and a
  // relative entry of PATH.
  test::FakeSecurity on_path(tmp_.path() / "on-path", test::FakeSecurity::Use::path_only);
  test::FakeSecurity in_cwd(tmp_.path() / "cwd", test::FakeSecurity::Use::path_only);
  // An empty entry of PATH means the working folder, as "." does. A lookup through any of these
  // entries would find one of the two fakes.
  set_env("PATH", ":.:bin:" + on_path.program().parent_path().string() + ":/usr/bin:/bin");
  const fs::path cwd = fs::current_path();
  fs::current_path(in_cwd.program().parent_path());

  EXPECT_FALSE(keychain::available());
  const std::string text = json::dump(token(std::time(nullptr) + 3600));
  save_token(cfg(), text);
  EXPECT_EQ(load_token(cfg()), text);
  // The address was set with a final slash, and the base still has a single one before "gmail".
  EXPECT_EQ(get_service(cfg()).api_base(), stub_->url() + "/gmail/v1");
  delete_token(cfg());
  EXPECT_FALSE(fs::exists(token_file()));
  save_token(cfg(), text);
  // Restored before the ASSERT lines, which leave the test at once when they fail and would keep
  // the process in a temporary folder.
  fs::current_path(cwd);

  struct stat st {};
  ASSERT_EQ(::stat(token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(token_file()), text);
  // Neither fake was started, although saving, loading and deleting all ran.
  EXPECT_EQ(on_path.runs(), 0u);
  EXPECT_EQ(in_cwd.runs(), 0u);
}

TEST_F(GmailTest, WithoutInteractionAMissingOrUnusableTokenAsksForGmailAuth) {
  EXPECT_EQ(operation_error([&] { get_service(cfg()); }), NEVER);
  // Expired without a refresh token, or without any access token and expiry.
  store(token(std::time(nullptr) - 3600, false));
  EXPECT_EQ(operation_error([&] { get_service(cfg()); }), NEVER);
  // A refresh token alone is not enough: without an access token and an expiry the stored text
  // does not count as a token.
  store(Json{{"refresh_token", REFRESH}});
  EXPECT_EQ(operation_error([&] { get_service(cfg()); }), NEVER);
  EXPECT_TRUE(is_disconnected(NEVER));
  // All of these are decided from what is stored, without a request.
  EXPECT_EQ(stub_->count(), 0u);
}

TEST_F(GmailTest, AnExpiredTokenIsRefreshedWithoutBrowserAndSavedAgain) {
  // Installed only to show that it is not used: refreshing needs no page.
  test::FakeBrowser browser(tmp_.path() / "browser");
  store(token(std::time(nullptr) - 10));
  stub_->on("GET", "/gmail/v1/users/me/messages", StubResponse::json({{"resultSizeEstimate", 0}}));
  Service service = get_service(cfg());
  EXPECT_TRUE(browser.opened().empty());
  auto refreshes = stub_->requests("POST", "/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].form_field("grant_type"), "refresh_token");
  EXPECT_EQ(refreshes[0].form_field("client_id"), "client-1.apps.googleusercontent.com");
  Json saved = stored_token();
  EXPECT_EQ(saved["token"], NEW_ACCESS);
  // The refresh answer had no refresh token, so the earlier one must still be there, or the next
  // expiry would need the browser again.
  EXPECT_EQ(saved["refresh_token"], REFRESH);
  // The answer gives 3599 seconds, so the new expiry lies well past now + 3000. Comparing the
  // texts works because ISO times of one format sort by date.
  EXPECT_GT(saved["expiry"].get<std::string>(), veltora::testing::iso_utc(std::time(nullptr) + 3000));
  // The new access token is what the API gets.
  service.list("q", 10, std::nullopt);
  EXPECT_EQ(stub_->requests("GET", "/gmail/v1/users/me/messages").at(0).header("Authorization"),
            std::string("Bearer ") + NEW_ACCESS);
}

TEST_F(GmailTest, AValidTokenIsUsedAsItIsAndNotSavedAgain) {
  const Json valid = token(std::time(nullptr) + 3600);
  write_text(token_file(), json::dump(valid));
  struct stat before{}, after{};
  ::stat(token_file().c_str(), &before);
  get_service(cfg());
  ::stat(token_file().c_str(), &after);
  // The same inode means that the file was not replaced by a new one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(stub_->count(), 0u);
  // The same token written in another form is rewritten in the engine's form.
  write_text(token_file(), json::dump_pretty(valid));
  get_service(cfg());
  // The content is equal as JSON but not as text, and the stored text is what decides whether to
  // write.
  EXPECT_EQ(read_text(token_file()), json::dump(valid));
}

TEST_F(GmailTest, ARefusedRefreshDisconnectsWithoutInteractionAndOpensTheConsentWithIt) {
  refuse_refresh_ = true;
  store(token(std::time(nullptr) - 10));
  // The endpoint answers 400 with invalid_grant: Google no longer accepts the refresh token, and
  // only a new consent can help.
  EXPECT_EQ(operation_error([&] { get_service(cfg()); }), EXPIRED);
  EXPECT_TRUE(is_disconnected(EXPIRED));

  test::FakeBrowser browser(tmp_.path() / "browser");
  browser.visit_next();
  // With interaction allowed, the same refusal leads to the consent page instead of an error. The
  // last argument is the longest wait for the browser, in seconds.
  get_service(cfg(), true, 30.0);
  auto visit = browser.result();
  ASSERT_TRUE(visit);
  EXPECT_EQ(stored_token()["token"], ACCESS);
}

TEST_F(GmailTest, ARefreshThatCannotReachGoogleIsNotADisconnection) {
  store(token(std::time(nullptr) - 10));
  // A 503 says nothing about the token itself, in contrast to the refusal in the test before. The
  // HTTP error passes through unchanged, and the stored token is kept for a later try.
  stub_->set("POST", "/token", StubResponse::text("indisponible", 503));
  try {
    get_service(cfg());
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status, 503);
  }
  EXPECT_EQ(stored_token()["token"], ACCESS);
}

TEST_F(GmailTest, TheConsentFlowEndToEnd) {
  test::FakeBrowser browser(tmp_.path() / "browser");
  // Before following the real redirect the browser asks for two other addresses, one of which is
  // the return path without state or code. Neither may end the wait.
  browser.visit_next(std::chrono::seconds(10), {"/favicon.ico", "/?nothing=1"});
  ::testing::internal::CaptureStderr();
  get_service(cfg(), true, 30.0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto visit = browser.result();
  ASSERT_TRUE(visit);

  // The browser is given the listener's own page, which sends it on to the consent address:
  // the client's auth_uri with PKCE and the read-only scope.
  auto start = http::parse_url(visit->url);
  ASSERT_TRUE(start) << visit->url;
  EXPECT_EQ(visit->url, fmt::format("http://127.0.0.1:{}/autorisation", start->port));
  auto parts = http::parse_url(visit->consent_url);
  ASSERT_TRUE(parts);
  http::Fields q = http::parse_query(parts->query);
  // Returns the first value of that name. The marker for a missing one also fails the length
  // checks below, as it has 8 characters.
  auto param = [&](const std::string& k) {
    for (auto& [n, v] : q)
      if (n == k) return v;
    return std::string("<absent>");
  };
  EXPECT_EQ(parts->path, "/o/oauth2/auth");
  EXPECT_EQ(param("scope"), SCOPE);
  EXPECT_EQ(param("code_challenge_method"), "S256");
  EXPECT_EQ(param("response_type"), "code");
  EXPECT_EQ(param("access_type"), "offline");
  EXPECT_EQ(param("state").size(), 22u);
  // A SHA-256 has 32 bytes, which make 43 characters of base64 without padding.
  EXPECT_EQ(param("code_challenge").size(), 43u);
  // The return address is on the port that served the start page, so one listener handles both.
  EXPECT_EQ(param("redirect_uri"), fmt::format("http://127.0.0.1:{}/", start->port));
  EXPECT_NE(err.find(visit->url), std::string::npos) << "the address is also on standard error";
  // Standard error shows the listener's own page and not the consent address, which would carry
  // the state.
  EXPECT_EQ(err.find(param("state")), std::string::npos);

  // Stray requests got 404 and the wait went on; the tab shows the success page.
  EXPECT_EQ(visit->stray_statuses, (std::vector<int>{404, 404}));
  EXPECT_EQ(visit->status, 200);
  EXPECT_NE(visit->body.find("Gmail est reconnecté. Tu peux fermer cet onglet et revenir sur Veltora."), std::string::npos);

  Json saved = stored_token();
  // What a later run needs to refresh the token without the client file: the endpoint, the
  // client's identity and both tokens, besides the scopes and the expiry.
  for (const char* key : {"token", "refresh_token", "token_uri", "client_id", "client_secret", "scopes", "expiry"})
    EXPECT_TRUE(saved.contains(key)) << key;
  EXPECT_EQ(saved["token"], ACCESS);
  EXPECT_EQ(saved["refresh_token"], REFRESH);
  EXPECT_EQ(saved["scopes"], Json::array({std::string(SCOPE)}));
  for (const char* secret : {CLIENT_SECRET, ACCESS, REFRESH, CODE}) EXPECT_EQ(err.find(secret), std::string::npos);
}

TEST_F(GmailTest, AFailedConsentStoresNothingAndSaysWhy) {
  // page is the text shown in the browser tab, message the error that the caller gets. The two can
  // differ.
  struct Case {
    std::string name;
    std::function<std::string(const StubRequest&, const std::string&)> consent;
    std::string message;
    std::string page;
    double timeout = 30;
  };
  const std::string page_refused = "Connexion à Gmail refusée. Tu peux fermer cet onglet et réessayer.";
  const std::vector<Case> cases = {
      // Shown the refusal, the listener waits on for the real redirect, to its time-out.
      {"wrong state",
       [](const StubRequest& r, const std::string&) {
         // A state that was not issued by this listener. Waiting on means reaching the time-out,
         // so this case has 1 second instead of 30.
         return r.param("redirect_uri").value_or("") + "?state=forged&code=" + std::string(CODE);
       },
       "Autorisation Gmail non reçue à temps, réessaie", page_refused, 1.0},
      {"refused consent",
       [](const StubRequest& r, const std::string& s) {
         // The state is right, so the refusal is believed: it ends the wait at once and its code
         // goes into the message.
         return r.param("redirect_uri").value_or("") + "?state=" + s + "&error=access_denied";
       },
       "Connexion Gmail refusée : access_denied", page_refused},
      {"refused exchange",
       [](const StubRequest& r, const std::string& s) {
         // The redirect itself is valid and the tab shows the success page. The code is refused
         // only afterwards, by the token endpoint, whose error_description ends up in the message.
         return r.param("redirect_uri").value_or("") + "?state=" + s + "&code=wrong-code";
       },
       "Connexion Gmail impossible : Bad code or verifier", "Gmail est reconnecté"},
  };
  for (const auto& c : cases) {
    consent_ = c.consent;
    // A browser with its own folder for each case, so that one visit is not taken for another's.
    test::FakeBrowser browser(tmp_.path() / ("browser-" + c.name));
    browser.visit_next();
    EXPECT_EQ(operation_error([&] { get_service(cfg(), true, c.timeout); }), c.message) << c.name;
    auto visit = browser.result();
    ASSERT_TRUE(visit) << c.name;
    EXPECT_NE(visit->body.find(c.page), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(token_file())) << c.name;
  }
}

TEST_F(GmailTest, NoAnswerInTimeAndNoClientFile) {
  test::FakeBrowser browser(tmp_.path() / "browser");
  // The browser was not told to visit, so it only records the address and no redirect comes back.
  EXPECT_EQ(operation_error([&] { get_service(cfg(), true, 0.2); }), "Autorisation Gmail non reçue à temps, réessaie");
  EXPECT_EQ(browser.wait_opened(1), 1u);
  EXPECT_FALSE(fs::exists(token_file()));

  fs::remove(home_ / "secrets" / "gmail_credentials.json");
  EXPECT_EQ(operation_error([&] { get_service(cfg(), true, 0.2); }),
            "Connexion Gmail indisponible dans cette version de l'app");
  // Still the one page of the first call: the client file is looked for before a browser is
  // started.
  EXPECT_EQ(browser.opened().size(), 1u) << "no browser without a client file";
}

// A Gmail API that lists `total` messages, honouring maxResults, and serves each one.
void serve_mailbox(HttpStub& stub, int total, std::vector<int>& asked, std::mutex& m) {
  // asked and m are held by reference, so both must live as long as requests can come in.
  stub.on("GET", "/gmail/v1/users/me/messages", [&asked, &m, total](const StubRequest& r) {
    int max = std::stoi(r.param("maxResults").value_or("0"));
    // The page token is simply the index of the next message, written as text.
    int start = r.param("pageToken") ? std::stoi(*r.param("pageToken")) : 0;
    {
      std::lock_guard lock(m);
      asked.push_back(max);
    }
    Json page = Json::object();
    Json refs = Json::array();
    // Ids are hexadecimal, counted from 0x1000: message 0 is "1000" and message 10 is "100a".
    for (int i = start; i < std::min(total, start + max); ++i) refs.push_back({{"id", fmt::format("{:x}", 0x1000 + i)}});
    // A page without messages has no "messages" key at all, and the reader must cope with that.
    if (!refs.empty()) page["messages"] = refs;
    if (start + max < total) page["nextPageToken"] = std::to_string(start + max);
    return StubResponse::json(page);
  });
  stub.on("GET", "/gmail/v1/users/me/messages/*", [](const StubRequest& r) {
    // The id is the last piece of the path. The format is sent back so that a test can see what
    // was asked for.
    return StubResponse::json({{"id", r.path.substr(r.path.rfind('/') + 1)}, {"format", r.param("format").value_or("")}});
  });
}

TEST_F(GmailTest, ListingReadsPagesOfAtMostWhatIsLeft) {
  std::vector<int> asked;
  serve_mailbox(*stub_, 1000, asked, mutex_);
  Service service("tok", api_base());
  auto stream = list_messages(service, "from:x", 250);
  int read = 0;
  while (auto m = stream.next()) {
    EXPECT_EQ((*m)["format"], "full");
    ++read;
  }
  EXPECT_EQ(read, 250);
  // Pages hold 100 at most: after two of them 250 - 200 = 50 are left, and the third request asks
  // for just those, although the mailbox has more.
  EXPECT_EQ(asked, (std::vector<int>{100, 100, 50}));
  EXPECT_EQ(test::gmail_message_reads(*stub_), 250u);
  EXPECT_EQ(stub_->requests("GET", "/gmail/v1/users/me/messages").at(0).param("q"), "from:x");
}

TEST_F(GmailTest, ListingIsLazyAndGoesOnPastAnEmptyPageOnlyWithAToken) {
  // Two answers for one path are served in turn: first a page without messages but with a token,
  // then a page with two messages and no token.
  stub_->on("GET", "/gmail/v1/users/me/messages", StubResponse::json({{"nextPageToken", "p2"}}));
  stub_->on("GET", "/gmail/v1/users/me/messages", StubResponse::json({{"messages", {{{"id", "a"}}, {{"id", "b"}}}}}));
  stub_->on("GET", "/gmail/v1/users/me/messages/*", StubResponse::json({{"id", "x"}}));
  Service service("tok", api_base());
  auto stream = list_messages(service, "q");
  EXPECT_EQ(stub_->count(), 0u) << "nothing is read before it is asked for";
  ASSERT_TRUE(stream.next());
  // Both ids are known by now, but the second message is not fetched before the next call.
  EXPECT_EQ(test::gmail_message_reads(*stub_), 1u);
  EXPECT_EQ(stub_->requests("GET", "/gmail/v1/users/me/messages").at(1).param("pageToken"), "p2");
  ASSERT_TRUE(stream.next());
  EXPECT_FALSE(stream.next());
  // The last page had no token, so the end is known without a third list request.
  EXPECT_EQ(stub_->count("GET", "/gmail/v1/users/me/messages"), 2u);
}

// Without text the body stays an empty object, as for a container, and without parts the key is
// left out.
Json part(const std::string& type, const std::optional<std::string>& text, Json parts = nullptr) {
  Json p{{"mimeType", type}, {"body", Json::object()}};
  if (text) p["body"]["data"] = codec::base64url_encode(*text);
  if (!parts.is_null()) p["parts"] = parts;
  return p;
}

TEST(GmailBody, FirstHtmlElseFirstPlainDepthFirst) {
  struct Case {
    const char* name;
    Json payload;
    std::optional<std::string> expected;
  };
  // HTML found anywhere wins over plain text, even when the plain part comes first. Parts are
  // searched depth first, so a nested HTML part beats a later one higher up. A part without data
  // is skipped, and a type with parameters or in capitals does not match.
  const std::vector<Case> cases = {
      {"plain only", part("text/plain", "bonjour é"), "bonjour é"},
      {"alternative", part("multipart/alternative", std::nullopt, {part("text/plain", "p"), part("text/html", "<b>h</b>")}),
       "<b>h</b>"},
      {"first html depth first",
       part("multipart/mixed", std::nullopt,
            {part("multipart/alternative", std::nullopt, Json::array({part("text/html", "deep")})),
             part("text/html", "shallow later")}),
       "deep"},
      {"part without data skipped", part("multipart/alternative", std::nullopt, {part("text/html", std::nullopt), part("text/html", "2")}),
       "2"},
      {"type must be exact", part("multipart/mixed", std::nullopt, {part("text/html; charset=utf-8", "x"), part("TEXT/HTML", "y")}),
       std::nullopt},
      {"attachment only", part("application/pdf", "%PDF"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(message_html(Json{{"payload", c.payload}}), c.expected) << c.name;
  // Padding may be missing; invalid UTF-8 is replaced, never thrown.
  Json raw{{"payload", {{"mimeType", "text/plain"}, {"body", {{"data", "aMOp"}}}}}};
  EXPECT_EQ(message_html(raw), "hé");
  Json bad{{"payload", {{"mimeType", "text/plain"}, {"body", {{"data", codec::base64url_encode("a\xff")}}}}}};
  // The byte 0xFF cannot occur in UTF-8 and turns into U+FFFD, whose three bytes are written out
  // here.
  EXPECT_EQ(message_html(bad), "a\xEF\xBF\xBD");
  EXPECT_EQ(message_html(Json::object()), std::nullopt);
}

// A part as Gmail gives it: its own headers, its bytes (transfer encoding already undone)
// in URL-safe base64.
Json part_in(const std::string& type, const std::string& content_type, const std::string& bytes) {
  // The transfer encoding header is still present although the bytes are already decoded, so the
  // reader must not undo it a second time.
  return Json{{"partId", "0"},
              {"mimeType", type},
              {"filename", ""},
              {"headers",
               {{{"name", "Content-Type"}, {"value", content_type}},
                {{"name", "Content-Transfer-Encoding"}, {"value", "quoted-printable"}}}},
              {"body", {{"size", bytes.size()}, {"data", codec::base64url_encode(bytes)}}}};
}

TEST(GmailBody, EachPartInItsDeclaredCharset) {
  struct Case {
    const char* name;
    std::string content_type;
    std::string bytes;
    std::string text;
  };
  // ISO-8859-1 is read as Windows-1252, which turns 0x92 into a curly apostrophe and 0x80 into the
  // euro sign. A byte without a meaning, such as 0x81, gives U+FFFD, as does the lone first byte
  // of a Shift_JIS pair. An unknown charset, or a name with characters that iconv could interpret,
  // falls back to UTF-8. The literal "a\x81" is split from "b" because the escape would otherwise
  // take the b as another hexadecimal digit.
  const std::vector<Case> cases = {
      {"iso-8859-1", "text/html; charset=iso-8859-1", "<p>Data Analyst S\xe9nior \xe0 Li\xe8ge</p>",
       "<p>Data Analyst Sénior à Liège</p>"},
      {"quoted, upper case", "text/html; charset=\"ISO-8859-1\"", "Pr\xe9vention", "Prévention"},
      // Latin-1 as mail readers take it: Windows-1252's quotes and euro sign.
      {"latin-1 with typographic quotes", "text/html; charset=iso-8859-1", "l\x92offre \x96 45\xa0k\x80",
       "l’offre – 45\u00a0k€"},
      {"windows-1252", "text/html;\r\n\tcharset=windows-1252; format=flowed", "\x93S\xe9nior\x94 \x85 3\x80",
       "“Sénior” … 3€"},
      {"byte windows-1252 leaves undefined", "text/html; charset=windows-1252", "a\x81" "b", "a\uFFFDb"},
      {"utf-8 declared", "text/html; charset=UTF-8", "Sénior \xff", "Sénior \uFFFD"},
      {"no charset", "text/html", "Sénior", "Sénior"},
      {"unknown charset", "text/html; charset=x-inconnu", "Sénior", "Sénior"},
      {"no name iconv may take as a path", "text/html; charset=\"../../tmp/x\"", "S\xc3\xa9nior", "Sénior"},
      {"no iconv suffix either", "text/html; charset=ISO-8859-1//TRANSLIT", "S\xc3\xa9nior", "Sénior"},
      {"a sequence cut at the end", "text/html; charset=shift_jis", "ab\x82", "ab\uFFFD"},
  };
  for (const auto& c : cases) {
    Json message{{"id", "m1"}, {"payload", part_in("text/html", c.content_type, c.bytes)}};
    EXPECT_EQ(message_html(message), c.text) << c.name;
  }
  // Each part by its own header: a plain part in Latin-1 beside an HTML one in UTF-8.
  Json alternative{{"mimeType", "multipart/alternative"},
                   {"headers", {{{"name", "Content-Type"}, {"value", "multipart/alternative; boundary=\"b1\""}}}},
                   {"body", {{"size", 0}}},
                   {"parts", {part_in("text/plain", "text/plain; charset=iso-8859-1", "Caf\xe9")}}};
  // The container's own Content-Type has no charset, so the accent comes out right only if the
  // part's header is the one consulted.
  EXPECT_EQ(message_html(Json{{"payload", alternative}}), "Café");
  // With an HTML part added the result changes to that part, read as UTF-8, while the Latin-1 part
  // stays in the message.
  alternative["parts"].push_back(part_in("text/html", "text/html; charset=utf-8", "<b>Café</b>"));
  EXPECT_EQ(message_html(Json{{"payload", alternative}}), "<b>Café</b>");
}

TEST(GmailBody, HeadersByNameWithoutCase) {
  Json m{{"payload", {{"headers", {{{"name", "From"}, {"value", "A <a@x.fr>"}}, {{"name", "from"}, {"value", "second"}}}}}}};
  // Names match without regard to case, and the first of two equal headers wins.
  EXPECT_EQ(header(m, "from"), "A <a@x.fr>");
  // A missing header and a message without a payload both give an empty string, so callers need no
  // test for absence.
  EXPECT_EQ(header(m, "Subject"), "");
  EXPECT_EQ(header(Json::object(), "From"), "");
}

}  // namespace
}  // namespace veltora::sources::gmail

// The mailbox commands: gmail-auth, outlook-auth and gmail-dump, against loopback stubs of
// Google's and Microsoft's services and a fake browser.
#include "veltora/cli.hpp"

#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/mail_stubs.hpp"
#include "veltora/codec.hpp"
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

namespace veltora::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using json::Json;
using test::HttpStub;
using test::StubResponse;
using veltora::testing::CliRun;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::STARTER_TEXT;
using veltora::testing::write_text;

// The values are recognisable and all different, so a leak found in the output can be traced to
// the secret that leaked.
constexpr const char* CLIENT_SECRET = "gocspx-CLIENT-SECRET";
constexpr const char* G_ACCESS = "ya29.ACCESS-SECRET";
constexpr const char* G_REFRESH = "1//REFRESH-SECRET";
constexpr const char* G_CODE = "4/CODE-SECRET";
constexpr const char* MS_ACCESS = "EwB-ACCESS-SECRET";
constexpr const char* MS_REFRESH = "M.R3-REFRESH-SECRET";
constexpr const char* MS_CODE = "M.C5-CODE-SECRET";
// TearDown looks for these in the output of every cli() call; a new secret constant is guarded
// once it is added here.
const std::vector<std::string> SECRETS = {CLIENT_SECRET, G_ACCESS, G_REFRESH, G_CODE, MS_ACCESS, MS_REFRESH, MS_CODE};

// Compared whole with standard output, newline included: a second line printed on success fails
// the tests.
const std::string GMAIL_OK = "Gmail autorisé (lecture seule).\n";
const std::string OUTLOOK_OK =
    "Outlook autorisé (lecture seule) : les alertes et les réponses seront lues dans Outlook.\n";

// Google (consent page, token endpoint, Gmail API) and Microsoft (authorize, token, Graph)
// on one stub each.
class MailCommandTest : public veltora::testing::HomeTest {
 protected:
  // The stubs start before use_dotenv because their URLs go into the settings. With the keychain
  // off the tokens are files under secrets/, where the tests plant and read them.
  void SetUp() override {
    HomeTest::SetUp();
    set_env("VELTORA_KEYCHAIN", "off");
    google_ = std::make_unique<HttpStub>();
    microsoft_ = std::make_unique<HttpStub>();
    use_dotenv({{"VELTORA_GMAIL_API_URL", google_->url()},
                {"VELTORA_MS_LOGIN_URL", microsoft_->url()},
                {"VELTORA_GRAPH_URL", microsoft_->url()},
                {"VELTORA_OUTLOOK_CLIENT_ID", "app-id-1"}});
    test::write_gmail_credentials(home_, *google_, CLIENT_SECRET);
    write_text(home_ / "config.toml", STARTER_TEXT);
    consent_.serve_google(*google_, {G_CODE, G_ACCESS, G_REFRESH});
    consent_.serve_microsoft(*microsoft_, {MS_CODE, MS_ACCESS, MS_REFRESH});
  }

  // Applies to every test of the fixture: whatever a test checks itself, none of its runs may have
  // shown a secret on either stream. The checks are EXPECT rather than ASSERT, so one leak does
  // not hide the others and HomeTest::TearDown still runs.
  void TearDown() override {
    google_.reset();
    microsoft_.reset();
    for (const auto& run : runs_)
      for (const auto& secret : SECRETS) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      }
    HomeTest::TearDown();
  }

  // Runs the command line, standard error of the whole process included.
  CliRun cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    ::testing::internal::CaptureStderr();
    // Stays -1 when main throws, which tells such a run from one that returned an exit code.
    int code = -1;
    try {
      // The tests sit in veltora::cli, so this is the command line's main, not the entry point of
      // the test program.
      code = main(args, out, err);
    } catch (...) {
      // Reading the captured text also ends the capture; left open, it would make the next
      // CaptureStderr abort. The run is stored before the rethrow, so TearDown checks it for
      // secrets and the test can still look at runs_.back().
      runs_.push_back({code, out.str(), err.str() + ::testing::internal::GetCapturedStderr()});
      throw;
    }
    runs_.push_back({code, out.str(), err.str() + ::testing::internal::GetCapturedStderr()});
    // Returned as a copy: a later cli() call may move the elements of runs_.
    return runs_.back();
  }

  fs::path gmail_token() const { return home_ / "secrets" / "gmail_token.json"; }
  fs::path outlook_token() const { return home_ / "secrets" / "outlook_token.json"; }
  std::string config_text() const { return read_text(home_ / "config.toml"); }
  // expiry is an absolute time in seconds; the tests pass now + 3600, a token still good for an
  // hour.
  void store_gmail_token(std::time_t expiry) {
    write_text(gmail_token(), json::dump(test::gmail_token(*google_, G_ACCESS, G_REFRESH, CLIENT_SECRET, expiry)));
  }

  // Gmail's API: these mails (id, sender, HTML; an empty HTML: a mail without body).
  void mails(const std::vector<std::tuple<std::string, std::string, std::string>>& list) {
    // The list answer carries ids alone, so two kinds of route are needed: one for the list and
    // one for each message.
    Json refs = Json::array();
    for (const auto& [id, from, html] : list) refs.push_back({{"id", id}});
    google_->on("GET", "/gmail/v1/users/me/messages", StubResponse::json({{"messages", refs}}));
    for (const auto& [id, from, html] : list) {
      // An empty HTML becomes an image payload with no text part to save: gmail-dump must pass
      // over it.
      Json payload{{"mimeType", html.empty() ? "image/png" : "text/html"},
                   {"headers", {{{"name", "From"}, {"value", from}}}},
                   {"body", {{"data", codec::base64url_encode(html)}}}};
      google_->on("GET", "/gmail/v1/users/me/messages/" + id,
                  StubResponse::json({{"id", id}, {"internalDate", "1700000000000"}, {"payload", payload}}));
    }
  }
  std::size_t message_reads() const { return test::gmail_message_reads(*google_); }

  // Declared before the stubs it sets up, so it is destroyed after them.
  test::MailConsent consent_;
  std::unique_ptr<HttpStub> google_, microsoft_;
  std::vector<CliRun> runs_;
};

// The token is judged by its stored expiry: no request reaches Google, no browser opens and
// config.toml keeps its text.
TEST_F(MailCommandTest, GmailAuthWithAValidTokenPrintsAtOnceWithoutBrowser) {
  store_gmail_token(std::time(nullptr) + 3600);
  test::FakeBrowser browser(tmp_.path() / "browser");
  const CliRun r = cli({"gmail-auth"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, GMAIL_OK);
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(google_->count(), 0u);
  EXPECT_EQ(config_text(), STARTER_TEXT);
}

TEST_F(MailCommandTest, GmailAuthRunsTheConsentAndLeavesTheConfiguredProvider) {
  // The configuration already names Outlook, so a gmail-auth that switched the provider would
  // change this text.
  const std::string outlook_config = "[gmail]\nenabled = true\nprovider = \"outlook\"\n";
  write_text(home_ / "config.toml", outlook_config);
  test::FakeBrowser browser(tmp_.path() / "browser");
  // Arms the browser ahead of the command: cli() comes back once the command is over, too late to
  // start the visit.
  browser.visit_next();
  const CliRun r = cli({"gmail-auth"});
  const auto visit = browser.result();
  // Fatal, since the next line dereferences the visit.
  ASSERT_TRUE(visit);
  EXPECT_EQ(visit->status, 200);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, GMAIL_OK);
  // The stub hands out this refresh token, so finding it in the file shows that the consent was
  // carried through and its result saved.
  EXPECT_EQ(json::parse(read_text(gmail_token()))["refresh_token"], G_REFRESH);
  EXPECT_EQ(config_text(), outlook_config);
  EXPECT_FALSE(fs::exists(outlook_token()));
}

TEST_F(MailCommandTest, OutlookAuthSwitchesAStarterConfigurationToOutlook) {
  store_gmail_token(std::time(nullptr) + 3600);
  const std::string gmail_before = read_text(gmail_token());
  test::FakeBrowser browser(tmp_.path() / "browser");
  browser.visit_next();
  const CliRun r = cli({"outlook-auth"});
  ASSERT_TRUE(browser.result());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, OUTLOOK_OK);
  EXPECT_EQ(json::parse(read_text(outlook_token()))["refresh_token"], MS_REFRESH);
  EXPECT_EQ(read_text(gmail_token()), gmail_before);  // the earlier Gmail token stays

  // The expected file is the starter text with two passages swapped, so a change anywhere else in
  // config.toml, even a blank line, fails the comparison.
  std::string expected(STARTER_TEXT);
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    // A fatal assertion leaves the lambda alone: the test goes on, already marked as failed.
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("[replies]\nenabled = false\n", "[replies]\nenabled = true\n");
  // The [gmail] section holds the choice of provider, so Outlook is switched on there too.
  replace("[gmail]\nenabled = false\n", "[gmail]\nenabled = true\nprovider = \"outlook\"\n\n");
  EXPECT_EQ(config_text(), expected);
  // Loaded again through the real reader: the right text must also give the right values.
  const config::Config c = config::load_config();
  EXPECT_TRUE(config::truthy(c.gmail["enabled"]));
  EXPECT_TRUE(config::truthy(c.replies["enabled"]));
}

TEST_F(MailCommandTest, FailuresPrintNothingOnStandardOutput) {
  // Without client file or application id: the user messages, exit 2, nothing changed.
  fs::remove(home_ / "secrets" / "gmail_credentials.json");
  use_dotenv({{"VELTORA_MS_LOGIN_URL", microsoft_->url()}});
  // The root outlives the test, so it is saved here and put back before the temporary directory
  // goes away.
  const fs::path saved_root = config::root();
  veltora::testing::TempDir root;  // no client file shipped beside the engine either
  config::set_root(root.path());
  test::FakeBrowser browser(tmp_.path() / "browser");
  const CliRun gmail = cli({"gmail-auth"});
  const CliRun outlook = cli({"outlook-auth"});
  config::set_root(saved_root);
  EXPECT_EQ(gmail.code, 2);
  EXPECT_THAT(gmail.err, HasSubstr("Erreur : Connexion Gmail indisponible dans cette version de l'app\n"));
  EXPECT_EQ(outlook.code, 2);
  EXPECT_THAT(outlook.err, HasSubstr("Erreur : Connexion Outlook indisponible dans cette version de l'app\n"));
  for (const CliRun* r : {&gmail, &outlook}) EXPECT_EQ(r->out, "");
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(config_text(), STARTER_TEXT);

  // A config.toml whose rewrite would not read back: not a user message; the token is
  // stored already and the file stays as it was.
  config::set_root(saved_root);
  use_dotenv({{"VELTORA_MS_LOGIN_URL", microsoft_->url()}, {"VELTORA_OUTLOOK_CLIENT_ID", "app-id-1"}});
  const std::string odd = "[gmail] # boîte\nenabled = false\n";
  write_text(home_ / "config.toml", odd);
  browser.visit_next();
  // InputError leaves main instead of becoming an exit code, so cli() has no run to return: the
  // test reads it from runs_ below.
  EXPECT_THROW(cli({"outlook-auth"}), InputError);
  ASSERT_TRUE(browser.result());
  EXPECT_EQ(runs_.back().out, "");
  EXPECT_TRUE(fs::exists(outlook_token()));
  EXPECT_EQ(config_text(), odd);
}

TEST_F(MailCommandTest, GmailDumpWritesAtMostTheLimitInsideDataSamples) {
  store_gmail_token(std::time(nullptr) + 3600);
  // m2 has no body and does not count towards the limit: --limit 3 saves the first mail, m3 and
  // m4, and leaves m5 out.
  mails({{"18c0a1b2c3d4e5f6", "\"Indeed\" <../../x@indeed.com>", "<p>un</p>"},
         {"m2", "alert@indeed.com", ""},
         {"m3", "Meteojob <no-reply@meteojob.com>", "<p>deux</p>"},
         {"m4", "mailer@jobleads.com", "<p>trois</p>"},
         {"m5", "mailer@jobleads.com", "<p>quatre</p>"}});
  const fs::path samples = home_ / "data" / "samples";
  const CliRun r = cli({"gmail-dump", "--limit", "3"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<fs::path> expected = {samples / "_._.._x_at_indeed.com_666665961c49.html",
                                          samples / "no-reply_at_meteojob.com_862a51f8b629.html",
                                          samples / "mailer_at_jobleads.com_0e5bc0a684c7.html"};
  EXPECT_EQ(r.out, expected[0].string() + "\n" + expected[1].string() + "\n" + expected[2].string() + "\n");
  EXPECT_EQ(read_text(expected[0]), "<p>un</p>");
  EXPECT_EQ(read_text(expected[2]), "<p>trois</p>");
  std::vector<fs::path> files;
  // Walks all of home_ rather than samples/: from data/samples the sender's ../../ leads to home_
  // itself, where an escaped file would be found.
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (e.is_regular_file() && e.path().extension() == ".html") files.push_back(e.path());
  }
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(files.begin(), files.end());
  std::vector<fs::path> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(files, sorted);  // nothing written elsewhere, the hostile sender included
  // Five mails are listed: saving three must not cost more reads than that.
  EXPECT_LE(message_reads(), 5u);

  // The default limit is 10; a limit of 0 writes and prints nothing.
  fs::remove_all(samples);
  const CliRun all = cli({"gmail-dump"});
  EXPECT_EQ(all.code, 0);
  // Five mails less the one without body make four printed paths, below the default limit.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 4);
  fs::remove_all(samples);
  const CliRun none = cli({"gmail-dump", "--limit", "0"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(samples));
}

TEST_F(MailCommandTest, GmailDumpOfAMailboxNeverAuthorisedExitsTwo) {
  struct Case {
    std::string config;
    std::string message;
  };
  // Without a provider key the first case falls back to Gmail, whose message names a command to
  // run; Outlook's sends the user to the app.
  const std::vector<Case> cases = {
      {"[gmail]\nenabled = true\n", "Gmail déconnecté (jamais autorisé) : lance `veltora-server gmail-auth`"},
      {"[gmail]\nprovider = \"outlook\"\n", "Outlook déconnecté (jamais autorisé) : connecte Outlook dans l'app"},
  };
  for (const auto& c : cases) {
    write_text(home_ / "config.toml", c.config);
    // Nothing to save: the mailbox is not even opened.
    fs::remove_all(home_ / "data" / "samples");
    const CliRun none = cli({"gmail-dump", "--limit", "0"});
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
    EXPECT_FALSE(fs::exists(home_ / "data" / "samples"));
    // The same state with a limit above 0 does need the mailbox, and the missing token ends the
    // run.
    const CliRun r = cli({"gmail-dump", "--limit", "3"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("Erreur : " + c.message + "\n"));
    EXPECT_EQ(r.out, "");
  }
  // The missing token is noticed locally: neither case sends a request to the Google stub.
  EXPECT_EQ(google_->count(), 0u);
}

}  // namespace
}  // namespace veltora::cli

// The mailbox connection, switch and disconnection routes, against loopback stubs of
// Google's and Microsoft's services and a fake browser, and the reply events' list and
// decisions through their routes.
#include "support/capture.hpp"
#include "support/fake_programs.hpp"
#include "support/http_stub.hpp"
#include "support/local_server.hpp"
#include "support/mail_stubs.hpp"

#include "veltora/http.hpp"
#include "veltora/web/routes.hpp"
#include "veltora/web/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <mutex>

namespace veltora::web {
namespace {

namespace fs = std::filesystem;
using test::HttpStub;
using test::RawAnswer;
using test::StubResponse;
using ::testing::HasSubstr;
using ::testing::Not;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::unset_env;
using veltora::testing::write_text;

// Each value is distinct and easy to search for, because TearDown looks for every one of them in
// the captured output and the recorded answers.
constexpr const char* CLIENT_SECRET = "gocspx-ROUTE-SECRET";
constexpr const char* G_ACCESS = "ya29.ROUTE-ACCESS";
constexpr const char* G_REFRESH = "1//ROUTE-REFRESH";
constexpr const char* G_CODE = "4/ROUTE-CODE";
constexpr const char* MS_ACCESS = "EwB-ROUTE-ACCESS";
constexpr const char* MS_REFRESH = "M.R3-ROUTE-REFRESH";
constexpr const char* MS_CODE = "M.C5-ROUTE-CODE";

std::string error_of(const RawAnswer& a) {
  try {
    return a.json().value("error", "<none>");
  } catch (const std::exception&) {
    return "<not json: " + a.body + ">";
  }
}

class MailRoutes : public test::LocalServerTest {
 protected:
  // Points every provider address at a local stub before any test starts the server, so
  // connecting, revoking and reading mail stay on this machine. The capture starts last and
  // records what the tests themselves make the program write.
  void SetUp() override {
    LocalServerTest::SetUp();
    // The tests store, look for and expect the removal of tokens as files under secrets, so the
    // keychain must stay out of it.
    set_env("VELTORA_KEYCHAIN", "off");
    google_ = std::make_unique<HttpStub>();
    microsoft_ = std::make_unique<HttpStub>();
    use_dotenv({{"VELTORA_GMAIL_API_URL", google_->url()},
                {"VELTORA_GOOGLE_REVOKE_URL", google_->url()},
                {"VELTORA_MS_LOGIN_URL", microsoft_->url()},
                {"VELTORA_GRAPH_URL", microsoft_->url()},
                {"VELTORA_OUTLOOK_CLIENT_ID", "app-id-1"}});
    test::write_gmail_credentials(home_, *google_, CLIENT_SECRET);
    stub_routes();
    capture_ = std::make_unique<veltora::testing::OutputCapture>();
  }

  // The base class is torn down first, while the stubs still exist, and the capture is stopped
  // before it is read. The search for secrets thus runs after every test of this fixture, whatever
  // the test was about.
  void TearDown() override {
    LocalServerTest::TearDown();
    // The time limit outlives a single test, so the short one set by the timeout test must not
    // reach the next.
    set_mail_auth_timeout(MAIL_AUTH_TIMEOUT);
    capture_->stop();
    for (const char* secret : {CLIENT_SECRET, G_ACCESS, G_REFRESH, G_CODE, MS_ACCESS, MS_REFRESH, MS_CODE})
      EXPECT_THAT(capture_->everything(answers_), Not(HasSubstr(secret)));
    capture_.reset();
    google_.reset();
    microsoft_.reset();
    unset_env("VELTORA_KEYCHAIN");
  }

  // Kept apart from SetUp because the table tests reset the stubs for each case and must then
  // register these answers again.
  void stub_routes() {
    consent_.serve_google(*google_, {G_CODE, G_ACCESS, G_REFRESH});
    google_->on("POST", "/revoke", StubResponse::json(Json::object()));
    consent_.serve_microsoft(*microsoft_, {MS_CODE, MS_ACCESS, MS_REFRESH});
  }

  fs::path gmail_token() const { return home_ / "secrets" / "gmail_token.json"; }
  fs::path outlook_token() const { return home_ / "secrets" / "outlook_token.json"; }
  std::string config_text() const { return read_text(home_ / "config.toml"); }
  // The expiry lies an hour ahead, so the stored token counts as still valid and connecting needs
  // neither a refresh nor a new consent.
  void store_gmail_token() {
    write_text(gmail_token(),
               json::dump(test::gmail_token(*google_, G_ACCESS, G_REFRESH, CLIENT_SECRET, std::time(nullptr) + 3600)));
  }
  void store_outlook_token() {
    write_text(outlook_token(), json::dump(Json{{"access_token", MS_ACCESS},
                                                {"refresh_token", MS_REFRESH},
                                                {"expires_at", std::time(nullptr) + 3600}}));
  }

  // Records the raw answer for the search in TearDown. The list has no lock: while a connection
  // runs on another thread, the test must send its own requests with post() and not through here.
  RawAnswer connect(std::string_view body = "") {
    RawAnswer a = post("/api/mail/connect", body);
    answers_.push_back(a.raw);
    return a;
  }

  // Visits an address the engine opened, as the user's browser would.
  static int visit(const std::string& url) {
    // The consent page answers with a redirect back to the waiting engine, so redirects must be
    // followed for the connection to complete.
    http::Options o;
    o.follow_redirects = true;
    o.max_redirects = 5;
    o.timeout = 10;
    return http::Client(o).get(url).status;
  }

  test::MailConsent consent_;
  std::unique_ptr<HttpStub> google_, microsoft_;
  std::unique_ptr<veltora::testing::OutputCapture> capture_;
  std::vector<std::string> answers_;
};

// Each case starts from a configuration and the stored tokens, sends one connect request and
// compares the answer, the file, the tokens and the revocations. A consent page is expected only
// where the requested provider has no token; otherwise the stored one is enough. Leaving Gmail
// revokes its token once at Google, while leaving Outlook only deletes the file.
TEST_F(MailRoutes, ConnectionsSwitchTheMailboxOnlyWhenTheyMust) {
  struct Case {
    const char* name;
    std::string config;
    bool gmail_token, outlook_token;
    std::string body;
    bool consent;  // the browser is asked to open a consent page
    std::string provider, name_shown;
    std::string config_after;  // "" when unchanged
    bool gmail_token_after, outlook_token_after;
    std::size_t revocations;
  };
  // No provider key is written here: Gmail is what the configuration means without one. That is
  // why switching back to Gmail removes the key instead of writing "gmail".
  const std::string gmail_on = "[gmail]\nenabled = true\n\n[replies]\nenabled = true\n";
  // Has no [gmail] section at all. Connecting leaves this file untouched, yet /api/meta must
  // report the mailbox as enabled.
  const std::string gmail_absent = "[general]\nauto_refresh_hours = 0\n\n[replies]\ndays = 30\n";
  const std::vector<Case> cases = {
      {"switch from Gmail to Outlook", gmail_on, true, false, R"({"provider": "outlook"})", true, "outlook", "Outlook",
       "[gmail]\nenabled = true\nprovider = \"outlook\"\n\n[replies]\nenabled = true\n\n", false, true, 1},
      {"switch from Outlook back to Gmail", "[gmail]\nenabled = true\nprovider = \"outlook\"\n", false, true,
       R"({"provider": "gmail"})", true, "gmail", "Gmail", "[gmail]\nenabled = true\n\n[replies]\nenabled = true\n\n",
       true, false, 0},
      {"an unknown provider connects the configured one", gmail_on, true, false, R"({"provider": "yahoo"})", false,
       "gmail", "Gmail", "", true, false, 0},
      {"a provider in capitals is not a key", "[gmail]\nenabled = true\nprovider = \"outlook\"\n", false, true,
       R"({"provider": "GMAIL"})", false, "outlook", "Outlook", "", false, true, 0},
      {"an empty body connects the configured one", gmail_absent, true, false, "", false, "gmail", "Gmail", "", true,
       false, 0},
      {"a body that is a list connects the configured one", gmail_absent, true, false, "[1]", false, "gmail", "Gmail",
       "", true, false, 0},
      {"a mailbox switched off is switched on again", "[gmail]\nenabled = false\n\n[replies]\nenabled = false\n", true,
       false, "{}", false, "gmail", "Gmail", "[gmail]\nenabled = true\n\n[replies]\nenabled = true\n\n", true, false,
       0},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(gmail_token());
    fs::remove(outlook_token());
    // Clears the calls counted so far, so the revocations compared below belong to this case
    // alone.
    google_->reset();
    microsoft_->reset();
    stub_routes();
    write_config(c.config);
    if (c.gmail_token) store_gmail_token();
    if (c.outlook_token) store_outlook_token();
    // The case's index, taken from its position in the vector, gives each fake browser a directory
    // of its own, so pages opened in an earlier case are not counted again.
    test::FakeBrowser browser(tmp_.path() / ("browser-" + std::to_string(&c - cases.data())));
    // Must be arranged before the request: connect() blocks until the consent arrives, so nothing
    // on this thread could visit the page afterwards.
    if (c.consent) browser.visit_next();

    const RawAnswer a = connect(c.body);
    if (c.consent) {
      const auto v = browser.result();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->status, 200);
    } else {
      EXPECT_TRUE(browser.opened().empty());
    }
    ASSERT_EQ(a.status, 200) << a.body;
    // Comparing the dumped text also fails on an extra key or a value of another type.
    EXPECT_EQ(a.json().dump(), Json({{"ok", true}, {"provider", c.provider}, {"name", c.name_shown}}).dump());
    // An empty config_after stands for "unchanged", so the file is then compared with what the
    // case wrote, down to the blank lines.
    EXPECT_EQ(config_text(), c.config_after.empty() ? c.config : c.config_after);
    EXPECT_EQ(fs::exists(gmail_token()), c.gmail_token_after);
    EXPECT_EQ(fs::exists(outlook_token()), c.outlook_token_after);
    EXPECT_EQ(google_->count("POST", "/revoke"), c.revocations);
    // The shared configuration follows the file at once.
    EXPECT_EQ(get("/api/meta").json()["mail_provider"], c.provider);
    EXPECT_EQ(get("/api/meta").json()["gmail_enabled"], true);
    // The same lock guards Outlook connections too, and it has to be free after each of them or
    // the next case would be refused.
    EXPECT_FALSE(GMAIL_AUTH_LOCK.held());
  }
}

// One lock covers both providers and both connect addresses, so a Gmail request is refused with
// 409 while an Outlook one waits. The refusal must not disturb the waiting connection, which is
// then completed and checked.
TEST_F(MailRoutes, SecondConnectionWhileTheFirstWaitsIsRefusedAndTheFirstEndsNormally) {
  start();
  test::FakeBrowser browser(tmp_.path() / "browser");
  // Runs on its own thread because the request does not return until the consent page has been
  // visited.
  auto first = std::async(std::launch::async, [this] { return connect(R"({"provider": "outlook"})"); });
  // Once the page has been opened, the first request is known to hold the lock; sending the second
  // one earlier would make the result depend on timing.
  ASSERT_EQ(browser.wait_opened(1), 1u);  // the first waits for the user's consent

  for (const char* path : {"/api/mail/connect", "/api/gmail/connect"}) {
    const RawAnswer second = post(path, R"({"provider": "gmail"})");
    EXPECT_EQ(second.status, 409) << path;
    EXPECT_EQ(error_of(second), "reconnexion déjà en cours");
  }
  EXPECT_EQ(browser.opened().size(), 1u);  // no second consent page

  // Plays the user's part by hand, which lets the first request finish.
  EXPECT_EQ(visit(browser.opened()[0]), 200);
  const RawAnswer a = first.get();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["name"], "Outlook");
  EXPECT_FALSE(GMAIL_AUTH_LOCK.held());
  EXPECT_THAT(config_text(), HasSubstr("provider = \"outlook\""));
}

// Text that cannot be parsed is an error, unlike an empty body or a valid list, which the table
// above accepts as "the configured provider". Neither the lock, the browser nor the configuration
// may be touched.
TEST_F(MailRoutes, BodyThatIsNotJsonIsRefusedBeforeTheLock) {
  start();
  test::FakeBrowser browser(tmp_.path() / "browser");
  const std::string before = config_text();
  for (const char* body : {"{provider", "outlook"}) {
    const RawAnswer a = connect(body);
    EXPECT_EQ(a.status, 400) << body;
    // The wording is left open: there must be a message, and it must not be the one for a
    // connection already running.
    EXPECT_NE(error_of(a), "<none>");
    EXPECT_NE(error_of(a), "reconnexion déjà en cours");
  }
  EXPECT_FALSE(GMAIL_AUTH_LOCK.held());
  EXPECT_TRUE(browser.opened().empty());
  EXPECT_EQ(config_text(), before);
}

// Nobody visits the pages opened here, so both attempts run into the time limit. The second can
// only reach its own timeout message if the first has released the lock; otherwise it would get a
// 409.
TEST_F(MailRoutes, ConsentThatNeverComesEndsWithTheProviderMessageAndFreesTheLock) {
  // Shortens the wait so that the two unanswered consents do not hold up the test; TearDown puts
  // the normal limit back.
  set_mail_auth_timeout(0.3);
  start();
  const std::string before = config_text();
  test::FakeBrowser browser(tmp_.path() / "browser");
  struct Case {
    const char* body;
    const char* error;
  };
  for (const Case& c : {Case{R"({"provider": "gmail"})", "Autorisation Gmail non reçue à temps, réessaie"},
                        Case{R"({"provider": "outlook"})", "Autorisation Outlook non reçue à temps, réessaie"}}) {
    SCOPED_TRACE(c.body);
    const RawAnswer a = connect(c.body);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(error_of(a), c.error);
    EXPECT_FALSE(GMAIL_AUTH_LOCK.held());
  }
  // One page per attempt: both failures came from waiting for the user, not from an error before
  // that.
  EXPECT_EQ(browser.opened().size(), 2u);
  EXPECT_EQ(config_text(), before);
  const auto errors = capture_->lines("ERROR", "veltora.web.server");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("Échec de la connexion à la boîte mail"));

  // A build without the provider's client: the same frame.
  fs::remove(home_ / "secrets" / "gmail_credentials.json");
  // The root is process-wide, so it is moved to an empty directory for one request only and put
  // back before the checks, while that directory still exists. With the credentials file gone as
  // well, no client is found in either place.
  const fs::path saved_root = config::root();
  veltora::testing::TempDir root;
  config::set_root(root.path());
  const RawAnswer missing = connect(R"({"provider": "gmail"})");
  config::set_root(saved_root);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(error_of(missing), "Connexion Gmail indisponible dans cette version de l'app");
}

// Only the configured provider's token is forgotten, and only Gmail's is revoked. The rewrite sets
// both enabled keys to false, adding the key or the section where it is missing, and keeps other
// settings such as days = 10 and the provider, so a later connection goes to the same mailbox.
TEST_F(MailRoutes, DisconnectionForgetsTheTokenSwitchesReadingOffAndKeepsTheProvider) {
  struct Case {
    const char* name;
    std::string config;
    bool revoked;
    std::string config_after;
  };
  const std::vector<Case> cases = {
      {"gmail", "[gmail]\nenabled = true\n\n[replies]\nenabled = true\ndays = 10\n", true,
       "[gmail]\nenabled = false\n\n[replies]\nenabled = false\ndays = 10\n\n"},
      {"outlook", "[gmail]\nprovider = \"outlook\"\n", false,
       "[gmail]\nprovider = \"outlook\"\nenabled = false\n\n[replies]\nenabled = false\n\n"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    // Both tokens are stored in each case, so that deleting the wrong one, or both, would show.
    store_gmail_token();
    store_outlook_token();
    google_->reset();
    stub_routes();
    const RawAnswer a = post("/api/mail/disconnect", "not even JSON");  // the body is not read
    answers_.push_back(a.raw);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json().dump(), Json({{"ok", true}, {"revoked", c.revoked}}).dump());
    EXPECT_EQ(config_text(), c.config_after);
    // The revoked flag also tells the cases apart: true is Gmail, whose file must be gone while
    // Outlook's remains, and false is the reverse.
    EXPECT_EQ(fs::exists(gmail_token()), c.revoked ? false : true);
    EXPECT_EQ(fs::exists(outlook_token()), c.revoked ? true : false);
    const Json meta = get("/api/meta").json();
    EXPECT_EQ(meta["gmail_enabled"], false);
    EXPECT_EQ(meta["mail_provider"], c.name);
  }
  // A rewrite that fails after the token is gone answers 500 with its message.
  std::filesystem::remove(home_ / "config.toml");
  const RawAnswer failed = post("/api/mail/disconnect");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(error_of(failed), "config.toml introuvable");
}

// --- reply events ----------------------------------------------------------------------

class MailEventRoutes : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    start();
  }
  // The title is also used as the source_id, so the offers of one test need different titles.
  long long offer(const std::string& title, const std::string& status) {
    db::Db conn = store();
    conn.execute(
        "INSERT INTO offers (source, source_id, title, company, url, fetched_at, status, applied_at) "
        "VALUES ('adzuna', ?, ?, 'Acme', 'https://example.org', ?, ?, ?)",
        {title, title, db::now(), status, db::now()});
    const long long id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }
  // Inserts an event directly in a given state, without going through a decision. Without an
  // offer_id it belongs to no offer; previous is the status the offer had before the event moved
  // it. The serial gives each mail its own gmail_id.
  long long event(std::optional<long long> offer_id, const std::string& kind, const std::string& state,
                  std::optional<std::string> previous = std::nullopt) {
    db::Db conn = store();
    conn.execute(
        "INSERT INTO mail_events (gmail_id, received_at, sender, subject, excerpt, kind, offer_id, confidence, summary, "
        "state, previous_status, created_at) VALUES (?, ?, 'Acme RH <rh@acme.fr>', 'Votre candidature', 'Bonjour', ?, "
        "?, 'low', 'Réponse', ?, ?, ?)",
        {"m" + std::to_string(++serial_), db::now(), kind, offer_id, state, previous, db::now()});
    const long long id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }
  // The row is used without a check, so the id must be one that event() returned; the same holds
  // for offers in status_of.
  std::string state_of(long long event_id) {
    return store().query_one("SELECT state FROM mail_events WHERE id = ?", {event_id})->str("state");
  }
  std::string status_of(long long offer_id) {
    return store().query_one("SELECT status FROM offers WHERE id = ?", {offer_id})->str("status");
  }
  int serial_ = 0;
};

TEST_F(MailEventRoutes, ListShowsPendingEventsFirstWithTheirOffer) {
  const long long o = offer("Développeuse", "applied");
  // Inserted before the pending one, so a list sorted by id alone would show it first and the test
  // would fail.
  const long long done = event(o, "refus", "confirmed", "applied");
  const long long waiting = event(o, "entretien", "pending");
  const RawAnswer a = get("/api/mail-events");
  ASSERT_EQ(a.status, 200) << a.body;
  const Json events = a.json()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], waiting);
  EXPECT_EQ(events[1]["id"], done);
  EXPECT_EQ(events[0]["offer_title"], "Développeuse");
  EXPECT_EQ(events[0]["state"], "pending");
}

// Confirming moves the offer according to the event's kind: "entretien" gives interview, "refus"
// gives rejected and "offre" gives offer. A refused action must leave both the event and the offer
// as they were, which is why each case also names the state and status expected afterwards.
TEST_F(MailEventRoutes, DecisionsThroughTheRoute) {
  struct Case {
    const char* name;
    std::string state, kind;
    std::string body;
    int status;
    std::string error;  // "" on success
    std::string state_after, status_after;  // of the event and of its offer
  };
  // An offer_id of 0 or false counts as not given, so the event's own offer is used, whereas "abc"
  // is refused instead of being read as 0.
  const std::vector<Case> cases = {
      {"confirm", "pending", "entretien", R"({"action": "confirm"})", 200, "", "confirmed", "interview"},
      {"confirm with offer_id 0 uses the event's offer", "pending", "refus", R"({"action": "confirm", "offer_id": 0})",
       200, "", "confirmed", "rejected"},
      {"confirm with offer_id false", "pending", "offre", R"({"action": "confirm", "offer_id": false})", 200, "",
       "confirmed", "offer"},
      {"confirm a mail that no longer waits", "confirmed", "refus", R"({"action": "confirm"})", 400,
       "ce mail n'attend pas de confirmation", "confirmed", "applied"},
      {"confirm with an offer_id that is not a number", "pending", "refus",
       R"({"action": "confirm", "offer_id": "abc"})", 400, "offer_id invalide : un nombre est attendu", "pending",
       "applied"},
      {"ignore", "pending", "autre", R"({"action": "ignore"})", 200, "", "ignored", "applied"},
      {"undo without a move", "pending", "refus", R"({"action": "undo"})", 400, "rien à annuler", "pending", "applied"},
      {"create without company", "pending", "refus", R"({"action": "create", "company": null})", 400,
       "indique l'entreprise", "pending", "applied"},
      {"an unknown action", "pending", "refus", R"({"action": "archive"})", 400, "action inconnue", "pending",
       "applied"},
      {"no action", "pending", "refus", "{}", 400, "action inconnue", "pending", "applied"},
      {"a body that is not JSON", "pending", "refus", "{action", 400, "JSON invalide", "pending", "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long long o = offer(std::string("Poste ") + c.name, "applied");
    // Only an event that has already been decided carries a previous status; a pending one has
    // none, so there is nothing to undo.
    const long long e = event(o, c.kind, c.state, c.state == "pending" ? std::nullopt : std::optional("applied"));
    const RawAnswer a = post("/api/mail-events/" + std::to_string(e), c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.error.empty()) EXPECT_EQ(a.json().dump(), R"({"ok":true})");
    else
      EXPECT_EQ(error_of(a), c.error);
    EXPECT_EQ(state_of(e), c.state_after);
    EXPECT_EQ(status_of(o), c.status_after);
  }
}

// Follows one event through a confirmation on an offer other than its own and back, then has an
// offer created for an event that has none.
TEST_F(MailEventRoutes, ConfirmOnAnotherOfferCreateAndUndo) {
  const long long own = offer("Premier", "applied");
  const long long other = offer("Second", "applied");
  const long long e = event(own, "entretien", "pending");
  // The id is sent as a quoted string here, which must be accepted just like a number.
  ASSERT_EQ(post("/api/mail-events/" + std::to_string(e), R"({"action": "confirm", "offer_id": ")" +
                                                                std::to_string(other) + "\"}")
                .status,
            200);
  EXPECT_EQ(status_of(other), "interview");
  // The event was attached to this offer, but the chosen one takes the move and this one must stay
  // where it was.
  EXPECT_EQ(status_of(own), "applied");

  ASSERT_EQ(post("/api/mail-events/" + std::to_string(e), R"({"action": "undo"})").status, 200);
  // Undo has to restore the offer that was actually moved, and the event waits for a decision
  // again.
  EXPECT_EQ(status_of(other), "applied");
  EXPECT_EQ(state_of(e), "pending");

  const long long loose = event(std::nullopt, "offre", "pending");
  const RawAnswer created = post("/api/mail-events/" + std::to_string(loose), R"({"action": "create", "company": "Globex"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // The join yields a row only if the new offer was also linked to the event. Its status comes
  // straight from the kind: "offre" gives "offer".
  const auto row = store().query_one("SELECT o.company, o.status FROM mail_events m JOIN offers o ON o.id = m.offer_id "
                                     "WHERE m.id = ?",
                                     {loose});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("company"), "Globex");
  EXPECT_EQ(row->str("status"), "offer");
}

}  // namespace
}  // namespace veltora::web

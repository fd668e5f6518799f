/*
 * Checks that alert mails and replies are read the same way whether they come from Gmail or
 * Outlook. The gmail section of the configuration picks the provider; alerts() then gives a stream
 * that works as next() is called, while replies() returns a finished, sorted list. The fixture
 * puts both providers on one loopback stub and gathers the log lines, which several tests use to
 * see what was counted or skipped. A test plants a token file and registers the stub's answers
 * before it reads any mail. The remaining tests cover the queries, the id order, and connecting
 * and forgetting a provider.
 */
#include "veltora/sources/mailbox.hpp"

#include "support/fake_programs.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/mail_stubs.hpp"
#include "veltora/codec.hpp"
#include "veltora/errors.hpp"
#include "veltora/keychain.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/gmail.hpp"
#include "veltora/sources/outlook.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace veltora::sources::mailbox {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::iso_utc;
using veltora::testing::set_env;
using veltora::testing::write_text;

// The provider is chosen in the gmail section even for Outlook, so this section is all that the
// tests vary.
config::Config with_gmail(Json gmail) {
  config::Config c;
  c.gmail = std::move(gmail);
  return c;
}

TEST(Mailbox, ProviderAndName) {
  struct Case {
    Json gmail;
    const char* key;
    const char* name;
  };
  // The provider is matched without regard to case, and Gmail is the fallback for a missing key,
  // an unknown name or a value that is not a string, such as 3.
  const Case cases[] = {
      {Json::object(), "gmail", "Gmail"},
      {{{"provider", "OUTLOOK"}}, "outlook", "Outlook"},
      {{{"provider", "outlook"}}, "outlook", "Outlook"},
      {{{"provider", "yahoo"}}, "gmail", "Gmail"},
      {{{"provider", 3}}, "gmail", "Gmail"},
      {{{"provider", "Gmail"}}, "gmail", "Gmail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider(with_gmail(c.gmail)), c.key) << c.gmail.dump();
    EXPECT_EQ(name(with_gmail(c.gmail)), c.name) << c.gmail.dump();
  }
}

TEST(Mailbox, DisconnectionPrefixes) {
  // No error and an empty error both count as connected.
  EXPECT_FALSE(is_disconnected(std::nullopt));
  EXPECT_FALSE(is_disconnected(std::string()));
  EXPECT_TRUE(is_disconnected(std::string("Outlook déconnecté (accès refusé) : reconnecte Outlook")));
  EXPECT_TRUE(is_disconnected(std::string("Gmail déconnecté (jeton expiré) : relance `x`")));
  // The prefix must open the text: the same words after "Erreur : " do not count as a
  // disconnection.
  EXPECT_FALSE(is_disconnected(std::string("Erreur : Gmail déconnecté")));
  EXPECT_FALSE(is_disconnected(std::string("HTTP 500")));
}

TEST(Mailbox, AlertQuery) {
  // HelloWork sends its saved-search alerts from a second address of its mail subdomain.
  EXPECT_TRUE(DEFAULT_QUERY.starts_with(
      "from:(no-reply@meteojob.com OR notification@emails.hellowork.com OR alerte@emails.hellowork.com OR "));
  EXPECT_TRUE(DEFAULT_QUERY.ends_with(" OR francetravail.fr) -subject:candidature"));
  // A list of n senders joined by " OR " holds n - 1 separators, so this count notices a sender
  // that is missing from the query or joined wrongly.
  std::size_t ors = 0;
  for (std::size_t p = DEFAULT_QUERY.find(" OR "); p != std::string::npos; p = DEFAULT_QUERY.find(" OR ", p + 1)) ++ors;
  EXPECT_EQ(ors, ALERT_SENDERS.size() - 1);

  config::Config c;
  // The age limit is appended to the query and comes from max_days_old, 3 unless it is set.
  EXPECT_EQ(build_query(c), DEFAULT_QUERY + " newer_than:3d");
  c.max_days_old = 7;
  // Runs of spaces, tabs and line breaks shrink to one space and the ends are trimmed, so a query
  // written over several lines still works.
  c.gmail["query"] = "  from:a@b.fr \n\t subject:offre  ";
  EXPECT_EQ(build_query(c), "from:a@b.fr subject:offre newer_than:7d");
  // An empty query is not the same as an absent one: it drops the sender filter and leaves the age
  // limit alone, while an absent key brings DEFAULT_QUERY back.
  c.gmail["query"] = "";
  EXPECT_EQ(build_query(c), "newer_than:7d");
}

// Builds a whole message as the Gmail API returns it: ms counts milliseconds since 1970 and is
// sent as a string, and the body is base64url.
Json gmail_message(const std::string& id, long long ms, Json headers, Json payload_extra = Json::object()) {
  Json payload{{"mimeType", "text/plain"}, {"headers", headers}, {"body", {{"data", codec::base64url_encode("corps")}}}};
  for (auto& [k, v] : payload_extra.items()) payload[k] = v;
  return Json{{"id", id}, {"internalDate", std::to_string(ms)}, {"payload", payload}};
}

// Shared ground for the tests that need a home directory, tokens or HTTP. No token exists at
// first: a test calls gmail_connected() or outlook_connected() when it needs one, and until then
// reading a mailbox fails as disconnected.
class MailboxTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    set_env("VELTORA_KEYCHAIN", "off");
    // The tests look for info lines, which the warning level restored in TearDown would drop.
    log::set_level(log::Level::info);
    // The view is copied into a string of its own, and lines_ is written under mutex_, the lock
    // its readers take as well.
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    stub_ = std::make_unique<HttpStub>();
    // One stub can serve Gmail, Graph and the revocation because their paths differ. The two web
    // addresses differ in their final slash on purpose of coverage: the links expected below have
    // a single slash after the host in both cases.
    use_dotenv({{"VELTORA_GMAIL_API_URL", stub_->url()},
                {"VELTORA_GRAPH_URL", stub_->url()},
                {"VELTORA_GOOGLE_REVOKE_URL", stub_->url()},
                {"VELTORA_GMAIL_WEB_URL", "https://webmail.test/"},
                {"VELTORA_OUTLOOK_WEB_URL", "https://outlook.test"}});
  }
  void TearDown() override {
    // The stub goes first, then the sink, whose lambda holds this fixture and must not outlive it.
    stub_.reset();
    log::set_sink(nullptr);
    log::set_level(log::Level::warning);
    HomeTest::TearDown();
  }
  void gmail_connected() {
    // Valid for another hour, so the access token is used as it stands and "g-access" is what the
    // stub should see in the requests.
    write_text(home_ / "secrets" / "gmail_token.json",
               json::dump(Json{{"token", "g-access"}, {"refresh_token", "g-refresh"}, {"token_uri", stub_->url("/token")},
                               {"client_id", "c"}, {"client_secret", "s"}, {"scopes", {std::string(gmail::SCOPE)}},
                               {"expiry", iso_utc(std::time(nullptr) + 3600)}}));
  }
  void outlook_connected() {
    // Here the expiry is a number of seconds since 1970, where the Gmail file holds an ISO date.
    write_text(home_ / "secrets" / "outlook_token.json",
               json::dump(Json{{"refresh_token", "o-refresh"}, {"access_token", "o-access"},
                               {"expires_at", static_cast<double>(std::time(nullptr) + 3600)}}));
  }
  // Takes mutex_ itself, and a std::mutex cannot be locked twice by one thread: never call it
  // while holding the lock.
  bool logged(std::string_view part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::size_t gmail_reads() const { return test::gmail_message_reads(*stub_); }

  std::unique_ptr<HttpStub> stub_;
  std::mutex mutex_;
  // Guarded by mutex_; lines stay in the order they were logged.
  std::vector<std::string> lines_;
};

TEST_F(MailboxTest, AvailableProvidersFollowTheClientFiles) {
  EXPECT_EQ(available(config::Config{}), (Json{{"gmail", false}, {"outlook", false}}));
  // For Gmail the presence of the file is enough here, an empty object included; no token is
  // needed for a provider to be available.
  write_text(home_ / "secrets" / "gmail_credentials.json", "{}");
  write_text(home_ / "secrets" / "outlook_client.json", "{\"client_id\": \"id\"}");
  Json both = available(config::Config{});
  EXPECT_EQ(both, (Json{{"gmail", true}, {"outlook", true}}));
  // The order of the keys is checked too: Gmail comes first.
  EXPECT_EQ(both.begin().key(), "gmail");
}

TEST_F(MailboxTest, GmailRecords) {
  // The header names are in odd case because they must be matched without regard to it.
  // 1772906709123 ms is 18:05:09 UTC on 7 March 2026 and 123 ms, and the fraction has to survive.
  Json full = gmail_message("18c4a", 1772906709123, {{{"name", "FROM"}, {"value", "Apec <alerte@apec.fr>"}}, {{"name", "subject"}, {"value", "3 offres"}}});
  MailMessage m = from_gmail(full);
  EXPECT_EQ(m.id, "18c4a");
  EXPECT_EQ(m.received.isoformat(), "2026-03-07T18:05:09.123000+00:00");
  EXPECT_EQ(m.sender, "Apec <alerte@apec.fr>");
  EXPECT_EQ(m.subject, "3 offres");
  EXPECT_EQ(m.html, "corps") << "a plain-text part is the body when there is no HTML";
  // The link is made from the configured web address and the message id.
  EXPECT_EQ(m.link, "https://webmail.test/mail/u/0/#all/18c4a");
  // The least a message can hold: no headers gives empty strings rather than an error, and an
  // image alone gives no body.
  MailMessage bare = from_gmail(Json{{"id", "1"}, {"internalDate", "0"}, {"payload", {{"mimeType", "image/png"}}}});
  EXPECT_EQ(bare.sender, "");
  EXPECT_EQ(bare.subject, "");
  EXPECT_FALSE(bare.html.has_value());
}

TEST_F(MailboxTest, OutlookRecords) {
  // The name and address come apart in Graph and are joined as "name <address>", the form Gmail's
  // From header already has. A null subject is read as an empty one.
  MailMessage m = from_outlook(Json{{"id", "AAMk="},
                                    {"receivedDateTime", "2026-03-07T18:05:09Z"},
                                    {"from", {{"emailAddress", {{"name", "Indeed"}, {"address", "alert@indeed.com"}}}}},
                                    {"subject", nullptr},
                                    {"body", {{"contentType", "html"}, {"content", "<p>x</p>"}}},
                                    {"webLink", "https://outlook.office365.com/owa/?ItemID=1"}});
  EXPECT_EQ(m.received.isoformat(), "2026-03-07T18:05:09+00:00");
  EXPECT_EQ(m.sender, "Indeed <alert@indeed.com>");
  EXPECT_EQ(m.subject, "");
  EXPECT_EQ(m.html, "<p>x</p>");
  EXPECT_EQ(m.link, "https://outlook.office365.com/owa/?ItemID=1");
  // An empty content counts as no body, and without webLink the link falls back to the mailbox's
  // own page.
  MailMessage bare = from_outlook(Json{{"id", "x"}, {"body", {{"content", ""}}}});
  EXPECT_FALSE(bare.html.has_value());
  EXPECT_EQ(bare.link, "https://outlook.test/mail/");
}

TEST_F(MailboxTest, GmailAlertsAreLazyAndCarryTheQuery) {
  // No token is stored, yet the call succeeds: the failure comes with the first next().
  auto stream = alerts(config::Config{});
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the wording, then rethrows so that EXPECT_THROW still sees the
          // exception.
          stream.next();
        } catch (const OperationError& e) {
          EXPECT_TRUE(is_disconnected(std::string(e.what())));
          throw;
        }
      },
      OperationError);

  gmail_connected();
  stub_->on("GET", "/gmail/v1/users/me/messages", StubResponse::json({{"messages", {{{"id", "a1"}}}}}));
  stub_->on("GET", "/gmail/v1/users/me/messages/a1", StubResponse::json(gmail_message("a1", 1000, Json::array())));
  auto alerts_stream = alerts(config::Config{});
  // Creating the stream sends nothing; the list and the mail are requested from next() on.
  EXPECT_EQ(stub_->count(), 0u);
  auto first = alerts_stream.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "a1");
  // An empty result marks the end of the stream.
  EXPECT_FALSE(alerts_stream.next());
  auto list = stub_->requests("GET", "/gmail/v1/users/me/messages").at(0);
  EXPECT_EQ(list.param("q"), DEFAULT_QUERY + " newer_than:3d");
  EXPECT_EQ(list.param("maxResults"), "100");
  EXPECT_EQ(list.header("Authorization"), "Bearer g-access");
  EXPECT_TRUE(logged("Gmail : " + DEFAULT_QUERY + " newer_than:3d"));
}

// Gmail's list answers for the reply searches: each query text maps to its ids.
void serve_gmail_searches(HttpStub& stub, std::map<std::string, std::vector<std::string>> results) {
  // The handler keeps its own copy of the results, since it runs after this function has returned.
  stub.on("GET", "/gmail/v1/users/me/messages", [results](const StubRequest& r) {
    const std::string q = r.param("q").value_or("");
    // The page token is simply the index of the next id: with 1200 ids and pages of 100, the first
    // answer carries "100" and the one after it "200".
    const int start = r.param("pageToken") ? std::stoi(*r.param("pageToken")) : 0;
    auto it = results.find(q);
    Json page = Json::object();
    // A query that is not in the map gets an object without "messages", so a wrongly built query
    // shows up as no mails.
    if (it == results.end()) return StubResponse::json(page);
    const int max = std::stoi(r.param("maxResults").value_or("0"));
    Json refs = Json::array();
    for (int i = start; i < std::min<int>(it->second.size(), start + max); ++i) refs.push_back({{"id", it->second[i]}});
    page["messages"] = refs;
    // Absent on the last page, which is how the reader knows to stop.
    if (start + max < static_cast<int>(it->second.size())) page["nextPageToken"] = std::to_string(start + max);
    return StubResponse::json(page);
  });
  stub.on("GET", "/gmail/v1/users/me/messages/*", [](const StubRequest& r) {
    std::string id = r.path.substr(r.path.rfind('/') + 1);
    // All these mails bear the same date, so the order of the replies cannot come from it: it must
    // come from the ids.
    return StubResponse::json(gmail_message(id, 1000, {{{"name", "Subject"}, {"value", "re " + id}}}));
  });
}

TEST_F(MailboxTest, GmailRepliesAreDeduplicatedNewestFirstAndSkipKnownIds) {
  gmail_connected();
  // Added to each search: sent mails and chats are not replies, and the age is the number of days
  // given to replies().
  const std::string suffix = " -in:sent -in:chats newer_than:30d";
  // The two searches share "100", and the second is registered with its spaces already tidied, as
  // it must arrive.
  serve_gmail_searches(*stub_, {{"subject:candidature" + suffix, {"ff", "100", "0a", "abc123"}},
                                {"from:rh entretien" + suffix, {"100", "1000"}}});
  auto got = replies(config::Config{}, {"subject:candidature", "  from:rh \n entretien "}, 30, {"abc123"}, 10);
  std::vector<std::string> ids;
  for (const auto& m : got) ids.push_back(m.id);
  // By value the ids are 4096, 256, 255 and 10; as plain text "ff" would come first.
  EXPECT_EQ(ids, (std::vector<std::string>{"1000", "100", "ff", "0a"}));
  EXPECT_EQ(gmail_reads(), 4u) << "a mail found twice is read once";
  // The count for a query is what the search returned, the known "abc123" included; the last
  // count, of new mails, comes after known and repeated ids are removed.
  EXPECT_TRUE(logged("Gmail (réponses) : 4 mail(s) pour « subject:candidature" + suffix + " »"));
  EXPECT_TRUE(logged("Gmail (réponses) : 2 mail(s) pour « from:rh entretien" + suffix + " »"));
  EXPECT_TRUE(logged("Gmail (réponses) : 4 mail(s) nouveaux à lire"));

  auto limited = replies(config::Config{}, {"subject:candidature"}, 30, {}, 2);
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[0].id, "abc123") << "hexadecimal order, largest first";
  EXPECT_EQ(limited[1].id, "100");
}

TEST_F(MailboxTest, GmailRepliesStopCountingAt500AndLimitZeroStillLists) {
  gmail_connected();
  std::vector<std::string> many;
  // 1200 ids, more than twice what a search may collect.
  for (int i = 0; i < 1200; ++i) many.push_back(fmt::format("{:x}", 0x10000 + i));
  const std::string q = "x -in:sent -in:chats newer_than:5d";
  serve_gmail_searches(*stub_, {{q, many}});
  // Both known ids lie on the first page, so they are among the ones collected.
  std::set<std::string> known{many[0], many[1]};
  auto none = replies(config::Config{}, {"x"}, 5, known, 0);
  EXPECT_TRUE(none.empty());
  // Five pages of 100 reach the bound of 500; the rest is never listed. Less the two known ids,
  // 498 are new, and the limit of 0 means that none of them is read.
  EXPECT_EQ(stub_->count("GET", "/gmail/v1/users/me/messages"), 5u);
  EXPECT_EQ(gmail_reads(), 0u);
  EXPECT_TRUE(logged("Gmail (réponses) : 500 mail(s) pour"));
  EXPECT_TRUE(logged("Gmail (réponses) : 498 mail(s) nouveaux à lire"));
}

TEST(Mailbox, HexOrderWithoutMachineIntegers) {
  EXPECT_TRUE(hex_less("ff", "100"));
  EXPECT_FALSE(hex_less("100", "ff"));
  // Leading zeros carry no weight, so length alone cannot decide: "00ff" is longer than "100" but
  // smaller.
  EXPECT_TRUE(hex_less("00ff", "100"));
  EXPECT_TRUE(hex_less("FE", "ff"));
  // Forty digits make 160 bits, beyond any built-in integer; the left value is exactly one less
  // than the right.
  EXPECT_TRUE(hex_less(std::string(40, 'f'), "1" + std::string(40, '0')));
  // The order is strict, as sorting requires: equal ids are not less than each other.
  EXPECT_FALSE(hex_less("abc", "abc"));
}

// Graph for the Outlook readers: folders, summaries for /me/messages and whole messages.
void serve_graph(HttpStub& stub, Json summaries) {
  // Folder ids are made from the requested name: sentitems becomes "F-sentitems", which a summary
  // can carry to lie in that folder.
  stub.on("GET", "/v1.0/me/mailFolders/*", [](const StubRequest& r) {
    std::string name = r.path.substr(r.path.rfind('/') + 1);
    return StubResponse::json({{"id", "F-" + name}});
  });
  // The same summaries answer any query, so whatever a test sees removed was filtered by the
  // reader itself.
  stub.on("GET", "/v1.0/me/messages", StubResponse::json({{"value", summaries}}));
  stub.on("GET", "/v1.0/me/messages/*", [summaries](const StubRequest& r) {
    std::string id = r.path.substr(r.path.rfind('/') + 1);
    for (const auto& s : summaries)
      if (s["id"] == id) {
        // The body exists in this answer alone, so a mail with HTML proves that the whole message
        // was fetched.
        Json full = s;
        full["body"] = {{"content", "<p>" + id + "</p>"}};
        return StubResponse::json(full);
      }
    return StubResponse::status_only(404);
  });
}

Json summary(const std::string& id, const std::string& from, const std::string& subject, const std::string& when,
             const std::string& folder = "INBOX") {
  // The default folder "INBOX" is an id that the folder route never gives, so such a mail is not
  // taken for one in a special folder.
  return Json{{"id", id},
              {"receivedDateTime", when},
              {"from", {{"emailAddress", {{"address", from}}}}},
              {"subject", subject},
              {"parentFolderId", folder}};
}

TEST_F(MailboxTest, OutlookAlertsFilterBySenderAndSubject) {
  outlook_connected();
  const std::string t = iso_utc(std::time(nullptr) - 60);
  // a passes as a subdomain of apec.fr, while d merely ends in the same letters. b, c and h are
  // about an application, whatever the case or accents; e lies in the sent folder; i is from a
  // HelloWork address that is not an alert sender. g shows that the case of the address does not
  // matter.
  serve_graph(*stub_, Json::array({summary("a", "offres@mail.apec.fr", "3 nouvelles offres", t),
                                   summary("b", "alerte@apec.fr", "Ta CANDIDATURE a été reçue", t),
                                   summary("c", "alerte@apec.fr", "Suivi de ta candidâture", t),
                                   summary("d", "news@notapec.fr", "offres", t),
                                   summary("e", "alert@indeed.com", "Offres", t, "F-sentitems"),
                                   summary("f", "alert@indeed.com", "Offres Indeed", t),
                                   summary("g", "Alerte@Emails.HelloWork.com", "4 nouvelles offres pour « data »", t),
                                   summary("h", "alerte@emails.hellowork.com", "Votre candidature chez Sigma", t),
                                   summary("i", "news@emails.hellowork.com", "Nos conseils", t)}));
  config::Config c = with_gmail({{"provider", "outlook"}});
  auto stream = alerts(c);
  std::vector<std::string> ids;
  while (auto m = stream.next()) {
    ids.push_back(m->id);
    EXPECT_EQ(m->html, "<p>" + m->id + "</p>") << "the whole message is read";
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "f", "g"}));

  // The user's own senders replace the built-in list instead of adding to it, so a and g go; e
  // stays out because of its folder.
  c.gmail["senders"] = Json::array({"indeed.com"});
  auto own = alerts(c);
  ids.clear();
  while (auto m = own.next()) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f"}));
}

// A mail of 60 MB (the answer says so before its body comes): above the reader's bound.
StubResponse oversized() {
  // The body is a few bytes long: the declared length is what must make the reader refuse it.
  return StubResponse::text("{\"id\": \"m1\"}", 200, "application/json").with_header("Content-Length", "60000000");
}

// Counts lines, not occurrences, and takes no lock: the caller must hold mutex_.
std::size_t count_lines(const std::vector<std::string>& lines, std::string_view part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST_F(MailboxTest, AnOversizedAlertMailIsSkippedAndTheOthersRead) {
  gmail_connected();
  // m1 stands in the middle, so m3 shows that the stream goes on after the refused mail.
  stub_->on("GET", "/gmail/v1/users/me/messages",
            StubResponse::json({{"messages", {{{"id", "m2"}}, {{"id", "m1"}}, {{"id", "m3"}}}}}));
  stub_->on("GET", "/gmail/v1/users/me/messages/m2", StubResponse::json(gmail_message("m2", 2000, Json::array())));
  stub_->on("GET", "/gmail/v1/users/me/messages/m1", oversized());
  stub_->on("GET", "/gmail/v1/users/me/messages/m3", StubResponse::json(gmail_message("m3", 1000, Json::array())));
  std::vector<std::string> ids;
  auto gmail_stream = alerts(config::Config{});
  while (auto m = gmail_stream.next()) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m3"}));
  {
    // Held for this block alone: the Outlook half logs again, and the sink needs the lock.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(count_lines(lines_, "WARNING"), 1u);
    EXPECT_EQ(count_lines(lines_, "Gmail : mail m1 ignoré (réponse trop volumineuse)"), 1u);
    // Emptied so that the Outlook half counts its own warnings from zero.
    lines_.clear();
  }

  outlook_connected();
  const std::string t = iso_utc(std::time(nullptr) - 60);
  const Json summaries = Json::array({summary("m2", "alerte@apec.fr", "Offres du jour", t),
                                      summary("m1", "alerte@apec.fr", "Offres d'hier", t),
                                      summary("m3", "alerte@apec.fr", "Offres d'avant-hier", t)});
  // This exact route has to answer instead of the wildcard that serve_graph adds, which would
  // return m1 with a normal body.
  stub_->on("GET", "/v1.0/me/messages/m1", oversized());
  serve_graph(*stub_, summaries);
  ids.clear();
  auto outlook_stream = alerts(with_gmail({{"provider", "outlook"}}));
  while (auto m = outlook_stream.next()) ids.push_back(m->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m3"}));
  std::lock_guard lock(mutex_);
  EXPECT_EQ(count_lines(lines_, "WARNING"), 1u);
  // The Outlook reader has the summary before it fetches the mail, so it can name the subject and
  // sender where Gmail's warning has just the id.
  EXPECT_EQ(count_lines(lines_, "Outlook : mail « Offres d'hier » de alerte@apec.fr ignoré (réponse trop volumineuse)"),
            1u);
}

TEST_F(MailboxTest, OutlookRepliesNewestFirstWithoutKnownOrRepeated) {
  outlook_connected();
  const std::time_t now = std::time(nullptr);
  // Listed out of order, and "known" is the newest of all: it must be left out without taking one
  // of the three places.
  serve_graph(*stub_, Json::array({summary("old", "rh@x.fr", "re", iso_utc(now - 3000)),
                                   summary("new", "rh@x.fr", "re", iso_utc(now - 100)),
                                   summary("known", "rh@x.fr", "re", iso_utc(now - 50)),
                                   summary("mid", "rh@x.fr", "re", iso_utc(now - 1000))}));
  config::Config c = with_gmail({{"provider", "outlook"}});
  // Both searches find the same four mails; one is known, so three remain and each is read once.
  auto got = replies(c, {"entretien", "candidature"}, 14, {"known"}, 3);
  std::vector<std::string> ids;
  for (const auto& m : got) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  // As with Gmail, this count comes before the known mail is removed.
  EXPECT_TRUE(logged("Outlook (réponses) : 4 mail(s) pour « entretien »"));
  EXPECT_TRUE(logged("Outlook (réponses) : 3 mail(s) nouveaux à lire"));
  std::size_t reads = 0;
  for (const auto& r : stub_->requests())
    if (r.path.starts_with("/v1.0/me/messages/")) ++reads;
  EXPECT_EQ(reads, 3u);
}

TEST_F(MailboxTest, ForgetRevokesGmailAndDeletesOnlyThatProvidersToken) {
  gmail_connected();
  outlook_connected();
  const fs::path gmail_file = home_ / "secrets" / "gmail_token.json";
  const fs::path outlook_file = home_ / "secrets" / "outlook_token.json";
  // The result tells whether a revocation succeeded, not whether a token was deleted: false here
  // although the file is gone.
  EXPECT_FALSE(forget(config::Config{}, "outlook"));
  EXPECT_FALSE(fs::exists(outlook_file));
  EXPECT_TRUE(fs::exists(gmail_file));
  EXPECT_EQ(stub_->count(), 0u) << "Microsoft is not asked";

  stub_->on("POST", "/revoke", StubResponse::status_only(200));
  EXPECT_TRUE(forget(config::Config{}, "gmail"));
  // The refresh token is the one sent, not the access token stored beside it.
  EXPECT_EQ(stub_->requests("POST", "/revoke").at(0).form_field("token"), "g-refresh");
  EXPECT_FALSE(fs::exists(gmail_file));

  // Nothing stored: nothing to revoke, and a keychain entry still goes.
  test::FakeSecurity tool(tmp_.path() / "kc");
  veltora::testing::unset_env("VELTORA_KEYCHAIN");
  config::Config c;
  // Fatal, because the checks below would otherwise look at token files instead of the keychain.
  ASSERT_TRUE(keychain::available());
  EXPECT_FALSE(forget(c, "gmail"));
  // Still the one request from before: with no token there is nothing to send.
  EXPECT_EQ(stub_->count("POST", "/revoke"), 1u);

  gmail::save_token(c, "{\"token\": \"kc\"}");
  ASSERT_EQ(tool.item_count(), 1u);
  // Replaces the earlier answer of 200, so the revocation now fails.
  stub_->set("POST", "/revoke", StubResponse::status_only(400));
  EXPECT_FALSE(forget(c, "gmail"));
  EXPECT_EQ(tool.item_count(), 0u) << "deleted whatever the revocation said";
}

TEST_F(MailboxTest, DeleteTokensRemovesBoth) {
  gmail_connected();
  outlook_connected();
  // The configuration picks Gmail, yet the Outlook token goes as well: both are deleted whatever
  // the provider.
  delete_tokens(config::Config{});
  EXPECT_FALSE(fs::exists(home_ / "secrets" / "gmail_token.json"));
  EXPECT_FALSE(fs::exists(home_ / "secrets" / "outlook_token.json"));
}

TEST_F(MailboxTest, ConnectRunsTheProvidersInteractiveFlow) {
  // Errors of the flows pass through unchanged.
  auto message = [&](std::string_view p) {
    try {
      connect(config::Config{}, p, 0.2);
    } catch (const OperationError& e) {
      // Other kinds of exception are not caught and fail the test.
      return std::string(e.what());
    }
    return std::string("<none>");
  };
  // No client file has been written, so the flow stops before any sign-in.
  EXPECT_EQ(message("outlook"), "Connexion Outlook indisponible dans cette version de l'app");
  EXPECT_EQ(message("gmail"), "Connexion Gmail indisponible dans cette version de l'app");
  // A live stored token is all an interactive call needs.
  gmail_connected();
  // There is still no client file: the stored tokens alone let both calls return without an error.
  outlook_connected();
  EXPECT_EQ(message("outlook"), "<none>");
  EXPECT_EQ(message("gmail"), "<none>");
}

}  // namespace
}  // namespace veltora::sources::mailbox

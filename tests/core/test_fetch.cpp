/*
 * Tests the fetch pass and the command that drives it, against fake offer streams and against the
 * real sources talking to a stub HTTP server. The base fixture writes config.toml and the .env,
 * registers stub answers, runs the pass, then reads the outcome back three ways: the returned
 * results, the rows of fetch_runs, and the offers seen through a separate SQLite connection. That
 * second connection is what makes commit timing observable, since it sees committed offers only.
 * The command fixture adds a run of the CLI on top of the same helpers. Configuration and stub
 * answers must be in place before a run starts.
 */
#include "veltora/fetch.hpp"

#include "support/sources_fixture.hpp"
#include "veltora/cli.hpp"
#include "veltora/codec.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/http.hpp"
#include "veltora/sources/mailbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltora::fetch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::CliRun;
using veltora::testing::set_env;
using veltora::testing::write_text;
using Json = json::Json;

// These values are registered as secrets in SetUp and also served or configured by the stubs, so a
// leak of one into captured output can be recognised by its exact text.
constexpr const char* FT_SECRET = "cs-SECRET-FT";
constexpr const char* FT_TOKEN = "ft-SECRET-TOKEN";
constexpr const char* ADZUNA_KEY = "key-SECRET-ADZ";
constexpr const char* FT_SEARCH = "/partenaire/offresdemploi/v2/offres/search";
constexpr const char* ADZUNA_SEARCH = "/v1/api/jobs/fr/search/*";

// The text a mailbox pass records when no Gmail token has been stored. It is compared whole, so a
// change of wording must be made here too.
const std::string NEVER_AUTHORISED = "Gmail déconnecté (jamais autorisé) : lance `veltora-server gmail-auth`";

// An Indeed alert with one offer per id.
std::string indeed_alert(const std::vector<std::string>& jks) {
  // One table row per id: the id sits in the link's jk parameter, with the title, company, town
  // and contract in the cells' tags. The ampersand is written as an entity because this is HTML,
  // so the reader has to decode it before it can split the link's parameters.
  std::string html = "<html><body><table>";
  for (const auto& jk : jks)
    html += "<tr><td><a href=\"https://fr.indeed.com/rc/clk/dl?jk=" + jk + "&amp;from=ja\"><h2>Comptable " + jk +
            "</h2></a><div>Groupe Delta</div><div>Lyon</div><div>CDI</div></td></tr>";
  return html + "</table></body></html>";
}

// Only the id varies: title and URL are derived from it, so two offers with the same source and id
// are identical, which the tests on known offers rely on.
models::Offer offer(std::string_view source, const std::string& id) {
  models::Offer o;
  o.source = std::string(source);
  o.source_id = id;
  o.title = "Poste " + id;
  o.url = "https://ex.test/" + id;
  return o;
}

// A source of `n` offers (ids "<prefix><i>"), then `fail()` when given; `before(k)` runs
// before the k-th offer (from 1) is handed out and once more at the end. Its offers come in
// pages of `page` (one page of all when 0): the first of each page is "requested".
Source fake(std::string_view name, int n, std::function<void()> fail = {}, std::function<void(int)> before = {},
            std::string prefix = "o", int* calls = nullptr, int page = 0) {
  // The outer lambda runs when the pass opens the source, so the calls counter tells how many
  // sources were really asked. Captures are by value because the stream outlives this function;
  // calls stays a pointer so that several fakes can share one counter.
  return Source{name, [=](const config::Config&) {
                  if (calls) ++*calls;
                  // The position is shared by the two closures below: the first advances it and
                  // the second reads it. It is created per opening, so a source opened again
                  // starts from its first offer.
                  auto k = std::make_shared<int>(0);
                  return sources::OfferStream(
                      [=]() -> std::optional<models::Offer> {
                        // The position moves before the hook runs, so the hook sees numbers from
                        // 1. With n = 120 the last call has k = 121: the hook runs, no offer is
                        // left, and fail() either throws or lets the stream end.
                        ++*k;
                        if (before) before(*k);
                        if (*k <= n) return offer(name, prefix + std::to_string(*k));
                        if (fail) fail();
                        return std::nullopt;
                      },
                      [=] { return *k > 0 && (page == 0 || *k % page != 0); });
                }};
}

// One row of fetch_runs reduced to what the tests compare. The defaulted equality lets a whole
// table be checked in one EXPECT_EQ, so a missing, extra or misplaced row fails too.
struct RunRow {
  std::string source;
  bool finished;
  long long fetched, inserted;
  // Empty when the column is NULL, which differs from an empty text.
  std::optional<std::string> error;
  bool operator==(const RunRow&) const = default;
};

// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// RunRow; without it a failed comparison would print raw bytes.
void PrintTo(const RunRow& r, std::ostream* os) {
  *os << "{" << r.source << ", " << r.finished << ", " << r.fetched << ", " << r.inserted << ", "
      << r.error.value_or("<none>") << "}";
}

class FetchTest : public veltora::testing::SourcesTest {
 protected:
  // The base set-up comes first because the config file is written under the home folder it
  // provides. Each test then starts with a config that has one search and no source section.
  void SetUp() override {
    SourcesTest::SetUp();
    secrets_ = {FT_SECRET, FT_TOKEN, ADZUNA_KEY};
    write_config("");
  }

  // config.toml: one search and the given sections.
  void write_config(const std::string& sections) {
    // The whole file is replaced on each call, so sections from an earlier call do not linger. The
    // age of 3 days set here is the value the --days cases expect when the option gives nothing
    // else.
    write_text(home_ / "config.toml", "[general]\nmax_days_old = 3\n\n[[searches]]\nkeywords = \"comptable\"\n\n" + sections);
  }
  // Loaded afresh on each call, so a test may rewrite config.toml or the .env between two runs and
  // simply call this again.
  config::Config cfg() { return config::load_config(); }
  // Adds variables to the data folder's .env.
  void add_env(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Values accumulate in env_ and the full map is handed over each time. A helper can therefore
    // add its variables without dropping those of an earlier helper; for a repeated name the last
    // value wins.
    for (const auto& [k, v] : vars) env_[k] = v;
    use_dotenv({env_.begin(), env_.end()});
  }
  std::map<std::string, std::string> env_;
  std::vector<StubRequest> adzuna_requests() {
    std::vector<StubRequest> out;
    for (const auto& r : stub_->requests())
      if (r.path.starts_with("/v1/api/jobs/fr/search/")) out.push_back(r);
    return out;
  }
  // Opens a new connection on each call. Reading through the pass's own connection would show
  // uncommitted offers as well and make the commit tests meaningless.
  db::Db store() { return db::connect(home_ / "data" / "veltora.db"); }
  // COUNT always yields exactly one row, so the result can be dereferenced even when the table is
  // empty.
  long long offers_visible() { return *store().query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"); }
  std::vector<RunRow> rows() {
    std::vector<RunRow> out;
    // Ordering by id gives the rows in the order the sources were run, and a run is taken as
    // finished when finished_at is not NULL.
    for (const auto& r : store().query("SELECT * FROM fetch_runs ORDER BY id"))
      out.push_back({r.str("source"), !r.is_null("finished_at"), *r.integer("fetched"), *r.integer("inserted"),
                     r.text("error")});
    return out;
  }

  // Gmail: a valid token, then these alert mails in order; a mail without HTML answers 500.
  // `on_read(id)` runs as each mail is asked for.
  void gmail(const std::vector<std::pair<std::string, std::string>>& mails,
             std::function<void(const std::string&)> on_read = {}) {
    // With the keychain off the token is taken from the file written below, so the test does not
    // depend on the machine's own keychain.
    set_env("VELTORA_KEYCHAIN", "off");
    add_env({{"VELTORA_GMAIL_API_URL", stub_->url()}});
    // An hour ahead, so the token is still valid during the test and no refresh is needed. The
    // time is formatted in UTC to match the Z suffix.
    std::time_t t = std::time(nullptr) + 3600;
    char expiry[32];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(expiry, sizeof expiry, "%Y-%m-%dT%H:%M:%SZ", &tm);
    write_text(home_ / "secrets" / "gmail_token.json",
               json::dump(Json{{"token", "ya29.A"},
                               {"refresh_token", "1//R"},
                               {"token_uri", stub_->url("/token")},
                               {"client_id", "c"},
                               {"client_secret", "s"},
                               {"scopes", {"https://www.googleapis.com/auth/gmail.readonly"}},
                               {"expiry", expiry}}));
    // The list keeps the order of the mails given, which is the order in which the tests expect
    // them to be read.
    Json refs = Json::array();
    for (const auto& [id, html] : mails) refs.push_back({{"id", id}});
    stub_->on("GET", "/gmail/v1/users/me/messages", StubResponse::json({{"messages", refs}}));
    for (const auto& [id, html] : mails) {
      // Only the reading of this mail fails: its id is already in the list above, so the pass
      // meets the error midway and not at the start.
      if (html.empty()) {
        stub_->on("GET", "/gmail/v1/users/me/messages/" + id, StubResponse::json({{"error", "panne"}}, 500));
        continue;
      }
      Json payload{{"mimeType", "text/html"},
                   {"headers", {{{"name", "From"}, {"value", "Indeed <alert@indeed.com>"}}}},
                   {"body", {{"data", codec::base64url_encode(html)}}}};
      // internalDate is in milliseconds, hence the factor of 1000. One minute ago keeps the mail
      // well inside the 3 days of the config.
      const StubResponse answer = StubResponse::json(
          {{"id", id}, {"internalDate", std::to_string((std::time(nullptr) - 60) * 1000)}, {"payload", payload}});
      // The hook runs before the answer is returned, so it observes the store at the moment the
      // mail is requested. The handler is called after this function has returned, so it holds its
      // own copies of the id, the hook and the answer.
      if (on_read)
        stub_->on("GET", "/gmail/v1/users/me/messages/" + id, [=, id = id](const StubRequest&) {
          on_read(id);
          return answer;
        });
      else
        stub_->on("GET", "/gmail/v1/users/me/messages/" + id, answer);
    }
  }

  // France Travail: a token, then `per_range` offers per range ("<range>-<i>"); the range
  // `failing` answers 500 every time.
  void france_travail(int per_range, const std::string& failing = "") {
    // Adzuna's address and key are set here but not its application id. Unless adzuna() or the
    // test adds one, an enabled Adzuna source ends on the missing variable without sending a
    // request.
    add_env({{"VELTORA_FT_LOGIN_URL", stub_->url()},
             {"VELTORA_FT_API_URL", stub_->url()},
             {"FRANCE_TRAVAIL_CLIENT_ID", "PAR_id"},
             {"FRANCE_TRAVAIL_CLIENT_SECRET", FT_SECRET},
             {"VELTORA_ADZUNA_URL", stub_->url()},
             {"ADZUNA_APP_KEY", ADZUNA_KEY}});
    stub_->on("POST", "/connexion/oauth2/access_token", StubResponse::json({{"access_token", FT_TOKEN}}));
    // The range is part of each id, so offers of different ranges stay distinct: range 150-299
    // gives 150-299-0, 150-299-1 and so on. With no failing range named, a request that lacks the
    // parameter still gets a 500, because both texts are then empty.
    stub_->on("GET", FT_SEARCH, [=](const StubRequest& r) {
      const std::string range = r.param("range").value_or("");
      if (range == failing) return StubResponse::json({{"message", "panne"}}, 500);
      Json results = Json::array();
      for (int i = 0; i < per_range; ++i)
        results.push_back({{"id", range + "-" + std::to_string(i)},
                           {"intitule", "Comptable " + std::to_string(i)},
                           {"dateCreation", "2026-03-02T08:15:00.000Z"}});
      return StubResponse::json({{"resultats", results}}, 206);
    });
  }
};

// A batch that the store rolls back (as a full disk does; here a trigger ends the
// transaction at the 75th offer) is not counted: the result and the run's row hold what a
// commit kept.
TEST_F(FetchTest, CountsOnlyTheOffersACommitKept) {
  {
    // The trigger is created through a connection closed at the end of this block, before the pass
    // opens its own. RAISE(ROLLBACK) ends the whole transaction, not just the one insert.
    db::Db db = db::connect(cfg().db_path);
    db.script(
        "CREATE TRIGGER cut BEFORE INSERT ON offers WHEN NEW.source_id = 'o75' "
        "BEGIN SELECT RAISE(ROLLBACK, 'database or disk is full'); END");
  }
  const auto results = run(cfg(), {}, {fake("adzuna", 120)});
  ASSERT_EQ(results.size(), 1u);
  // Offers 1 to 50 were committed as a batch. Offers 51 to 74 went in and were undone when the
  // 75th was refused: 75 were received, the refused one included, but only 50 remain.
  EXPECT_EQ(results[0].fetched, 75);
  EXPECT_EQ(results[0].inserted, 50);
  EXPECT_THAT(results[0].error.value_or(""), HasSubstr("database or disk is full"));
  EXPECT_EQ(rows(), (std::vector<RunRow>{{"adzuna", true, 75, 50, results[0].error}}));
  db::Db db = db::connect(cfg().db_path);
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"), 50);
}

// The probe runs before each next offer, so what it sees shows exactly when commits happen.
TEST_F(FetchTest, CommitsAfterEveryFiftiethOfferAndAtTheEnd) {
  std::vector<long long> seen;  // offers another connection sees before each next()
  auto probe = [&](int) { seen.push_back(offers_visible()); };
  const auto results = run(cfg(), {}, {fake("adzuna", 120, {}, probe)});
  ASSERT_EQ(seen.size(), 121u);
  // Integer division rounds down to the last full batch: before offer 50 it gives 0, before 51 it
  // gives 50, and at the final call, 121, it gives 100. The last 20 offers appear only once the
  // stream has ended.
  for (int k = 1; k <= 121; ++k) EXPECT_EQ(seen[k - 1], (k - 1) / 50 * 50) << "before offer " << k;
  EXPECT_EQ(offers_visible(), 120);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source, "adzuna");
  EXPECT_EQ(results[0].fetched, 120);
  EXPECT_EQ(results[0].inserted, 120);
  EXPECT_EQ(results[0].error, std::nullopt);
  EXPECT_EQ(rows(), (std::vector<RunRow>{{"adzuna", true, 120, 120, std::nullopt}}));
}

// A long pass's log is copied into the store while the pass goes on (by then the store's
// file is all the pass has grown), not only at its end.
TEST_F(FetchTest, ALongPassCopiesItsLogIntoTheStoreAsItGoes) {
  const fs::path file = home_ / "data" / "veltora.db";
  std::uintmax_t before = 0;
  bool grew = false;
  auto probe = [&](int k) {
    // The size is taken at the first offer, when the store and its tables already exist, so later
    // growth comes from offers and not from creating the schema.
    if (k == 1) before = fs::file_size(file);
    if (k != 64 * 50 + 1) return;  // 64 commits made
    const auto until = std::chrono::steady_clock::now() + veltora::testing::scaled(std::chrono::seconds(10));
    // The probe runs inside the pass and holds it up, so growth seen here cannot come from the end
    // of the pass. The deadline turns a copy that does not happen into a failed test instead of an
    // endless wait.
    while (!(grew = fs::file_size(file) > before) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  const auto results = run(cfg(), {}, {fake("adzuna", 64 * 50 + 10, {}, probe)});
  EXPECT_TRUE(grew) << "the store's file stayed at " << before << " bytes";
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].inserted, 64 * 50 + 10);
  EXPECT_EQ(results[0].error, std::nullopt);
  EXPECT_EQ(offers_visible(), 64 * 50 + 10);
}

// A request of the source never waits with offers uncommitted: the offers of each page are
// in the store before the next page is asked for, and the cadence of 50 holds within a page.
TEST_F(FetchTest, NoTransactionStaysOpenAcrossARequest) {
  struct Case {
    int page;
    std::vector<std::pair<int, long long>> visible;  // before offer k, offers another connection sees
  };
  // The cadence counts from the start of the pass, not from the last commit. With pages of 70,
  // commits fall after offers 50, 70 and 100, so 100 are visible before offer 120, where counting
  // from 70 would still show 70. With pages of 30 the end of the fourth page commits all 120
  // before the final call.
  const Case cases[] = {
      {30, {{1, 0}, {30, 0}, {31, 30}, {61, 60}, {91, 90}, {101, 100}, {120, 100}, {121, 120}}},
      {70, {{1, 0}, {50, 0}, {51, 50}, {70, 50}, {71, 70}, {120, 100}, {121, 100}}},
      {1, {{1, 0}, {2, 1}, {50, 49}, {121, 120}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // Each case needs an empty store: ids o1 to o120 are the same in all of them, so leftovers
    // would already be visible before the first offer.
    fs::remove_all(home_ / "data");
    std::map<int, long long> seen;
    auto probe = [&](int k) { seen[k] = offers_visible(); };
    run(cfg(), {}, {fake("adzuna", 120, {}, probe, "o", nullptr, c.page)});
    for (const auto& [k, n] : c.visible) EXPECT_EQ(seen[k], n) << "before offer " << k;
    EXPECT_EQ(offers_visible(), 120);
  }
}

// The same through real sources: an alert mail is asked for only once the offers of the ones
// before it are committed. A search page is read ahead, while the page before it is stored,
// but the fetch never waits for its answer inside a transaction: the service holds page 2
// until another connection sees every offer of page 1 and can write beside the fetch.
TEST_F(FetchTest, WhatARealSourceHandedOutIsCommittedBeforeItsNextRequest) {
  write_config("[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n");
  std::map<std::string, long long> seen;
  // The mails hold 3, 2 and 1 offers, so the counts seen when each is requested should be 0, then
  // 3, then 3 + 2 = 5.
  gmail({{"m1", indeed_alert({"a1b2c3d4e5f60718", "b1b2c3d4e5f60718", "c1b2c3d4e5f60718"})},
         {"m2", indeed_alert({"d1b2c3d4e5f60718", "e1b2c3d4e5f60718"})},
         {"m3", indeed_alert({"f1b2c3d4e5f60718"})}},
        [&](const std::string& id) { seen[id] = offers_visible(); });
  const auto results = run(cfg());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].fetched, 6);
  EXPECT_EQ(seen, (std::map<std::string, long long>{{"m1", 0}, {"m2", 3}, {"m3", 5}}));

  // An Adzuna page whose unreadable items leave fewer than 50 offers, so only the wait for
  // the next page commits them.
  write_config("[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = 100\n\n[gmail]\nenabled = false\n");
  add_env({{"VELTORA_ADZUNA_URL", stub_->url()}, {"ADZUNA_APP_ID", "id-1"}, {"ADZUNA_APP_KEY", ADZUNA_KEY}});
  std::vector<long long> before_answer;
  std::vector<bool> could_write;
  // This handler checks two things on each page request: how many offers are committed, and
  // whether another connection can take the write lock. The store still holds the 6 mail offers,
  // so page 1 sees 6 and page 2 must see 6 + 47.
  stub_->on("GET", ADZUNA_SEARCH, [&](const StubRequest& r) {
    const std::string page = r.path.substr(r.path.rfind('/') + 1);
    if (page == "2") {
      // Inside this namespace testing:: means veltora::testing, which is why googletest's own
      // names are written with a leading ::. The deadline lets the assertions below report a
      // missing commit instead of hanging.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10) * testing::time_scale();
      while (offers_visible() < 6 + 47 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    before_answer.push_back(offers_visible());
    db::Db beside = store();
    // With no busy timeout, BEGIN IMMEDIATE fails at once if the pass holds a write transaction. A
    // waiting connection could succeed later and hide the lock.
    sqlite3_busy_timeout(beside.handle(), 0);
    could_write.push_back(sqlite3_exec(beside.handle(), "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr) ==
                          SQLITE_OK);
    Json results = Json::array();
    for (int i = 0; i < 50; ++i) {
      Json item{{"id", page + "-" + std::to_string(i)}, {"title", "Dev"}};
      // Items 3, 20 and 37 of each page get no link and are not stored, leaving 47. That is below
      // the cadence of 50, so the batch rule alone would not commit page 1.
      if (i % 17 != 3) item["redirect_url"] = "https://ex.test/" + page + "-" + std::to_string(i);
      results.push_back(item);
    }
    return StubResponse::json({{"results", results}, {"count", 100}});
  });
  run(cfg());
  EXPECT_EQ(before_answer, (std::vector<long long>{6, 6 + 47}));
  EXPECT_EQ(could_write, (std::vector<bool>{true, true}));
  EXPECT_EQ(offers_visible(), 6 + 47 + 47);
}

TEST_F(FetchTest, AFailureEndsOnlyItsSourceAndKeepsWhatWasStored) {
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string error;
    bool logged;  // an ERROR line "Échec de adzuna"
  };
  // A message meant for the user is recorded as it stands and not logged as an error; other
  // failures carry their kind as a prefix, and an exception of no special type becomes "Error: ".
  // Code 5 is SQLITE_BUSY, for which the row holds advice instead of the technical text.
  const std::vector<Case> cases = {
      {"user message", [] { throw OperationError("Session expirée : reconnecte-toi"); },
       "Session expirée : reconnecte-toi", false},
      {"status", [] { throw http::StatusError("GET https://ex.test/s : HTTP 502 Bad Gateway", "GET", "https://ex.test/s", 502,
                                  "Bad Gateway"); },
       "StatusError: GET https://ex.test/s : HTTP 502 Bad Gateway", true},
      {"answer", [] { throw sources::AnswerError("GET https://ex.test/s : réponse inattendue (pas du JSON)"); },
       "AnswerError: GET https://ex.test/s : réponse inattendue (pas du JSON)", true},
      // A fault of the store is told as the user must read it, with what to do.
      {"store", [] { throw db::DbError("database is locked", 5); }, std::string(faults::STORE_BUSY), true},
      {"other", [] { throw std::runtime_error("boom"); }, "Error: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    // Captured log lines add up over the cases, so each case compares with the count taken before
    // its run.
    const std::size_t errors_before = out_->lines("ERROR", "veltora.fetch").size();
    // The failing source sits between two healthy ones, which shows that the earlier result is
    // kept and the later source still runs. It fails after 53 offers so that 3 remain beyond the
    // batch of 50.
    const auto results = run(cfg(), {},
                             {fake("france_travail", 2, {}, {}, "f"), fake("adzuna", 53, c.fail, {}, "a"),
                              fake("gmail", 1, {}, {}, "g")});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].error, c.error);
    EXPECT_EQ(results[1].fetched, 53);
    EXPECT_EQ(rows(), (std::vector<RunRow>{{"france_travail", true, 2, 2, std::nullopt},
                                           {"adzuna", true, 53, 53, c.error},
                                           {"gmail", true, 1, 1, std::nullopt}}));
    EXPECT_EQ(offers_visible(), 2 + 53 + 1);  // the 3 after the last commit too
    const auto errors = out_->lines("ERROR", "veltora.fetch");
    ASSERT_EQ(errors.size(), errors_before + (c.logged ? 1 : 0));
    if (c.logged) {
      // The log keeps the technical cause.
      const std::string logged = c.name == "store" ? "DbError: database is locked" : c.error;
      EXPECT_THAT(errors.back(), HasSubstr("Échec de adzuna : " + logged));
    }
  }
}

TEST_F(FetchTest, OnlyAndDisabledSourcesGetNoRowAndNoResult) {
  struct Case {
    std::string sections;
    std::vector<std::string> only;
    std::vector<std::string> ran;
    std::vector<std::string> info;  // "... désactivé dans config.toml" lines
  };
  // A disabled source is announced only if this run would have included it: naming gmail while it
  // is off gives a line, but adzuna being off is not mentioned when only the other two were asked
  // for. The fourth case also shows that sources run in their own order, not in the order they
  // were named.
  const std::vector<Case> cases = {
      {"[gmail]\nenabled = false\n", {"gmail"}, {}, {"gmail désactivé dans config.toml"}},
      {"[france_travail]\nmax_results = 10\n", {}, {"france_travail", "adzuna", "gmail"}, {}},
      {"[adzuna]\nenabled = false\n", {}, {"france_travail", "gmail"}, {"adzuna désactivé dans config.toml"}},
      {"[adzuna]\nenabled = false\n", {"gmail", "france_travail"}, {"france_travail", "gmail"}, {}},
      {"[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n", {}, {},
       {"france_travail désactivé dans config.toml", "adzuna désactivé dans config.toml",
        "gmail désactivé dans config.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sections);
    fs::remove_all(home_ / "data");
    write_config(c.sections);
    const std::size_t info_before = out_->lines("INFO", "veltora.fetch").size();
    int calls = 0;
    const auto results = run(cfg(), c.only,
                             {fake("france_travail", 1, {}, {}, "f", &calls), fake("adzuna", 1, {}, {}, "a", &calls),
                              fake("gmail", 1, {}, {}, "g", &calls)});
    std::vector<std::string> ran, row_sources, info;
    for (const auto& r : results) ran.push_back(r.source);
    for (const auto& r : rows()) row_sources.push_back(r.source);
    const auto lines = out_->lines("INFO", "veltora.fetch");
    // Keeps the message alone by cutting each new line after its first colon and space.
    for (std::size_t i = info_before; i < lines.size(); ++i) info.push_back(lines[i].substr(lines[i].find(": ") + 2));
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(row_sources, c.ran);
    EXPECT_EQ(calls, static_cast<int>(c.ran.size()));  // a skipped source is never asked
    EXPECT_EQ(info, c.info);
  }
}

// The second pass hands out a1 to a5, of which a1 to a3 are already stored, so 5 are fetched and 2
// inserted.
TEST_F(FetchTest, KnownOffersCountAsFetchedNotInserted) {
  run(cfg(), {}, {fake("adzuna", 3, {}, {}, "a")});
  const auto again = run(cfg(), {}, {fake("adzuna", 5, {}, {}, "a")});
  EXPECT_EQ(again.at(0).fetched, 5);
  EXPECT_EQ(again.at(0).inserted, 2);
  EXPECT_EQ(offers_visible(), 5);
}

// The real sources against stubs: Adzuna without its id, France Travail before it and the
// mailbox after it run normally.
TEST_F(FetchTest, AMissingAdzunaIdIsRecordedAndTheOtherSourcesRun) {
  france_travail(3);
  gmail({{"18c1", indeed_alert({"a1b2c3d4e5f60718", "0f9e8d7c6b5a4321"})}});
  write_config("[france_travail]\nmax_results = 3\n");
  const auto results = run(cfg());
  ASSERT_EQ(results.size(), 3u);
  const std::string missing = "Variable d'environnement manquante : ADZUNA_APP_ID (voir .env.example)";
  EXPECT_EQ(rows(), (std::vector<RunRow>{{"france_travail", true, 3, 3, std::nullopt},
                                         {"adzuna", true, 0, 0, missing},
                                         {"gmail", true, 2, 2, std::nullopt}}));
  EXPECT_EQ(results[1].error, missing);
  // The run is recorded under gmail, but the offers themselves belong to indeed; the via column is
  // what links them back to the mailbox.
  const auto vias = store().query("SELECT via FROM offers WHERE source = 'indeed' ORDER BY id");
  ASSERT_EQ(vias.size(), 2u);
  EXPECT_EQ(vias[0].str("via"), "gmail:indeed");
  // The missing variable is noticed before anything is sent, and as a message for the user it
  // leaves no ERROR line either.
  EXPECT_TRUE(adzuna_requests().empty());
  EXPECT_TRUE(out_->lines("ERROR", "veltora.fetch").empty());
}

TEST_F(FetchTest, AFranceTravailFailureOnItsThirdRangeKeepsTheFirstTwo) {
  // Ranges are 150 wide, so 600 results would take four. The third, 300-449, fails: the 300 offers
  // of the first two stay and the count stops there.
  france_travail(150, "300-449");
  write_config("[france_travail]\nmax_results = 600\n\n[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n");
  const auto results = run(cfg());
  ASSERT_EQ(results.size(), 1u);
  const std::string error = "StatusError: GET " + stub_->url(FT_SEARCH) + " : HTTP 500 Internal Server Error";
  EXPECT_EQ(rows(), (std::vector<RunRow>{{"france_travail", true, 300, 300, error}}));
  EXPECT_EQ(offers_visible(), 300);
}

// France Travail's items, as its search answers them: the first already in the stored form
// (the service's key order, ", " and ": ", letters as they are), the second indented over
// lines with escapes, as a proxy or another version of the service may send it.
constexpr std::string_view FT_STORED_ITEM =
    R"({"id": "201XKQT", "intitule": "Comptable unique H/F", "description": "Vous tenez la comptabilité )"
    R"(générale.\nPoste à pourvoir rapidement.", "dateCreation": "2026-03-02T08:15:00.000Z", )"
    R"("dateActualisation": "2026-03-03T10:02:11.000Z", "lieuTravail": {"libelle": "69 - LYON 03", )"
    R"("latitude": 45.759, "longitude": 4.8499, "codePostal": "69003", "commune": "69383"}, "romeCode": "M1203", )"
    R"("entreprise": {"nom": "CABINET DURAND", "entrepriseAdaptee": false}, "typeContrat": "CDI", )"
    R"("typeContratLibelle": "Contrat à durée indéterminée", "salaire": {"libelle": "Annuel de 32000,00 )"
    R"(Euros à 36000,00 Euros"}, "nombrePostes": 1, "qualitesProfessionnelles": [{"libelle": "Rigueur", )"
    R"("description": "Respecte les règles."}], "origineOffre": {"origine": "1", "urlOrigine": )"
    R"("https://candidat.francetravail.fr/offres/recherche/detail/201XKQT"}})";
// The j delimiter is needed because the text contains a closing parenthesis followed by a quote,
// which would end a plain raw string. Being raw, the escapes reach the parser as the service would
// send them.
constexpr std::string_view FT_INDENTED_ITEM = R"j({
      "id" : "201XKQV",
      "intitule" : "Aide-comptable (H\/F)",
      "dateCreation" : "2026-03-01T07:00:00.000Z",
      "lieuTravail" : { "libelle" : "69 - VILLEURBANNE", "latitude" : 45.7700, "longitude" : 4.8800 },
      "entreprise" : { "nom" : "SARL PR\u00c9VOST \u0026 FILS" },
      "salaire" : { "libelle" : "Mensuel de 2100.0 Euros" },
      "competences" : [ { "code" : "121723", "libelle" : "Saisir les \u00e9critures", "exigence" : "E" } ]
    })j";
// What the indented item becomes: escapes are decoded, spacing is unified and 45.7700 is written
// 45.77. Key order is kept, and the 2100.0 inside a text is left alone because it is not a number
// there.
constexpr std::string_view FT_INDENTED_STORED =
    R"j({"id": "201XKQV", "intitule": "Aide-comptable (H/F)", "dateCreation": "2026-03-01T07:00:00.000Z", )j"
    R"("lieuTravail": {"libelle": "69 - VILLEURBANNE", "latitude": 45.77, "longitude": 4.88}, )"
    R"("entreprise": {"nom": "SARL PRÉVOST & FILS"}, "salaire": {"libelle": "Mensuel de 2100.0 Euros"}, )"
    R"("competences": [{"code": "121723", "libelle": "Saisir les écritures", "exigence": "E"}]})";

// Each stored raw is the service's own item, in the stored form, whether the page's items
// could be told apart by their bytes or not (a list holding an item that is no object).
TEST_F(FetchTest, FranceTravailOffersKeepTheirItemAsTheServiceWroteIt) {
  struct Case {
    std::string name, between;
    std::size_t refused;
  };
  for (const Case& c : {Case{"two offers", ",\n    ", 0}, Case{"an item that is no offer between", ", 42, ", 1}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / "data");
    // Called for the token and the addresses only; its search answer is replaced below by a body
    // written byte for byte.
    france_travail(0);
    const std::string body = "{\"resultats\": [" + std::string(FT_STORED_ITEM) + c.between +
                             std::string(FT_INDENTED_ITEM) +
                             "],\n \"filtresPossibles\": [{\"filtre\": \"typeContrat\", \"agregation\": "
                             "[{\"valeurPossible\": \"CDI\", \"nbResultats\": 2}]}]}";
    stub_->set("GET", FT_SEARCH, StubResponse::text(body, 206, "application/json"));
    write_config("[france_travail]\nmax_results = 150\n\n[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n");
    const auto results = run(cfg());
    ASSERT_EQ(results.size(), 1u);
    // The stray 42 neither counts as an offer nor ends the source: both real items are stored and
    // no error is recorded.
    EXPECT_EQ(results[0].inserted, 2);
    EXPECT_EQ(results[0].error, std::nullopt);
    const auto stored = store().query("SELECT source_id, raw FROM offers ORDER BY id");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].str("source_id"), "201XKQT");
    EXPECT_EQ(stored[0].str("raw"), FT_STORED_ITEM);
    EXPECT_EQ(stored[1].str("raw"), FT_INDENTED_STORED);
    // The warnings are counted from the start of the test, with no baseline. This works because
    // the first case logs none; a case added after one that warns would have to allow for the
    // earlier lines.
    EXPECT_EQ(out_->lines("WARNING", "veltora.sources.france_travail").size(), c.refused);
  }
}

TEST_F(FetchTest, TheMailboxPassRecordsItsDisconnectionOrItsFailureAfterWhatItStored) {
  write_config("[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n");
  set_env("VELTORA_KEYCHAIN", "off");
  // No token file exists yet, so this pass records a disconnection. It is a state for the user to
  // act on, and so is kept out of the ERROR log.
  auto results = run(cfg());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, NEVER_AUTHORISED);
  EXPECT_TRUE(sources::mailbox::is_disconnected(rows().back().error));
  EXPECT_TRUE(out_->lines("ERROR", "veltora.fetch").empty());

  // The second mail fails: the offers of the first stay, the error is not a disconnection.
  gmail({{"18c1", indeed_alert({"a1b2c3d4e5f60718"})}, {"18c2", ""}, {"18c3", indeed_alert({"0f9e8d7c6b5a4321"})}});
  results = run(cfg());
  ASSERT_EQ(results.size(), 1u);
  // The third mail could be read, but the source ends at the second, so only the first mail's
  // offer is there.
  EXPECT_EQ(results[0].fetched, 1);
  EXPECT_EQ(results[0].error,
            "StatusError: GET " + stub_->url("/gmail/v1/users/me/messages/18c2") + " : HTTP 500 Internal Server Error");
  EXPECT_FALSE(sources::mailbox::is_disconnected(results[0].error));
  // The store also keeps the row of the earlier disconnected pass, so the new one is the last.
  EXPECT_EQ(rows().back(), (RunRow{"gmail", true, 1, 1, results[0].error}));
  EXPECT_EQ(offers_visible(), 1);
  EXPECT_EQ(out_->lines("ERROR", "veltora.fetch").size(), 1u);
}

// --- the fetch command -----------------------------------------------------------------

TEST(FetchLine, Layout) {
  struct Case {
    RunResult result;
    std::string line;
  };
  // Column widths are minimums: a long name or a seven-digit count pushes the rest of the line to
  // the right instead of being cut. An error that is present but empty still prints as ERREUR,
  // because the test is whether there is one, not whether it has text.
  const std::vector<Case> cases = {
      {{"adzuna", 120, 7, std::nullopt}, "adzuna            120 récupérées      7 nouvelles  ok"},
      {{"france_travail", 0, 0, "Variable d'environnement manquante : X (voir .env.example)"},
       "france_travail      0 récupérées      0 nouvelles  ERREUR — Variable d'environnement manquante : X (voir "
       ".env.example)"},
      {{"gmail", 1234567, 123456, std::nullopt}, "gmail           1234567 récupérées  123456 nouvelles  ok"},
      {{"une_source_au_long_nom", 1, 1, ""}, "une_source_au_long_nom     1 récupérées      1 nouvelles  ERREUR — "},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::fetch_line(c.result), c.line);
}

class FetchCommandTest : public FetchTest {
 protected:
  // Runs the command inside the test process with both streams captured, so that exit code, output
  // and error text can be checked separately.
  CliRun cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = cli::main(args, out, err);
    errors_.push_back(out.str() + err.str());  // checked for secrets at the end
    return {code, out.str(), err.str()};
  }
  // Adzuna answers one page of `n` offers for every search.
  void adzuna(int n) {
    add_env({{"VELTORA_ADZUNA_URL", stub_->url()}, {"ADZUNA_APP_ID", "id-1"}, {"ADZUNA_APP_KEY", ADZUNA_KEY}});
    // The same ids come back for every request, so a second run finds them all known, and a count
    // equal to n tells the source there is no further page.
    stub_->on("GET", ADZUNA_SEARCH, [n](const StubRequest&) {
      Json results = Json::array();
      for (int i = 0; i < n; ++i)
        results.push_back({{"id", std::to_string(i)}, {"title", "Dev"}, {"redirect_url", "https://ex.test/" + std::to_string(i)}});
      return StubResponse::json({{"results", results}, {"count", n}});
    });
  }
};

TEST_F(FetchCommandTest, PrintsOneLinePerSourceAndExitsOneOnAnyError) {
  // The first range fails, so France Travail ends with nothing fetched while Adzuna still stores
  // its 4 offers. One failed source is enough for exit code 1.
  france_travail(2, "0-149");
  adzuna(4);
  write_config("[gmail]\nenabled = false\n");
  const CliRun r = cli({"fetch"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "france_travail      0 récupérées      0 nouvelles  ERREUR — StatusError: GET " + stub_->url(FT_SEARCH) +
                " : HTTP 500 Internal Server Error\n"
                "adzuna              4 récupérées      4 nouvelles  ok\n");
  // A source's failure is part of its line on standard output; standard error stays empty.
  EXPECT_EQ(r.err, "");

  // Everything known by now: nothing new, no error, 0.
  write_config("[france_travail]\nenabled = false\n\n[gmail]\nenabled = false\n");
  const CliRun again = cli({"fetch"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, "adzuna              4 récupérées      0 nouvelles  ok\n");
}

TEST_F(FetchCommandTest, EverySourceOffPrintsNothing) {
  write_config("[france_travail]\nenabled = false\n\n[adzuna]\nenabled = false\n\n[gmail]\nenabled = false\n");
  const CliRun r = cli({"fetch"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(rows().empty());
}

TEST_F(FetchCommandTest, OnlyAndDays) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> days_sent;  // max_days_old of each Adzuna request
    std::vector<std::string> sources;    // rows written by this command
  };
  // --days 0 falls back to the 3 days of the config, while 12 replaces it. --only accepts several
  // names or the = form, and the options may come in either order. When only France Travail is
  // asked, no Adzuna request is expected at all.
  const std::vector<Case> cases = {
      {{"fetch", "--only", "adzuna"}, {"3"}, {"adzuna"}},
      {{"fetch", "--only", "adzuna", "--days", "0"}, {"3"}, {"adzuna"}},
      {{"fetch", "--days", "12", "--only", "adzuna"}, {"12"}, {"adzuna"}},
      {{"fetch", "--only", "france_travail", "adzuna"}, {"3"}, {"france_travail", "adzuna"}},
      {{"fetch", "--only=france_travail"}, {}, {"france_travail"}},
  };
  write_config("[gmail]\nenabled = false\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    fs::remove_all(home_ / "data");
    // The reset keeps requests of the previous case out of adzuna_requests(), and is why both
    // services are registered again straight after.
    stub_->reset();
    adzuna(1);
    france_travail(1);
    const CliRun r = cli(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> days, sources;
    for (const auto& req : adzuna_requests()) days.push_back(req.param("max_days_old").value_or(""));
    for (const auto& row : rows()) sources.push_back(row.source);
    EXPECT_EQ(days, c.days_sent);
    EXPECT_EQ(sources, c.sources);
  }
  // An unknown source, a missing value and a number that is not one are refused as usage errors,
  // with code 2. Indeed is refused because its offers arrive through the gmail source and it is
  // not a source to fetch by itself.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"fetch", "--only", "indeed"}, {"fetch", "--only"}, {"fetch", "--days", "deux"}}) {
    const CliRun r = cli(refused);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(refused);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(FetchCommandTest, AUserMessageOutsideTheSourcesExitsTwo) {
  // Without its config the command fails before any source starts, so there is no source line to
  // print. Code 2 sets this apart from code 1, where sources ran and one of them failed.
  fs::remove(home_ / "config.toml");
  const CliRun r = cli({"fetch"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, ::testing::StartsWith("Erreur : "));
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace veltora::fetch

// The refresh pipeline with stand-in steps, its schedule, and the automatic refresh's loop
// run on a fake clock whose pauses return at once.
#include "support/capture.hpp"
#include "support/fixtures.hpp"
#include "support/store_lock.hpp"

#include "veltora/account.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/http.hpp"
#include "veltora/llm.hpp"
#include "veltora/auto_refresh.hpp"
#include "veltora/refresh.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/utc_time.hpp"
#include "veltora/sources/sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <vector>

namespace veltora::refresh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::write_text;
namespace fs = std::filesystem;

// onboarded = true lets the automatic loop refresh; without it the turns are skipped. The period
// of 4 hours is the 4 * 3600 found in the expected pauses.
constexpr const char* BASE_CONFIG =
    "[general]\nauto_refresh_hours = 4\n\n[profile]\nonboarded = true\n\n[gmail]\nenabled = false\n";

class RefreshTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    write_text(home_ / "config.toml", BASE_CONFIG);
    live_ = std::make_unique<config::LiveConfig>(config::load_config());
    db::connect(live_->get()->db_path);  // the store exists before the loop reads it
  }
  void TearDown() override {
    // The steps and the lock belong to the whole process. The lambdas refer to this fixture and to
    // locals of the test, so they would dangle in the next one. A test that stopped at a failed
    // ASSERT may still hold the lock, which would make later refreshes skip their turn.
    set_steps({});
    if (REFRESH_LOCK.held()) REFRESH_LOCK.unlock();
    HomeTest::TearDown();
  }

  // Steps that reach nothing outside and record what ran.
  Steps recording() {
    // The defaults report no open batch, so the loop goes straight on to wait for the next
    // refresh. The fetch stores no run either, which leaves the due time where it was; fetching()
    // below adds one.
    Steps s;
    s.fetch = [this](const config::Config&) {
      calls_.push_back("fetch");
      return std::vector<fetch::RunResult>{};
    };
    s.enrich = [this](const config::Config&) {
      calls_.push_back("enrich");
      return enrich::EnrichSummary{};
    };
    s.score = [this](const config::Config&, bool batch) {
      calls_.push_back(batch ? "score(lot)" : "score");
      return scoring::ScoreSummary{};
    };
    s.replies = [this](const config::Config&) {
      calls_.push_back("replies");
      return replies::RepliesSummary{};
    };
    s.has_open_batches = [](const config::Config&) { return false; };
    s.collect_open = [](const config::Config&) { return scoring::ScoreSummary{}; };
    return s;
  }

  // Stores a finished run, a success when error is left out. It is committed on a connection of
  // its own, so that the loop, which is given only the configuration and opens the store itself,
  // sees it.
  void add_run(const std::string& source, double finished, std::optional<std::string> error = std::nullopt) {
    db::Db conn = db::connect(live_->get()->db_path);
    const std::string at = format_utc(finished);
    conn.execute("INSERT INTO fetch_runs (source, started_at, finished_at, error) VALUES (?, ?, ?, ?)",
                 {source, at, at, error});
    conn.commit();
  }

  std::unique_ptr<config::LiveConfig> live_;
  std::vector<std::string> calls_;
};

// --- the pipeline --------------------------------------------------------------------------

TEST_F(RefreshTest, StepsRunInOrderAndTheirErrorsKeepTheirOrder) {
  // Expected problem for a step that gives only lines of text: with no typed failure to read, the
  // kind is "other" and the status and the offer are null.
  const auto told = [](std::string step, std::optional<std::string> source, std::optional<std::string> item,
                       std::string message) {
    return Json{{"step", step},   {"source", source ? Json(*source) : Json()}, {"item", item ? Json(*item) : Json()},
                {"offer", Json()}, {"kind", "other"}, {"status", Json()}, {"message", message}};
  };
  Steps s = recording();
  s.fetch = [this](const config::Config&) {
    calls_.push_back("fetch");
    // The last number of a row is the inserted count: 0 + 5 + 2 makes the 7 expected below.
    // Gmail's 2 count although its run has an error.
    return std::vector<fetch::RunResult>{{"france_travail", 0, 0, "HTTP 503 : service indisponible"},
                                         {"adzuna", 12, 5, std::nullopt},
                                         {"gmail", 3, 2, "Gmail déconnecté : autorise à nouveau"}};
  };
  s.enrich = [this](const config::Config&) {
    calls_.push_back("enrich");
    enrich::EnrichSummary e;
    e.checked = 5;
    e.enriched = 2;
    return e;
  };
  s.score = [this](const config::Config&, bool batch) {
    calls_.push_back(batch ? "score(lot)" : "score");
    scoring::ScoreSummary c;
    c.scored = 4;
    c.prefiltered = 1;
    c.submitted = 0;
    c.cost_usd = 0.01234;
    c.errors = {"17 : réponse illisible", "18 : refus"};
    return c;
  };
  s.replies = [this](const config::Config&) {
    calls_.push_back("replies");
    replies::RepliesSummary r;
    r.checked = 5;
    r.automatic = 1;
    r.pending = 2;
    r.cost_usd = 0.0031;
    r.errors = {"Votre candidature : délai dépassé"};
    return r;
  };
  set_steps(s);
  const Json result = refresh(*live_->get());
  EXPECT_THAT(calls_, ElementsAre("fetch", "enrich", "score", "replies"));
  // Lines come in the order of the steps, each with its prefix: the source, "non classée" or "mail
  // non classé". The costs of scoring and replies add up to 0.01544, rounded to 0.015.
  EXPECT_EQ(json::dump(result),
            json::dump(Json{{"inserted", 7},
                            {"enriched", 2},
                            {"scored", 4},
                            {"prefiltered", 1},
                            {"submitted", 0},
                            {"replies_auto", 1},
                            {"replies_pending", 2},
                            {"cost_usd", 0.015},
                            {"errors",
                             {"france_travail : HTTP 503 : service indisponible",
                              "gmail : Gmail déconnecté : autorise à nouveau", "non classée 17 : réponse illisible",
                              "non classée 18 : refus", "mail non classé Votre candidature : délai dépassé"}},
                            // Steps that gave lines without their failures: each told as it stands.
                            {"problems", Json::array({told("fetch", "france_travail", {}, "HTTP 503 : service indisponible"),
                                                      told("fetch", "gmail", {}, "Gmail déconnecté : autorise à nouveau"),
                                                      told("score", {}, "17 : réponse illisible", "17 : réponse illisible"),
                                                      told("score", {}, "18 : refus", "18 : refus"),
                                                      told("replies", {}, "Votre candidature : délai dépassé",
                                                           "Votre candidature : délai dépassé")})}}));
  calls_.clear();
  // The second argument reaches the scoring step as its batch flag; the same four steps run in the
  // same order.
  refresh(*live_->get(), true);
  EXPECT_THAT(calls_, ElementsAre("fetch", "enrich", "score(lot)", "replies"));
}

// Beside each error line, the same failure as the interface reads it: the step, the source
// or the item the line names, and why, from the failure's type and never from its text.
TEST_F(RefreshTest, EachErrorLineHasItsProblemWithStepItemKindAndStatus) {
  write_text(home_ / "config.toml", std::string(BASE_CONFIG) + "\n[adzuna]\nenabled = true\n");
  const config::Config config = config::load_config();
  const std::string jobs = "https://api.adzuna.test/v1/api/jobs/fr/search/1";
  // Goes through the real fetch::run with a table of one source, so the line and the problem are
  // those the fetch makes from the exception, not texts given by the test. If the given function
  // returns without throwing, the logic_error shows up as a wrong line.
  const auto source_fails = [](std::function<void()> fail) {
    return [fail](Steps& s) {
      s.fetch = [fail](const config::Config& c) {
        const std::vector<fetch::Source> table = {
            {"adzuna", [fail](const config::Config&) -> sources::OfferStream {
               fail();
               throw std::logic_error("the source was meant to fail");
             }}};
        return fetch::run(c, {}, table);
      };
    };
  };
  // Here the step itself succeeds: the failure is recorded on the summary with fail, as for one
  // offer among others.
  const auto offer_fails = [](faults::ItemFailure failure) {
    return [failure](Steps& s) {
      s.score = [failure](const config::Config&, bool) {
        scoring::ScoreSummary summary;
        summary.fail(failure);
        return summary;
      };
    };
  };
  // The exception is taken by reference, so faults::cause can still see its real type, on which
  // the kind depends; what() only gives the message.
  const auto item = [](std::string name, std::optional<long long> offer, const std::exception& e) {
    return faults::ItemFailure{std::move(name), offer, faults::cause(e), e.what()};
  };
  const llm::ApiError overloaded("Erreur de l'API Anthropic (HTTP 529 overloaded_error) : Overloaded", 529,
                                 "overloaded_error");
  // Status 0 goes with a connection that failed; the problem then has a null status and the kind
  // "unreachable".
  const llm::ConnectionError no_model(
      "API Anthropic injoignable : POST https://api.anthropic.test/v1/messages : connexion impossible", 0,
      "connection");
  const llm::ApiError batch_down("Erreur de l'API Anthropic (HTTP 500 api_error) : Internal server error", 500,
                                 "api_error");
  const LLMError cut("réponse tronquée (max_tokens)");

  struct Case {
    std::string name;
    std::function<void(Steps&)> fails;
    std::string line;
    Json problem;
  };
  const Json null;
  // The line may name the exception's type where the message does not: "adzuna : StatusError: HTTP
  // 401" against "HTTP 401". A lost session and a full disk show a plain sentence in both. Among
  // the HTTP statuses used here, 401 gives "denied", 500 and 503 give "down", and 529 gives
  // "overloaded".
  const std::vector<Case> cases = {
      {"a source refusing the credentials",
       source_fails([&] { throw http::StatusError("HTTP 401 Unauthorized : GET " + jobs, "GET", jobs, 401, "Unauthorized"); }),
       "adzuna : StatusError: HTTP 401 Unauthorized : GET " + jobs,
       {{"step", "fetch"}, {"source", "adzuna"}, {"item", null}, {"offer", null}, {"kind", "denied"}, {"status", 401},
        {"message", "HTTP 401 Unauthorized : GET " + jobs}}},
      {"a source that does not answer in time",
       source_fails([&] {
         throw http::TransportError("GET " + jobs + " : délai dépassé", "GET", jobs, http::TransportError::Kind::timeout,
                                    "délai dépassé");
       }),
       "adzuna : TransportError: GET " + jobs + " : délai dépassé",
       {{"step", "fetch"}, {"source", "adzuna"}, {"item", null}, {"offer", null}, {"kind", "timeout"}, {"status", null},
        {"message", "GET " + jobs + " : délai dépassé"}}},
      {"a source answering something else",
       source_fails([&] { throw sources::AnswerError("GET " + jobs + " : réponse inattendue (pas du JSON)"); }),
       "adzuna : AnswerError: GET " + jobs + " : réponse inattendue (pas du JSON)",
       {{"step", "fetch"}, {"source", "adzuna"}, {"item", null}, {"offer", null}, {"kind", "answer"}, {"status", null},
        {"message", "GET " + jobs + " : réponse inattendue (pas du JSON)"}}},
      {"a relayed source without a session", source_fails([] { account::token(); }),
       "adzuna : Session expirée : reconnecte-toi",
       {{"step", "fetch"}, {"source", "adzuna"}, {"item", null}, {"offer", null}, {"kind", "session"}, {"status", null},
        {"message", "Session expirée : reconnecte-toi"}}},
      {"a source stopped by a full disk",
       source_fails([] {
         // Only the error code tells that the disk is full: the text "write" given here is
         // replaced in both the line and the message.
         throw std::filesystem::filesystem_error("write", std::make_error_code(std::errc::no_space_on_device));
       }),
       "adzuna : Disque plein : rien n'a été enregistré. Libère de la place puis réessaie.",
       {{"step", "fetch"}, {"source", "adzuna"}, {"item", null}, {"offer", null}, {"kind", "disk"}, {"status", null},
        {"message", "Disque plein : rien n'a été enregistré. Libère de la place puis réessaie."}}},
      {"scoring without a CV",
       [](Steps& s) {
         // Calls the real load_cv with a configuration that names no CV, so the step throws.
         s.score = [](const config::Config& c, bool) -> scoring::ScoreSummary {
           scoring::load_cv(c);
           return {};
         };
       },
       "CV introuvable : renseigne [profile] cv_fr dans config.toml",
       {{"step", "score"}, {"source", null}, {"item", null}, {"offer", null}, {"kind", "cv"}, {"status", null},
        {"message", "CV introuvable : renseigne [profile] cv_fr dans config.toml"}}},
      {"one offer with the model overloaded", offer_fails(item("17", 17, overloaded)),
       "non classée 17 : Erreur de l'API Anthropic (HTTP 529 overloaded_error) : Overloaded",
       {{"step", "score"}, {"source", null}, {"item", "17"}, {"offer", 17}, {"kind", "overloaded"}, {"status", 529},
        {"message", "Erreur de l'API Anthropic (HTTP 529 overloaded_error) : Overloaded"}}},
      {"one offer with the model unreachable", offer_fails(item("18", 18, no_model)),
       std::string("non classée 18 : ") + no_model.what(),
       {{"step", "score"}, {"source", null}, {"item", "18"}, {"offer", 18}, {"kind", "unreachable"}, {"status", null},
        {"message", no_model.what()}}},
      {"one offer the batch left out", offer_fails({"19", 19, {Kind::batch}, "absent du lot"}),
       "non classée 19 : absent du lot",
       {{"step", "score"}, {"source", null}, {"item", "19"}, {"offer", 19}, {"kind", "batch"}, {"status", null},
        {"message", "absent du lot"}}},
      {"a batch whose results could not be read", offer_fails(item("msgbatch_01", std::nullopt, batch_down)),
       std::string("non classée msgbatch_01 : ") + batch_down.what(),
       {{"step", "score"}, {"source", null}, {"item", "msgbatch_01"}, {"offer", null}, {"kind", "down"}, {"status", 500},
        {"message", batch_down.what()}}},
      {"the mailbox down",
       [](Steps& s) {
         s.replies = [](const config::Config&) -> replies::RepliesSummary {
           throw http::StatusError("HTTP 503 Service Unavailable : GET https://gmail.test/gmail/v1/users/me/messages",
                                   "GET", "https://gmail.test/gmail/v1/users/me/messages", 503, "Service Unavailable");
         };
       },
       "réponses : HTTP 503 Service Unavailable : GET https://gmail.test/gmail/v1/users/me/messages",
       {{"step", "replies"}, {"source", null}, {"item", null}, {"offer", null}, {"kind", "down"}, {"status", 503},
        {"message", "HTTP 503 Service Unavailable : GET https://gmail.test/gmail/v1/users/me/messages"}}},
      {"one mail whose classification was cut",
       [&](Steps& s) {
         // The item's name holds " : " itself, so cutting the line at the first separator would
         // give a wrong item; the name has to come from the ItemFailure.
         s.replies = [failure = item("Votre candidature : suite", std::nullopt, cut)](const config::Config&) {
           replies::RepliesSummary summary;
           summary.fail(failure);
           return summary;
         };
       },
       "mail non classé Votre candidature : suite : réponse tronquée (max_tokens)",
       {{"step", "replies"}, {"source", null}, {"item", "Votre candidature : suite"}, {"offer", null}, {"kind", "answer"},
        {"status", null}, {"message", "réponse tronquée (max_tokens)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Steps s = recording();
    c.fails(s);
    set_steps(s);
    testing::OutputCapture capture;
    const Json result = refresh(config);
    // One failure gives exactly one line and one problem, and the steps that still run add none.
    EXPECT_EQ(result["errors"], Json::array({c.line}));
    ASSERT_EQ(result["problems"].size(), 1u);
    EXPECT_EQ(json::dump(result["problems"][0]), json::dump(c.problem));
  }
}

TEST_F(RefreshTest, ScoringUserFailureAndReplyFailureAreKeptInTheResult) {
  Steps s = recording();
  s.fetch = [](const config::Config&) { return std::vector<fetch::RunResult>{{"adzuna", 8, 3, std::nullopt}}; };
  s.enrich = [](const config::Config&) {
    enrich::EnrichSummary e;
    e.enriched = 1;
    return e;
  };
  s.score = [](const config::Config&, bool) -> scoring::ScoreSummary {
    // An OperationError from scoring becomes a line without prefix, and the replies still run. The
    // reply failure is kept too, with the prefix "réponses", and it is the only one of the two
    // logged as an error.
    throw OperationError("Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)");
  };
  s.replies = [](const config::Config&) -> replies::RepliesSummary {
    throw OperationError("Gmail déconnecté : autorise à nouveau l'accès");
  };
  set_steps(s);
  testing::OutputCapture capture;
  const Json result = refresh(*live_->get());
  EXPECT_EQ(result["inserted"], 3);
  EXPECT_EQ(result["enriched"], 1);
  EXPECT_EQ(result["scored"], 0);
  EXPECT_EQ(result["replies_auto"], 0);
  EXPECT_EQ(result["errors"], (Json{"Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)",
                                    "réponses : Gmail déconnecté : autorise à nouveau l'accès"}));
  const auto lines = capture.lines("ERROR", "veltora.web.server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Échec de la lecture des réponses"));
  EXPECT_THAT(lines[0], HasSubstr("Gmail déconnecté"));
}

// A step that throws is not in ran, because its replacement records nothing; the list shows how
// far the pipeline went. The LLMError row marks the limit of what is absorbed in scoring: an
// OperationError is turned into a line, as in the test above, while this one stops the refresh.
TEST_F(RefreshTest, FailuresThatFailTheWholeRefresh) {
  struct Case {
    std::string name;
    std::function<void(Steps&)> breaks;
    std::vector<std::string> ran;
  };
  const std::vector<Case> cases = {
      {"fetch outside the sources",
       [](Steps& s) {
         s.fetch = [](const config::Config&) -> std::vector<fetch::RunResult> {
           throw db::DbError("unable to open database file", 14);
         };
       },
       {}},
      {"enrichment",
       [](Steps& s) {
         s.enrich = [](const config::Config&) -> enrich::EnrichSummary { throw std::runtime_error("disque plein"); };
       },
       {"fetch"}},
      {"scoring other than a user message",
       [](Steps& s) {
         s.score = [](const config::Config&, bool) -> scoring::ScoreSummary { throw LLMError("réponse coupée"); };
       },
       {"fetch", "enrich"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    Steps s = recording();
    c.breaks(s);
    set_steps(s);
    EXPECT_ANY_THROW(refresh(*live_->get()));
    EXPECT_EQ(calls_, c.ran);
  }
}

// --- the schedule --------------------------------------------------------------------------

TEST(Schedule, UtcTextsAndDelays) {
  const double t = parse_utc("2026-03-01 12:00:00");
  EXPECT_EQ(format_utc(t), "2026-03-01 12:00:00");
  // The fraction is cut, not rounded: 12:00:00.9 is still written 12:00:00.
  EXPECT_EQ(format_utc(t + 0.9), "2026-03-01 12:00:00");
  EXPECT_EQ(parse_utc("1970-01-01 00:00:00"), 0);
  // The format is exact: a T or a Z, missing seconds, month 13 and hour 25 are refused and not
  // adjusted.
  for (const char* bad : {"", "2026-03-01T12:00:00", "2026-03-01 12:00", "2026-13-01 12:00:00", "2026-03-01 25:00:00",
                          "2026-03-01 12:00:00Z", "abcd-ef-gh ij:kl:mn"}) {
    EXPECT_THROW(parse_utc(bad), ValueError) << bad;
  }

  struct Case {
    std::optional<std::string> last;
    double hours;
    double expected;
  };
  // The delay is last + hours - now, raised to 60 seconds when it is shorter or when no fetch is
  // known. For 11:59 and half an hour, the refresh is due at 12:29, 1740 seconds after 12:00.
  const Case cases[] = {
      {std::nullopt, 4, 60},
      {"2026-03-01 09:00:00", 4, 3600},   // 3 hours ago
      {"2026-03-01 11:59:00", 0.5, 1740},
      {"2026-03-01 07:00:00", 4, 60},     // overdue
      {"2026-03-01 08:00:30", 4, 60},     // due in 30 s: never under a minute
      {"2026-03-01 12:00:00", 0.5, 1800},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(refresh_delay(c.last, c.hours, t), c.expected) << c.last.value_or("-");
  }

  // With a period of zero or less there is no automatic refresh, so there is no next time to give.
  EXPECT_EQ(next_refresh_at(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(next_refresh_at("2026-03-01 12:00:00", -1), std::nullopt);
  const auto next = next_refresh_at(format_utc(now_utc()), 2);
  ASSERT_TRUE(next);
  // This part runs on the real clock, and the 5 seconds allow for a slow run. The upper bound is
  // exact because format_utc drops the fraction, so the due time can only come out a little early.
  const double ahead = parse_utc(*next) - now_utc();
  EXPECT_GT(ahead, 2 * 3600 - 5);
  EXPECT_LE(ahead, 2 * 3600);
}

// --- the automatic refresh -------------------------------------------------------------------

// A clock that moves only when the loop pauses; `on_pause` runs during each pause (with its
// index from 0) and the loop ends after `pauses` of them.
struct FakeSchedule {
  double now = 0;
  std::vector<double> pauses_taken;
  std::size_t pauses = 0;
  std::function<void(std::size_t)> on_pause;

  Schedule schedule() {
    Schedule s;
    s.now = [this] { return now; };
    // The pause is recorded and the clock moved before on_pause runs, so the callback sees the
    // time at the end of the wait. The loop stops when the last pause returns: nothing is
    // refreshed after it, and run(3) leaves room for two refreshes.
    s.sleep = [this](double seconds) {
      const std::size_t index = pauses_taken.size();
      pauses_taken.push_back(seconds);
      now += seconds;
      if (on_pause) on_pause(index);
      return pauses_taken.size() < pauses;
    };
    return s;
  }
};

class AutoRefreshLoop : public RefreshTest {
 protected:
  void SetUp() override {
    RefreshTest::SetUp();
    clock_.now = parse_utc("2026-03-01 12:00:00");
  }
  // Runs the loop for `pauses` pauses with the period of the configuration.
  void run(std::size_t pauses) {
    clock_.pauses = pauses;
    auto_refresh_loop(*live_, live_->get()->auto_refresh_hours, clock_.schedule());
  }
  // A fetch that succeeds at the clock's time, as the real one records it.
  Steps fetching() {
    // Storing the run is what moves the due time: the next pause is then a whole period, as the
    // fake clock stands still during the refresh.
    Steps s = recording();
    s.fetch = [this](const config::Config&) {
      calls_.push_back("fetch");
      add_run("adzuna", clock_.now);
      return std::vector<fetch::RunResult>{{"adzuna", 1, 1, std::nullopt}};
    };
    return s;
  }
  // Counted at the batch scoring, the third step: a refresh that fails in the fetch or the
  // enrichment is not counted.
  int refreshes() const { return static_cast<int>(std::count(calls_.begin(), calls_.end(), "score(lot)")); }

  FakeSchedule clock_;
};

TEST_F(AutoRefreshLoop, FirstRefreshAMinuteAfterStartWithoutAnyFetchThenEveryPeriod) {
  set_steps(fetching());
  // The period is read once: a later change of the setting does not move this thread.
  clock_.on_pause = [this](std::size_t i) {
    if (i == 0) {
      write_text(home_ / "config.toml", std::string(BASE_CONFIG) + "\n");
      config::Config c = config::load_config();
      c.auto_refresh_hours = 1;
      live_->replace(c);
    }
  };
  testing::OutputCapture capture(log::Level::info);
  run(3);
  // No fetch is known at the start, hence 60. Each refresh then stores a run at the current fake
  // time, so a whole period follows. The third pause ends the loop, which makes two refreshes.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 4 * 3600, 4 * 3600));
  EXPECT_THAT(calls_, ElementsAre("fetch", "enrich", "score(lot)", "replies", "fetch", "enrich", "score(lot)",
                                  "replies"));
  EXPECT_THAT(capture.lines("INFO", "veltora.web.server"),
              ElementsAre(HasSubstr("Rafraîchissement automatique : 1 nouvelle(s) offre(s)"),
                          HasSubstr("Rafraîchissement automatique : 1 nouvelle(s) offre(s)")));
}

TEST_F(AutoRefreshLoop, DueTimeFollowsTheLastSuccessfulFetch) {
  add_run("adzuna", clock_.now - 3 * 3600);
  add_run("france_travail", clock_.now - 1800, "HTTP 500");  // a failed run does not count
  set_steps(recording());
  run(1);
  // 4 hours less the 3 gone by leave 3600. Had the failed run of half an hour ago counted, the
  // pause would be 12600.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(3600));
}

TEST_F(AutoRefreshLoop, FetchWhereEverySourceFailedDoesNotMoveTheDueTime) {
  Steps s = recording();
  s.fetch = [this](const config::Config&) {
    calls_.push_back("fetch");
    add_run("adzuna", clock_.now, "HTTP 500");
    add_run("gmail", clock_.now, "Gmail déconnecté");
    return std::vector<fetch::RunResult>{};
  };
  set_steps(s);
  run(3);
  // Both runs stored by the fetch carry an error, so no success is known and the delay stays at
  // its minimum of a minute. The first two pauses are each followed by a refresh, the third ends
  // the loop.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 60, 60));
  EXPECT_EQ(refreshes(), 2);
}

TEST_F(AutoRefreshLoop, RefreshByTheInterfaceMeanwhileMovesTheDueTime) {
  add_run("adzuna", clock_.now - (4 * 3600 - 600));  // due in 10 minutes
  set_steps(recording());
  // During that wait the interface refreshes, 10 minutes before the due time.
  const double interface_refresh = clock_.now;
  clock_.on_pause = [&](std::size_t i) {
    if (i == 0) add_run("adzuna", interface_refresh);
  };
  run(2);
  EXPECT_EQ(refreshes(), 0);
  // After the first pause the loop reads the store again, finds a fetch 600 seconds old and waits
  // for the rest, 14400 - 600 = 13800, instead of refreshing.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(600, 4 * 3600 - 600));
}

TEST_F(AutoRefreshLoop, NothingRunsWhileTheWizardOrALoginIsNeeded) {
  set_steps(fetching());
  // Without onboarded in the file, the loop only checks once a minute. The setting arrives during
  // the third pause, the refresh follows it at once, and the fourth pause is a whole period.
  write_text(home_ / "config.toml", "[general]\nauto_refresh_hours = 4\n\n[gmail]\nenabled = false\n");
  live_->replace(config::load_config());
  // Settled after the third check.
  clock_.on_pause = [this](std::size_t i) {
    if (i == 2) {
      write_text(home_ / "config.toml", BASE_CONFIG);
      live_->replace(config::load_config());
    }
  };
  run(4);
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 60, 60, 4 * 3600));
  EXPECT_EQ(refreshes(), 1);

  // An account server without a session: a login is required.
  calls_.clear();
  clock_.pauses_taken.clear();
  clock_.on_pause = nullptr;
  use_dotenv({{"VELTORA_API_URL", "http://127.0.0.1:9"}});
  db::Db conn = db::connect(live_->get()->db_path);
  conn.execute("DELETE FROM fetch_runs");
  conn.commit();
  run(3);
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 60, 60));
  EXPECT_EQ(refreshes(), 0);
}

TEST_F(AutoRefreshLoop, LockTakenByTheInterfaceOrAnotherEngineSkipsTheTurn) {
  set_steps(recording());
  {
    // The test holds the lock as the interface would. The loop does not wait for it: it skips the
    // turn and looks again a minute later.
    ASSERT_TRUE(REFRESH_LOCK.try_lock());
    run(2);
    EXPECT_EQ(refreshes(), 0);
    EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 60));
    REFRESH_LOCK.unlock();
  }
  {
    // Another engine refreshing the same store.
    clock_.pauses_taken.clear();
    // This time the process-wide lock is free and the one of the store is taken. The loop must
    // give the first back when the second is refused, or this engine could not refresh at all
    // afterwards.
    test::HeldStoreLock other(*live_->get());
    run(2);
    EXPECT_EQ(refreshes(), 0);
    EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 60));
    EXPECT_FALSE(REFRESH_LOCK.held());
  }
  // Released, the next turn refreshes.
  clock_.pauses_taken.clear();
  run(2);
  EXPECT_EQ(refreshes(), 1);
}

TEST_F(RefreshTest, TheStoreLockIsAPrivateFileBesideTheStoreHeldForTheGuardsLife) {
  const config::Config& config = *live_->get();
  const fs::path file = refresh_lock_file(config);
  EXPECT_EQ(file, fs::path(config.db_path.string() + ".refresh-lock"));
  {
    // The guard needs both the process-wide lock and the file beside the store, and gives both
    // back at the end of the block. A second guard converts to false, while the test helper throws
    // when it cannot have the lock.
    RefreshGuard first(config);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Neither this process nor another one gets it meanwhile.
    EXPECT_FALSE(RefreshGuard(config));
    EXPECT_THROW(test::HeldStoreLock{config}, std::runtime_error);
  }
  EXPECT_FALSE(REFRESH_LOCK.held());
  {
    test::HeldStoreLock other(config);
    EXPECT_FALSE(RefreshGuard(config));
    EXPECT_FALSE(REFRESH_LOCK.held()) << "a refused guard leaves the process-wide lock free";
  }
  // Both holders above are gone, so a new guard gets the lock.
  EXPECT_TRUE(RefreshGuard(config));
}

TEST_F(AutoRefreshLoop, FailedRefreshBacksOffHoldingTheLockThenCollects) {
  Steps s = recording();
  s.enrich = [](const config::Config&) -> enrich::EnrichSummary { throw std::runtime_error("disque plein"); };
  int batch_checks = 0;
  s.has_open_batches = [&](const config::Config&) {
    ++batch_checks;
    return false;
  };
  set_steps(s);
  std::vector<bool> held;
  clock_.on_pause = [&](std::size_t) { held.push_back(REFRESH_LOCK.held()); };
  testing::OutputCapture capture;
  run(3);
  // After the failure the loop waits 900 seconds and keeps the lock meanwhile, as held shows for
  // the second pause: during that time another refresh is refused. Then it looks for open batches
  // once, and since recording() stores no run the next delay is the minimum again.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 900, 60));
  EXPECT_THAT(held, ElementsAre(false, true, false));
  EXPECT_EQ(batch_checks, 1);
  const auto lines = capture.lines("ERROR", "veltora.web.server");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Échec du rafraîchissement automatique"));
  EXPECT_THAT(lines[0], HasSubstr("disque plein"));
}

TEST_F(AutoRefreshLoop, BatchResultsAreCollectedEveryTwoMinutesWhileABatchIsOpen) {
  Steps s = fetching();
  int open_left = 3, collected = 0;
  s.has_open_batches = [&](const config::Config&) { return open_left > 0; };
  s.collect_open = [&](const config::Config&) {
    ++collected;
    // Each collection closes one batch, so has_open_batches turns false after the third and the
    // loop goes back to waiting for the next refresh.
    --open_left;
    scoring::ScoreSummary c;
    c.scored = 2;
    return c;
  };
  set_steps(s);
  // The interface holds the lock during the second collection's wait.
  clock_.on_pause = [&](std::size_t i) {
    if (i == 2) {
      ASSERT_TRUE(REFRESH_LOCK.try_lock());
    }
    if (i == 3) REFRESH_LOCK.unlock();
  };
  testing::OutputCapture capture(log::Level::info);
  run(6);
  // After the refresh, each wait of 120 is followed by an attempt. The attempt after the third
  // pause finds the lock taken and is skipped, so three collections need four waits. The last
  // pause is the rest of the period counted from the fetch, 14400 - 480 = 13920.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 120, 120, 120, 120, 4 * 3600 - 4 * 120));
  EXPECT_EQ(collected, 3);
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(capture.lines("INFO", "veltora.web.server").size(), 4u);  // one refresh, three batches
  EXPECT_THAT(capture.lines("INFO", "veltora.web.server").back(),
              HasSubstr("Lot de classement récupéré : 2 offre(s) notée(s)"));
}

TEST_F(AutoRefreshLoop, CollectionGivesUpAfterSixtyAttemptsAndSurvivesFailures) {
  Steps s = fetching();
  int collected = 0;
  s.has_open_batches = [](const config::Config&) { return true; };
  s.collect_open = [&](const config::Config&) {
    // Odd calls throw, so 60 attempts give 30 errors; a failed attempt counts towards the limit
    // like the others.
    if (++collected % 2) throw OperationError("Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)");
    return scoring::ScoreSummary{};
  };
  set_steps(s);
  testing::OutputCapture capture;
  // One pause before the refresh, 60 that each lead to an attempt, and one for what is left of the
  // period.
  run(1 + 60 + 1);
  ASSERT_EQ(clock_.pauses_taken.size(), 62u);
  // The first and last pauses are left out of the range, so the 60 that remain must all be 120.
  EXPECT_EQ(std::count(clock_.pauses_taken.begin() + 1, clock_.pauses_taken.end() - 1, 120.0), 60);
  EXPECT_EQ(collected, 60);
  EXPECT_EQ(capture.lines("ERROR", "veltora.web.server").size(), 30u);
  EXPECT_THAT(capture.lines("ERROR", "veltora.web.server")[0],
              HasSubstr("Échec de la récupération du lot de classement"));
  // Two hours of collection, then the rest of the period.
  EXPECT_EQ(clock_.pauses_taken.back(), 4 * 3600 - 60 * 120);
}

TEST_F(AutoRefreshLoop, UnreadableStoreIsRetriedEveryMinute) {
  set_steps(recording());
  // The store's file replaced by a folder: every read fails.
  const auto path = live_->get()->db_path;
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  testing::OutputCapture capture;
  run(2);
  // The loop has to outlive the read failure: it logs an error and falls back to the one-minute
  // pause, without refreshing.
  EXPECT_THAT(clock_.pauses_taken, ElementsAre(60, 60));
  EXPECT_EQ(refreshes(), 0);
  EXPECT_FALSE(capture.lines("ERROR", "veltora.web.server").empty());
}

TEST_F(RefreshTest, ThreadStartsOnlyWithAPositivePeriod) {
  for (const char* hours : {"0", "-1"}) {
    write_text(home_ / "config.toml", std::string("[general]\nauto_refresh_hours = ") + hours + "\n");
    live_->replace(config::load_config());
    // A null result means that no thread was started, so there is nothing to stop or join.
    EXPECT_EQ(start_auto_refresh(*live_), nullptr) << hours;
  }
  write_text(home_ / "config.toml", "[general]\nauto_refresh_hours = 0.5\n\n[profile]\nonboarded = true\n");
  live_->replace(config::load_config());
  set_steps(recording());
  // Only sleep is replaced below and now keeps its default, so the run is dated with the real
  // clock. Without this run the first pause would be 60 and not 1800.
  add_run("adzuna", now_utc());
  std::string name;
  double first = 0;
  std::promise<void> paused;
  Schedule s;
  // Runs on the new thread. name and first are set before set_value, and the test reads them only
  // after the thread has been joined. Returning false ends the loop, which lets the join finish
  // and keeps set_value from being called twice, which would throw.
  s.sleep = [&](double seconds) {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    first = seconds;
    paused.set_value();
    return false;
  };
  auto thread = start_auto_refresh(*live_, s);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(thread->hours(), 0.5);
  paused.get_future().wait();
  thread.reset();  // joins
  EXPECT_EQ(name, "auto-refresh");
  // Half an hour after a run stored moments ago, with 5 seconds of tolerance for a slow start.
  EXPECT_GT(first, 1800 - 5);
  EXPECT_LE(first, 1800);
}

}  // namespace
}  // namespace veltora::refresh

// The store under concurrent writers: many interface clients reading and editing while a
// refresh runs against slow services, and a command-line fetch writing beside the server.
// No user ever sees a failure or "database is locked", and every edit is stored.
#include "veltora/process.hpp"
#include "veltora/refresh.hpp"
#include "veltora/sources/sources.hpp"
#include "support/http_stub.hpp"
#include "support/local_server.hpp"
#include "support/pdf.hpp"

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using test::HttpStub;
using test::RawAnswer;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::read_text;
using veltora::testing::write_text;

constexpr int CLIENTS = 50;

class ConcurrentStore : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    // The offer pages are stubs on 127.0.0.1.
    testing::set_env("VELTORA_ALLOW_LOCAL_FETCH", "1");
    refresh::set_steps({});
    sources::set_sleep([](double) {});
    // Adzuna: every search answers one page of new offers, slowly.
    stub_.on("GET", "/v1/api/jobs/fr/search/*", [this](const StubRequest& r) {
      const std::string what = r.param("what").value_or("?");
      Json results = Json::array();
      const long long page = ++served_;
      for (int i = 0; i < 20; ++i) {
        // Recycled: the same offers come back, completed rather than stored again.
        const std::string id = what + "-" + std::to_string(i) + "-" + std::to_string(recycle_ids_ ? page % 4 : page);
        results.push_back({{"id", id},
                           {"title", "Analyste " + id},
                           {"redirect_url", "https://www.adzuna.fr/land/ad/" + id},
                           {"company", {{"display_name", "Société " + id}}},
                           {"location", {{"display_name", "Nantes"}}},
                           {"description", "Poste en CDI."},
                           {"created", "2026-12-01T10:00:00Z"}});
      }
      return StubResponse::json({{"count", 20}, {"results", results}}).after(page_delay_);
    });
    // Pages of the offers that came without a description, each slow to answer.
    stub_.on("GET", "/annonce/*", [this](const StubRequest&) {
      const Json posting{{"@context", "https://schema.org"},
                         {"@type", "JobPosting"},
                         {"description", "Mission longue en CDI, équipe de six personnes."}};
      return StubResponse::text("<html><head><script type=\"application/ld+json\">" + json::dump(posting) +
                                    "</script></head><body>Offre</body></html>",
                                200, "text/html; charset=utf-8")
          .after(page_delay_);
    });
    stub_.on("POST", "/v1/messages", [](const StubRequest&) {
      const Json answer{{"score", 64},         {"verdict", "postuler"},  {"language", "fr"},
                        {"seniority", "confirme"}, {"salary", "inconnu"}, {"reasons", {"Profil proche"}},
                        {"concerns", Json::array()}};
      return StubResponse::json({{"id", "msg_1"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", json::dump(answer)}}})},
                                 {"stop_reason", "end_turn"},
                                 {"usage", {{"input_tokens", 900}, {"output_tokens", 150}}}})
          .after(20ms);
    });
    write_text(home_ / ".env", "VELTORA_ADZUNA_URL=" + stub_.url() + "/\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n" +
                                   "ANTHROPIC_BASE_URL=" + stub_.url() + "\nANTHROPIC_API_KEY=sk-ant-test\n");
    write_text(home_ / "cv" / "fr" / "cv.pdf", veltora::testing::make_pdf({"Camille Durand, analyste de données"}));
    configure({"analyste", "données"});
  }
  // One Adzuna search (one page of 20 offers) per keyword.
  void configure(const std::vector<std::string>& keywords) {
    std::string searches;
    for (const auto& k : keywords) searches += "[[searches]]\nkeywords = \"" + k + "\"\n\n";
    write_config("[general]\nauto_refresh_hours = 0\nmax_days_old = 3\n\n[profile]\ncv_fr = \"" +
                 (home_ / "cv" / "fr" / "cv.pdf").string() + "\"\n\n[preferences]\ncontract = \"CDI\"\n\n" + searches +
                 "[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = 20\n\n[gmail]\nenabled = false\n\n"
                 "[replies]\nenabled = false\n\n[scoring]\nmodel = \"claude-haiku-5-5\"\n");
  }
  void TearDown() override {
    LocalServerTest::TearDown();
    sources::set_sleep(nullptr);
  }

  // One offer per client, which only that client edits; `without_description` more, from a
  // job-alert mail, whose description the enrichment must fetch.
  void seed(int without_description) {
    db::Db db = store();
    const auto add = [&](const std::string& id, const std::optional<std::string>& description, const std::string& url) {
      db.execute(
          "INSERT INTO offers (source, source_id, title, company, location, description, url, fetched_at, status) "
          "VALUES ('gmail', ?, ?, ?, 'Lyon (69)', ?, ?, datetime('now'), 'new')",
          {id, "Comptable " + id, "Cabinet " + id, description, url});
      return db.last_insert_rowid();
    };
    for (int c = 0; c < CLIENTS; ++c)
      own_.push_back(add("c" + std::to_string(c), "Tenue des comptes en CDI.", "https://exemple.fr/" + std::to_string(c)));
    for (int i = 0; i < without_description; ++i) add("m" + std::to_string(i), std::nullopt, stub_.url("/annonce/") + std::to_string(i));
    db.commit();
  }

  struct Failures {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
  };

  // Each client reads the list and edits its own offer's notes until `stop`, at least
  // `min_rounds` times; gives the rounds each made.
  std::vector<int> run_clients(const std::atomic<bool>& stop, int min_rounds, Failures& failures,
                               int max_rounds = 400) {
    std::vector<int> rounds(CLIENTS, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < CLIENTS; ++c)
      threads.emplace_back([&, c] {
        for (int k = 0; k < max_rounds && (k < min_rounds || !stop.load()); ++k) {
          const RawAnswer list = get("/api/offers");
          if (list.status != 200) failures.add(fmt::format("client {} list: {} {}", c, list.status, list.body));
          const RawAnswer edit = post(fmt::format("/api/offers/{}", own_[c]), Json{{"notes", note(c, k)}}.dump());
          // The answer is the edited offer as the list gives it.
          const auto answer = json::try_parse(edit.body);
          const bool told = answer && answer->is_object() && answer->value("ok", false) && answer->contains("offer") &&
                            (*answer)["offer"].is_object() && (*answer)["offer"].value("id", 0LL) == own_[c];
          if (edit.status != 200 || !told)
            failures.add(fmt::format("client {} edit {}: {} {}", c, k, edit.status, edit.body));
          else
            rounds[c] = k + 1;
        }
      });
    for (auto& t : threads) t.join();
    return rounds;
  }

  // A refresh runs as long as its services make it: its answer is waited for longer than a
  // page's requests are.
  RawAnswer post_refresh() {
    return test::raw_exchange(
        port(), fmt::format("POST /api/refresh HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", host()), 300s);
  }

  static std::string note(int client, int round) { return fmt::format("relance {} n°{}", client, round); }

  void expect_every_edit_stored(const std::vector<int>& rounds) {
    db::Db db = store();
    for (int c = 0; c < CLIENTS; ++c) {
      ASSERT_GT(rounds[c], 0) << "client " << c;
      const auto row = db.query_one("SELECT notes FROM offers WHERE id = ?", {own_[c]});
      EXPECT_EQ(row->str("notes"), note(c, rounds[c] - 1)) << "client " << c;
    }
  }

  HttpStub stub_;
  std::atomic<long long> served_{0};
  std::atomic<bool> recycle_ids_{false};
  std::chrono::milliseconds page_delay_{300};
  std::vector<long long> own_;
};

// Beside the refresh's writes, 50 writers polling SQLite's file lock alone could outwait its
// 5 s; in one process they take turns.
TEST_F(ConcurrentStore, FiftyClientsReadAndEditDuringARefreshAgainstSlowServices) {
  // 24 pages at 300 ms over the enrichment's 4 workers: the enrichment alone outlasts the
  // store's busy wait, so a writer that kept its transaction across them would lock out
  // every edit.
  seed(24);
  start_under_load();
  std::atomic<bool> done{false};
  auto refreshed = std::async(std::launch::async, [&] {
    RawAnswer a = post_refresh();
    done = true;
    return a;
  });
  Failures failures;
  const std::vector<int> rounds = run_clients(done, 3, failures);
  const RawAnswer answer = refreshed.get();

  EXPECT_THAT(failures.lines, ::testing::IsEmpty());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json result = answer.json();
  EXPECT_EQ(result["errors"], Json::array()) << result.dump();
  EXPECT_EQ(result["inserted"], 40);
  EXPECT_EQ(result["enriched"], 24);
  expect_every_edit_stored(rounds);
  // The refresh's own writes are all there too.
  db::Db db = store();
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers WHERE description LIKE 'Mission longue%'")->integer("n"), 24);
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers WHERE duplicate_of IS NULL AND scored_at IS NULL")
                 ->integer("n"),
            0);
}

// A minute of 50 clients reading and editing while refreshes follow one another, each
// fetching three pages from a service that takes 2.5 s a page: no request is refused or
// left without an answer, every edit is stored, the store stays whole. (A fetch that kept
// its transaction open from one page to the next would hold every edit past its 5 s.)
TEST_F(ConcurrentStore, FiftyClientsForAMinuteBesideBackToBackRefreshes) {
  using Clock = std::chrono::steady_clock;
  page_delay_ = 2500ms;
  recycle_ids_ = true;
  configure({"analyste", "données", "comptable"});
  seed(0);
  start_under_load();
  const auto until = Clock::now() + 60s;
  std::atomic<bool> stop{false};
  Failures failures;
  auto refreshes = std::async(std::launch::async, [&] {
    int done = 0;
    // Two at least, however slow the build: back to back is what this test is about.
    while (Clock::now() < until || done < 2) {
      const RawAnswer a = post_refresh();
      if (a.status != 200) failures.add(fmt::format("refresh {}: {} {}", done, a.status, a.body));
      else if (a.json()["errors"] != Json::array()) failures.add(fmt::format("refresh {}: {}", done, a.body));
      ++done;
    }
    stop = true;
    return done;
  });
  const std::vector<int> rounds = run_clients(stop, 1, failures, 1000000);
  const int refreshed = refreshes.get();

  EXPECT_THAT(failures.lines, ::testing::IsEmpty());
  EXPECT_GT(refreshed, 1);
  expect_every_edit_stored(rounds);
  db::Db db = store();
  EXPECT_EQ(db.query_one("PRAGMA integrity_check")->str("integrity_check"), "ok");
}

// Another process writes the same store: the server's edits wait for its commits.
TEST_F(ConcurrentStore, CommandLineFetchBesideTheServerEdits) {
  page_delay_ = 100ms;
  seed(0);
  start_under_load();
  std::atomic<bool> done{false};
  auto fetched = std::async(std::launch::async, [&] {
    process::Options options;
    options.timeout = std::chrono::seconds(60);
    auto r = process::run({VELTORA_SERVER_EXE, "fetch"}, options);
    done = true;
    return r;
  });
  Failures failures;
  const std::vector<int> rounds = run_clients(done, 3, failures);
  const process::Result r = fetched.get();

  EXPECT_THAT(failures.lines, ::testing::IsEmpty());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, ::testing::Not(::testing::HasSubstr("locked")));
  expect_every_edit_stored(rounds);
  db::Db db = store();
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM offers WHERE source = 'adzuna'")->integer("n"), 40);
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM fetch_runs WHERE source = 'adzuna' AND error IS NULL")->integer("n"),
            1);
}

}  // namespace
}  // namespace veltora

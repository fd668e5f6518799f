// The store and the settings file against SIGKILL: a real engine operation runs in a child
// process that is killed at random points; after each kill nothing it reported as
// committed is missing, the files are whole, and the next run completes.
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/onboarding.hpp"
#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/pdf.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace veltora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltora::testing::HomeTest;
using veltora::testing::read_text;
using veltora::testing::write_text;
using json::Json;
using test::StubRequest;
using test::StubResponse;

constexpr int KILLS = 50;

// What a child wrote on standard output up to its end, and how it ended.
struct Outcome {
  std::vector<std::string> lines;
  bool killed = false;
  int exit_code = -1;
  std::string last_line() const { return lines.empty() ? "" : lines.back(); }
  bool done() const { return last_line().starts_with("done "); }
  // The time the child took after its set-up.
  std::chrono::microseconds took() const { return std::chrono::microseconds(std::stoll(last_line().substr(5))); }
};

// Runs the fault child; `kill_after` its "ready" line it gets SIGKILL (its start-up is not
// what is being tested). Everything it wrote before its death is read, including what was
// still in the pipe.
Outcome run_child(const std::vector<std::string>& args, std::optional<std::chrono::microseconds> kill_after) {
  std::vector<std::string> argv{VELTORA_FAULT_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];

  std::string text;
  Outcome outcome;
  bool sent = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (;;) {
    if (kill_after && !deadline && text.find("ready\n") != std::string::npos)
      deadline = std::chrono::steady_clock::now() + *kill_after;
    int wait_ms = -1;
    if (deadline && !sent) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= 0s) {
        ::kill(pid, SIGKILL);
        sent = true;
      } else {
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  // A child that ended on its own before the kill was sent is not a killed one.
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line != "ready") outcome.lines.push_back(line);
  return outcome;
}

// Kill points spread over a span of time.
class KillClock {
 public:
  explicit KillClock(std::chrono::microseconds whole_run) : span_(std::max<long long>(whole_run.count(), 1000)) {
    const auto seed = std::random_device{}();
    std::printf("kill points seeded with %u\n", seed);
    engine_.seed(seed);
  }
  std::chrono::microseconds next() {
    return std::chrono::microseconds(std::uniform_int_distribution<long long>(0, span_)(engine_));
  }
  // A run that ended before its kill: on a machine whose load dropped since the span was
  // measured, the kill points follow the runs as they now go (three quarters of one).
  void ended_first(std::chrono::microseconds whole_run) {
    span_ = std::min(span_, std::max<long long>(whole_run.count() * 3 / 4, 1000));
  }

 private:
  long long span_;
  std::mt19937 engine_;
};

// The store after a kill: whole, its links consistent, and holding every offer row the
// child reported as committed.
void check_store(const fs::path& path, const std::set<long long>& committed, int kill) {
  db::Db db = db::Db::open(path);
  const auto check = db.query("PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1u) << "after kill " << kill;
  ASSERT_EQ(check[0].str("integrity_check"), "ok") << "after kill " << kill;
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty()) << "after kill " << kill;
  std::set<long long> present;
  for (const auto& row : db.query("SELECT id FROM offers")) present.insert(*row.integer("id"));
  std::vector<long long> missing;
  std::set_difference(committed.begin(), committed.end(), present.begin(), present.end(), std::back_inserter(missing));
  ASSERT_TRUE(missing.empty()) << "after kill " << kill << ", " << missing.size() << " committed offers are missing, first "
                               << missing.front();
}

class FetchFaultTest : public HomeTest {
 protected:
  static constexpr int SEARCHES = 4, PAGES = 3, PER_PAGE = 50;

  void SetUp() override {
    HomeTest::SetUp();
    // Half of every page is known from earlier runs (completed in place), half is new, and
    // the same title and company come back under several ids (duplicate links).
    stub_.on("GET", "/v1/api/jobs/fr/search/*", [this](const StubRequest& r) {
      const std::string page = r.path.substr(r.path.rfind('/') + 1);
      const std::string what = r.param("what").value_or("?");
      const long long served = ++served_;
      Json results = Json::array();
      for (int i = 0; i < PER_PAGE; ++i) {
        const std::string id = i % 2 ? what + "-" + page + "-" + std::to_string(i)
                                     : "n" + std::to_string(served) + "-" + std::to_string(i);
        results.push_back({{"id", id},
                           {"title", fresh_titles_ && i == 0 ? "Poste " + id : "Développeur C++ " + std::to_string(i % 7)},
                           {"redirect_url", "https://www.adzuna.fr/land/ad/" + id},
                           {"company", {{"display_name", "Entreprise " + std::to_string(i % 5)}}},
                           {"location", {{"display_name", "Lyon"}}},
                           {"description", "Poste en CDI, équipe de " + std::to_string(i) + " personnes"},
                           {"created", "2026-12-01T10:00:00Z"}});
      }
      return StubResponse::json({{"count", PAGES * PER_PAGE}, {"results", results}}).after(3ms);
    });
    write_text(home_ / ".env", "VELTORA_ADZUNA_URL=" + stub_.url() + "/\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n");
    std::string cfg = "[general]\nmax_days_old = 3\n\n";
    for (int i = 0; i < SEARCHES; ++i) cfg += "[[searches]]\nkeywords = \"recherche" + std::to_string(i) + "\"\n\n";
    cfg += "[france_travail]\nenabled = false\n\n[adzuna]\nmax_results = 500\n\n[gmail]\nenabled = false\n";
    write_text(home_ / "config.toml", cfg);
  }

  test::HttpStub stub_;
  std::atomic<long long> served_{0};
  // The first offer of every page has a title of its own: each run has new offers to score.
  bool fresh_titles_ = false;
};

TEST_F(FetchFaultTest, KilledFetchLosesNoCommittedOfferAndTheNextRunCompletes) {
  const fs::path store = home_ / "data" / "veltora.db";
  const std::string full = "result adzuna " + std::to_string(SEARCHES * PAGES * PER_PAGE);
  const Outcome first = run_child({"fetch", home_.string()}, std::nullopt);
  ASSERT_TRUE(first.done()) << first.last_line();
  ASSERT_GE(first.lines.size(), 2u);
  ASSERT_TRUE(first.lines[first.lines.size() - 2].starts_with(full)) << first.lines[first.lines.size() - 2];

  std::set<long long> committed;
  for (const auto& line : first.lines)
    if (line.starts_with("offer ")) committed.insert(std::stoll(line.substr(6)));
  ASSERT_FALSE(committed.empty());
  check_store(store, committed, -1);
  // The kills land within the time of a run like the ones they cut short: the first one also
  // created the store.
  const Outcome second = run_child({"fetch", home_.string()}, std::nullopt);
  ASSERT_TRUE(second.done()) << second.last_line();
  for (const auto& line : second.lines)
    if (line.starts_with("offer ")) committed.insert(std::stoll(line.substr(6)));

  // Three quarters of it: runs beside other work vary, and a kill after the end tests nothing.
  KillClock clock(second.took() * 3 / 4);
  int mid_run = 0;
  for (int i = 0; i < KILLS; ++i) {
    const Outcome o = run_child({"fetch", home_.string()}, clock.next());
    if (!o.killed) {  // the kill came after its end
      if (o.done()) clock.ended_first(o.took());
      continue;
    }
    ++mid_run;
    for (const auto& line : o.lines)
      if (line.starts_with("offer ")) committed.insert(std::stoll(line.substr(6)));
    check_store(store, committed, i);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(mid_run, KILLS / 2);

  const Outcome last = run_child({"fetch", home_.string()}, std::nullopt);
  ASSERT_TRUE(last.done()) << last.last_line();
  EXPECT_EQ(last.exit_code, 0);
  EXPECT_TRUE(last.lines[last.lines.size() - 2].starts_with(full)) << last.lines[last.lines.size() - 2];
  EXPECT_TRUE(last.lines[last.lines.size() - 2].ends_with(" -")) << last.lines[last.lines.size() - 2];
  for (const auto& line : last.lines)
    if (line.starts_with("offer ")) committed.insert(std::stoll(line.substr(6)));
  check_store(store, committed, KILLS);
}

// The same through the interface's refresh button: the child's own server runs the whole
// pipeline (fetch, enrichment, scoring against a model stub, replies).
class RefreshFaultTest : public FetchFaultTest {
 protected:
  void SetUp() override {
    fresh_titles_ = true;
    FetchFaultTest::SetUp();
    stub_.on("POST", "/v1/messages", [](const StubRequest&) {
      const Json answer{{"score", 72},         {"verdict", "postuler"},  {"language", "fr"},
                        {"seniority", "confirme"}, {"salary", "inconnu"}, {"reasons", {"Compétences alignées"}},
                        {"concerns", Json::array()}};
      return StubResponse::json({{"id", "msg_1"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", json::dump(answer)}}})},
                                 {"stop_reason", "end_turn"},
                                 {"usage", {{"input_tokens", 1000}, {"output_tokens", 200}}}})
          .after(1ms);
    });
    const fs::path cv = home_ / "cv" / "fr" / "cv.pdf";
    write_text(cv, veltora::testing::make_pdf({"Camille Durand, développeuse C++ confirmée"}));
    write_text(home_ / ".env", read_text(home_ / ".env") + "ANTHROPIC_BASE_URL=" + stub_.url() +
                                   "\nANTHROPIC_API_KEY=sk-ant-test\n");
    write_text(home_ / "config.toml", read_text(home_ / "config.toml") + "\n[profile]\ncv_fr = \"" + cv.string() +
                                          "\"\n\n[preferences]\ncontract = \"CDI\"\n\n[scoring]\n"
                                          "model = \"claude-haiku-5-5\"\nmax_per_run = 5000\n\n[replies]\nenabled = false\n");
  }

  static std::set<long long> offers_of(const Outcome& o) {
    std::set<long long> ids;
    for (const auto& line : o.lines)
      if (line.starts_with("offer ")) ids.insert(std::stoll(line.substr(6)));
    return ids;
  }
  // The refresh answer a finished child reported.
  static Json answer_of(const Outcome& o) {
    for (const auto& line : o.lines)
      if (line.starts_with("answer 200 ")) return json::parse(line.substr(11));
    ADD_FAILURE() << "no answer 200: " << o.last_line();
    return Json();
  }
  long long unscored() {
    db::Db db = db::Db::open(home_ / "data" / "veltora.db");
    return *db.query_one("SELECT COUNT(*) AS n FROM offers WHERE duplicate_of IS NULL AND scored_at IS NULL")
                ->integer("n");
  }
};

TEST_F(RefreshFaultTest, KilledRefreshLosesNoCommittedOfferAndTheNextOneCompletes) {
  const fs::path store = home_ / "data" / "veltora.db";
  const Outcome first = run_child({"refresh", home_.string()}, std::nullopt);
  ASSERT_TRUE(first.done()) << first.last_line();
  const Json answer = answer_of(first);
  ASSERT_EQ(answer["errors"], Json::array()) << answer.dump();
  ASSERT_GT(answer["scored"].get<long long>(), 0) << answer.dump();
  std::set<long long> committed = offers_of(first);
  ASSERT_FALSE(committed.empty());
  check_store(store, committed, -1);
  EXPECT_EQ(unscored(), 0);
  // The kills land within the time of a run like the ones they cut short.
  const Outcome second = run_child({"refresh", home_.string()}, std::nullopt);
  ASSERT_TRUE(second.done()) << second.last_line();
  EXPECT_EQ(answer_of(second)["scored"], SEARCHES * PAGES) << answer_of(second).dump();
  committed.merge(offers_of(second));

  // Three quarters of it: runs beside other work vary, and a kill after the end tests nothing.
  KillClock clock(second.took() * 3 / 4);
  int mid_run = 0;
  for (int i = 0; i < KILLS; ++i) {
    const Outcome o = run_child({"refresh", home_.string()}, clock.next());
    if (!o.killed) {  // the kill came after its end
      if (o.done()) clock.ended_first(o.took());
      continue;
    }
    ++mid_run;
    committed.merge(offers_of(o));
    check_store(store, committed, i);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(mid_run, KILLS / 2);

  // The next refresh completes, and scores whatever the kills left unscored.
  const Outcome last = run_child({"refresh", home_.string()}, std::nullopt);
  ASSERT_TRUE(last.done()) << last.last_line();
  EXPECT_EQ(last.exit_code, 0);
  EXPECT_EQ(answer_of(last)["errors"], Json::array());
  committed.merge(offers_of(last));
  check_store(store, committed, KILLS);
  EXPECT_EQ(unscored(), 0);
}

class SettingsFaultTest : public HomeTest {};

TEST_F(SettingsFaultTest, KilledRewriteLeavesTheOldFileOrTheNewOneNeverACutOne) {
  // A settings file of about 100 KB, so that a kill often lands inside the write.
  std::string text = "[general]\nmax_days_old = 3\n\n[profile]\nname = \"Camille Durand\"\n\n[letters]\n";
  for (int i = 0; text.size() < (96 << 10); ++i)
    text += "# ligne de commentaire " + std::to_string(i) + " pour grossir le fichier\n";
  text += "model = \"claude-sonnet-5-5\"\n";
  write_text(home_ / "config.toml", text);

  // Two plain rounds give the two texts the file may ever hold.
  ASSERT_TRUE(run_child({"settings", home_.string(), "1"}, std::nullopt).done());
  const std::string with_second_name = read_text(home_ / "config.toml");
  ASSERT_TRUE(run_child({"settings", home_.string(), "1"}, std::nullopt).done());
  const std::string with_first_name = read_text(home_ / "config.toml");
  ASSERT_THAT(with_second_name, ::testing::HasSubstr("name = \"Dominique Martin\""));
  ASSERT_THAT(with_first_name, ::testing::HasSubstr("name = \"Camille Durand\""));
  // The kills land within the time of a few rounds.
  const Outcome timing = run_child({"settings", home_.string(), "4"}, std::nullopt);
  ASSERT_TRUE(timing.done());

  KillClock clock(timing.took() / 2);
  int cut_short = 0;
  for (int i = 0; i < KILLS; ++i) {
    const Outcome o = run_child({"settings", home_.string(), "1000"}, clock.next());
    ASSERT_TRUE(o.killed) << "the child ended by itself: " << o.last_line();
    cut_short += o.lines.empty() ? 0 : 1;
    const std::string now = read_text(home_ / "config.toml");
    ASSERT_TRUE(now == with_first_name || now == with_second_name)
        << "after kill " << i << " the file holds " << now.size() << " bytes of something else";
  }
  // The next writer still works on what the kills left.
  const Outcome after = run_child({"settings", home_.string(), "2"}, std::nullopt);
  EXPECT_TRUE(after.done());
  EXPECT_EQ(after.exit_code, 0);
  const std::string last = read_text(home_ / "config.toml");
  EXPECT_TRUE(last == with_first_name || last == with_second_name);
  std::printf("%d of %d kills came after at least one finished write\n", cut_short, KILLS);
}

// migrate-home killed at random points of its copy: the target never holds config.toml
// beside a store that is not whole (that folder would become the data folder with no
// offers), and the next run completes.
class MigrateFaultTest : public HomeTest {};

TEST_F(MigrateFaultTest, KilledCopyLeavesNoDataFolderAndTheNextRunCompletes) {
  const fs::path project = tmp_.path() / "project", target = tmp_.path() / "target";
  write_text(project / "config.toml", "[general]\nmax_days_old = 9\n");
  write_text(project / "secrets" / "session.json", "{\"token\": \"t\"}");
  write_text(project / "modeles" / "lettre.md", "Madame, Monsieur,");
  constexpr long long OFFERS = 20000;
  {
    db::Db db = db::connect(project / "data" / "veltora.db");
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO offers (source, source_id, title, url, fetched_at, description) "
        "SELECT 's', i, 'Poste ' || i, 'https://ex.test/' || i, datetime('now'), printf('%.1000c', 'x') FROM n",
        {OFFERS});
    db.commit();
  }
  write_text(target / "cv" / "fr" / "cv.pdf", "%PDF mine");
  const auto complete = [&] {
    db::Db db = db::Db::open(target / "data" / "veltora.db", true);
    return *db.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n") == OFFERS &&
           db.query_one("PRAGMA integrity_check")->str("integrity_check") == "ok";
  };
  const fs::path timing = tmp_.path() / "timing";
  const Outcome first = run_child({"migrate", project.string(), timing.string()}, std::nullopt);
  ASSERT_TRUE(first.done()) << first.last_line();

  KillClock clock(first.took());
  int mid_run = 0;
  for (int i = 0; i < KILLS / 5; ++i) {
    const Outcome o = run_child({"migrate", project.string(), target.string()}, clock.next());
    if (fs::exists(target / "config.toml")) {
      ASSERT_TRUE(complete()) << "config.toml beside a cut store after kill " << i;
      fs::remove(target / "config.toml");  // as if never copied: the next kill cuts a fresh run
    }
    mid_run += o.killed;
    EXPECT_EQ(read_text(target / "cv" / "fr" / "cv.pdf"), "%PDF mine");
  }
  EXPECT_GT(mid_run, 0);

  const Outcome last = run_child({"migrate", project.string(), target.string()}, std::nullopt);
  ASSERT_TRUE(last.done()) << last.last_line();
  EXPECT_THAT(last.lines, ::testing::Contains(::testing::StartsWith("exit 0")));
  EXPECT_EQ(read_text(target / "config.toml"), "[general]\nmax_days_old = 9\n");
  EXPECT_TRUE(complete());
  EXPECT_EQ(read_text(target / "cv" / "fr" / "cv.pdf"), "%PDF mine");
  // What the cut runs assembled aside is gone.
  for (const auto& entry : fs::directory_iterator(tmp_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".target.")) << entry.path();
}

// A CV import killed at each of its renames (the temporary file's, the new CV's, the
// settings file's): at that moment already the settings name a CV that is there, and the
// next start leaves its folder holding that one file alone.
class CvFaultTest : public HomeTest {};

TEST_F(CvFaultTest, KilledAtEachRenameTheSettingsNameACvThatExists) {
  const std::string CV =
      "Jeanne Martin - Developpeuse Python\n"
      "Lyon, 12 rue des Lilas\n"
      "Experience : cinq ans chez Databox, API et traitements de donnees\n"
      "Competences : Python, Django, PostgreSQL, Docker, tests automatises\n"
      "Formation : master informatique, universite Lyon 1";
  const std::string old_pdf = testing::make_pdf({CV, "ancien"}), new_pdf = testing::make_pdf({CV, "nouveau"});
  const fs::path upload = tmp_.path() / "envoi.pdf";
  write_text(upload, new_pdf);
  const fs::path folder = home_ / "cv" / "fr";
  struct Case {
    const char* name;
    const char* old_name;
    const char* new_name;
  } cases[] = {{"another name", "ancien.pdf", "neuf.pdf"}, {"the same name", "cv.pdf", "cv.pdf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start_over = [&] {
      fs::remove_all(home_ / "cv");
      write_text(folder / c.old_name, old_pdf);
      write_text(home_ / "config.toml", "[general]\nmax_days_old = 3\n\n[profile]\nname = \"Jeanne Martin\"\ncv_fr = \"" +
                                            (folder / c.old_name).string() + "\"\n");
    };
    const auto named = [&] {
      config::clear_dotenv();
      const auto cfg = config::load_config();
      return fs::path(config::text_setting(cfg.profile, "cv_fr").value_or(""));
    };
    start_over();
    const Outcome whole = run_child({"cv", home_.string(), upload.string(), c.new_name, "1000"}, std::nullopt);
    ASSERT_TRUE(whole.done()) << whole.last_line();
    const int renames = std::stoi(whole.lines.at(0).substr(8));
    ASSERT_GE(renames, 3);
    for (int at = 1; at <= renames; ++at) {
      SCOPED_TRACE("killed at rename " + std::to_string(at));
      start_over();
      const Outcome o = run_child({"cv", home_.string(), upload.string(), c.new_name, std::to_string(at)}, std::nullopt);
      ASSERT_TRUE(o.killed) << o.last_line();
      const fs::path cv = named();
      ASSERT_TRUE(fs::is_regular_file(cv)) << cv;
      const std::string bytes = read_text(cv);
      EXPECT_TRUE(bytes == old_pdf || bytes == new_pdf);
      // The next start: the one named stays, alone, and the page says it is there.
      onboarding::settle_cvs(config::load_config());
      EXPECT_EQ(named(), cv);
      EXPECT_EQ(read_text(cv), bytes);
      std::vector<std::string> left;
      for (const auto& entry : fs::recursive_directory_iterator(home_ / "cv"))
        left.push_back(fs::relative(entry.path(), home_ / "cv").string());
      std::sort(left.begin(), left.end());
      EXPECT_EQ(left, (std::vector<std::string>{"fr", "fr/" + cv.filename().string()}));
      EXPECT_EQ(onboarding::status(config::load_config())["cvs"][0]["exists"], true);
      // And the next import works on what the kill left.
      config::LiveConfig live(config::load_config());
      onboarding::save_cv(live, "fr", new_pdf, "suivant.pdf");
      EXPECT_EQ(named(), folder / "suivant.pdf");
      EXPECT_EQ(read_text(folder / "suivant.pdf"), new_pdf);
    }
  }
}

}  // namespace
}  // namespace veltora

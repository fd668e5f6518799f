// What the user is told when the disk or the store fails: each route and command that reads
// or writes answers the fault's French sentence (never a closed connection, never SQLite's
// English), and nothing is changed. The full and read-only disks are real: a small tmpfs,
// mounted when the tests run as root.
#include "support/http_stub.hpp"
#include "support/local_server.hpp"
#include "support/model_answer.hpp"
#include "support/pdf.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/refresh.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::CliRun;
using veltora::testing::read_text;
using veltora::testing::write_text;
using json::Json;

// A tmpfs of `size` over a folder, for as long as the object lives.
class Tmpfs {
 public:
  Tmpfs(fs::path at, std::string size) : at_(std::move(at)), size_(std::move(size)) {
    fs::create_directories(at_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("mode=0700,size=" + size_).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  bool remount(bool read_only, const std::string& size = "") {
    if (!size.empty()) size_ = size;
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | (read_only ? MS_RDONLY : 0),
                   ("size=" + size_).c_str()) == 0;
  }
  // Fills the disk to its last byte.
  void fill() {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
  }
  void empty() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  std::string size_;
  bool mounted_ = false;
};

CliRun cli(std::vector<std::string> args) {
  std::ostringstream out, err;
  const int code = cli::main(args, out, err);
  return {code, out.str(), err.str()};
}

constexpr const char* CONFIG =
    "[general]\nauto_refresh_hours = 0\n\n[[searches]]\nkeywords = \"comptable\"\n\n[france_travail]\nenabled = false\n\n"
    "[adzuna]\nmax_results = 10\n\n[gmail]\nenabled = false\n\n[replies]\nenabled = false\n";

class StoreFaultTest : public test::LocalServerTest {
 protected:
  void SetUp() override {
    LocalServerTest::SetUp();
    stop();
    disk_ = std::make_unique<Tmpfs>(home_, "2m");
    write_text(home_ / ".env", "VELTORA_ADZUNA_URL=" + stub_.url() + "/\nADZUNA_APP_ID=id\nADZUNA_APP_KEY=key\n");
    config::clear_dotenv();
    config::load_dotenv(home_ / ".env");
    write_config(CONFIG);
    stub_.on("GET", "/v1/api/jobs/fr/search/*", [](const StubRequest&) {
      Json results = Json::array();
      results.push_back({{"id", "n1"},
                         {"title", "Comptable"},
                         {"redirect_url", "https://www.adzuna.fr/land/ad/n1"},
                         {"company", {{"display_name", "Delta"}}},
                         {"created", "2026-12-01T10:00:00Z"}});
      return StubResponse::json({{"count", 1}, {"results", results}});
    });
    {
      db::Db db = db::connect(store_path());
      db.execute("INSERT INTO offers (source, source_id, title, url, fetched_at, notes) VALUES ('s', '1', 'Comptable', "
                 "'https://ex.test/1', datetime('now'), 'avant')");
      db.commit();
    }
    // The later steps of a refresh are not what is tested: only its fetch touches the store.
    refresh::Steps steps;
    steps.enrich = [](const config::Config&) { return enrich::EnrichSummary{}; };
    steps.score = [](const config::Config&, bool) { return scoring::ScoreSummary{}; };
    steps.replies = [](const config::Config&) { return replies::RepliesSummary{}; };
    refresh::set_steps(steps);
    saved_root_ = config::root();
  }
  void TearDown() override {
    stop();
    refresh::set_steps({});
    config::set_root(saved_root_);
    LocalServerTest::TearDown();
    disk_.reset();
  }

  fs::path store_path() const { return home_ / "data" / "veltora.db"; }

  // What must not change: the offers as stored, the run rows, the settings file.
  std::string state() {
    std::string out;
    std::error_code ec;
    if (fs::is_regular_file(home_ / "config.toml", ec)) out += read_text(home_ / "config.toml");
    return out + store_state();
  }
  std::string store_state() {
    std::string out;
    db::Db db = db::Db::open(store_path(), true);
    for (const auto& row : db.query("SELECT id, title, status, notes FROM offers ORDER BY id"))
      out += "\n" + row.str("id") + "|" + row.str("title") + "|" + row.str("status") + "|" + row.str("notes");
    out += "\nruns " + db.query_one("SELECT COUNT(*) AS n FROM fetch_runs")->str("n");
    return out;
  }

  // Every route and command that reads or writes, against the fault in place; `expect` maps
  // a probe to the text it must answer (absent: it works as usual).
  // Gives what the command fetch printed.
  CliRun probe(const std::string& fault, const std::map<std::string, std::string>& expect, int fault_status = 500) {
    const auto check = [&](const std::string& name, int status, const std::string& body, int ok_status) {
      SCOPED_TRACE(fault + " / " + name);
      const auto it = expect.find(name);
      if (it == expect.end()) {
        EXPECT_EQ(status, ok_status) << body;
        return;
      }
      EXPECT_EQ(status, name == "edit" ? fault_status : (ok_status == 0 ? 2 : 500)) << body;
      EXPECT_THAT(body, HasSubstr(it->second));
      EXPECT_THAT(body, ::testing::Not(::testing::AnyOf(HasSubstr("database"), HasSubstr("Error"), HasSubstr("error:"))));
    };
    start();
    for (const char* path : {"/api/offers", "/api/meta", "/api/profile"}) {
      const auto a = get(path);
      EXPECT_TRUE(a.answered) << fault << " " << path;
      check(std::string("GET ") + path, a.status, a.status == 200 ? "" : a.json().value("error", ""), 200);
    }
    const auto edit = post("/api/offers/1", R"({"notes": "après"})");
    EXPECT_TRUE(edit.answered) << fault;
    check("edit", edit.status, edit.status == 200 ? "" : edit.json().value("error", ""), 200);
    const auto prefs = post("/api/profile/preferences", R"({"contract": "CDD"})");
    EXPECT_TRUE(prefs.answered) << fault;
    check("preferences", prefs.status, prefs.status == 200 ? "" : prefs.json().value("error", ""), 200);
    const auto refreshed = post("/api/refresh");
    EXPECT_TRUE(refreshed.answered) << fault;
    check("refresh", refreshed.status, refreshed.status == 200 ? "" : refreshed.json().value("error", ""), 200);
    stop();
    const CliRun list = cli({"list"});
    check("list", list.code, list.err, 0);
    if (!expect.count("list")) {
      EXPECT_THAT(list.out, HasSubstr("\n1 offre(s)")) << fault;
    }
    const CliRun fetched = cli({"fetch"});
    check("fetch", fetched.code, fetched.err, 0);
    if (expect.count("fetch")) {
      EXPECT_THAT(fetched.err, ::testing::StartsWith("Erreur : ")) << fault;
    }
    return fetched;
  }

  test::HttpStub stub_;
  std::unique_ptr<Tmpfs> disk_;
  fs::path saved_root_;
};

TEST_F(StoreFaultTest, FullDiskIsToldAndNothingChanges) {
  if (!disk_->mounted()) GTEST_SKIP() << "a tmpfs needs root";
  // Open while the disk is full, as the engine's own connections would be: the log's
  // shared memory is in place, and the log itself emptied so that any write needs room.
  db::Db holder = db::connect(store_path());
  holder.script("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::string before = state();
  disk_->fill();
  const std::string full = "Disque plein";
  probe("disque plein", {{"edit", full}, {"preferences", full}, {"refresh", full}, {"fetch", full}});
  // The page's own state is not kept either, and the answer names why.
  start();
  const auto saved = post("/api/state", R"({"filters": {"q": "compta"}})");
  EXPECT_EQ(saved.status, 500);
  EXPECT_EQ(saved.json(), (Json{{"error", "état de la page non enregistré : disque plein"}}));
  stop();
  disk_->empty();
  EXPECT_EQ(state(), before);
}

// A fetch that fills the disk part way: what it kept is said, and is what the store holds.
TEST_F(StoreFaultTest, AFetchCutByAFullDiskSaysHowManyOffersItKept) {
  if (!disk_->mounted()) GTEST_SKIP() << "a tmpfs needs root";
  std::string config = CONFIG;
  config.replace(config.find("max_results = 10\n"), 17, "max_results = 100000\n");
  write_config(config);
  stub_.reset();
  stub_.on("GET", "/v1/api/jobs/fr/search/*", [](const StubRequest& r) {
    const std::string page = r.path.substr(r.path.rfind('/') + 1);
    const int size = std::stoi(r.param("results_per_page").value_or("50"));
    Json results = Json::array();
    for (int i = 0; i < size; ++i) {
      const std::string id = page + "-" + std::to_string(i);
      results.push_back({{"id", id},
                         {"title", "Comptable " + id},
                         {"redirect_url", "https://www.adzuna.fr/land/ad/" + id},
                         {"company", {{"display_name", "Delta"}}},
                         {"description", std::string(3000, 'x') + id},
                         {"created", "2026-12-01T10:00:00Z"}});
    }
    return StubResponse::json({{"count", 100000}, {"results", results}});
  });
  const CliRun fetched = cli({"fetch"});
  EXPECT_NE(fetched.code, 0);
  ASSERT_TRUE(disk_->remount(false, "64m"));
  long long kept = 0;
  {
    db::Db db = db::Db::open(store_path(), true);
    kept = *db.query_one("SELECT COUNT(*) AS n FROM offers WHERE source = 'adzuna'")->integer("n");
  }
  ASSERT_GT(kept, 0) << "the disk filled before the first commit: a larger tmpfs is needed";
  const std::string said = fmt::format("{} offres enregistrées avant que le disque soit plein", kept);
  EXPECT_THAT(fetched.out + fetched.err, HasSubstr(said)) << fetched.out << fetched.err;
  EXPECT_THAT(fetched.out + fetched.err, ::testing::Not(HasSubstr("rien n'a été enregistré")));
}

// Scores saved one by one until the disk fills: how many were kept is said, and is what
// the store holds.
TEST_F(StoreFaultTest, ScoringCutByAFullDiskSaysHowManyOffersItScored) {
  if (!disk_->mounted()) GTEST_SKIP() << "a tmpfs needs root";
  write_text(home_ / "cv" / "fr" / "cv.pdf", veltora::testing::make_pdf({"Jeanne Martin comptable"}));
  write_text(home_ / ".env", read_text(home_ / ".env") + "ANTHROPIC_BASE_URL=" + stub_.url() +
                                 "\nANTHROPIC_API_KEY=sk-test\n");
  write_config(std::string(CONFIG) + "\n[profile]\ncv_fr = \"" + (home_ / "cv/fr/cv.pdf").string() +
               "\"\n\n[scoring]\nmax_per_run = 1000\nconcurrency = 1\n");
  {
    db::Db db = db::connect(store_path());
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO offers (source, source_id, title, url, fetched_at) "
        "SELECT 's', i, 'Comptable ' || i, 'https://ex.test/' || i, datetime('now') FROM n");
    db.commit();
  }
  // Long reasons: each saved score takes a few kilobytes of the disk.
  stub_.on("POST", "/v1/messages", [](const StubRequest&) {
    return StubResponse::json(veltora::testing::model_json({{"score", 70},
                                                             {"verdict", "postuler"},
                                                             {"language", "fr"},
                                                             {"reasons", Json::array({std::string(6000, 'r')})},
                                                             {"concerns", Json::array()}}));
  });
  const CliRun scored = cli({"score"});
  EXPECT_EQ(scored.code, 2) << scored.out << scored.err;
  ASSERT_TRUE(disk_->remount(false, "64m"));
  long long kept = 0;
  {
    db::Db db = db::Db::open(store_path(), true);
    kept = *db.query_one("SELECT COUNT(*) AS n FROM offers WHERE scored_at IS NOT NULL")->integer("n");
  }
  ASSERT_GT(kept, 1) << "the disk filled before the first score: a larger tmpfs is needed";
  ASSERT_LT(kept, 600) << "the disk never filled: a smaller tmpfs is needed";
  EXPECT_EQ(scored.err, fmt::format("Erreur : {} offres notées avant que le disque soit plein ; la suite n'a pas été "
                                    "enregistrée. Libère de la place puis réessaie.\n",
                                    kept));
}

TEST_F(StoreFaultTest, ReadOnlyDiskStillListsAndRefusesWrites) {
  if (!disk_->mounted()) GTEST_SKIP() << "a tmpfs needs root";
  const std::string before = state();
  ASSERT_TRUE(disk_->remount(true));
  const std::string ro = "lecture seule";
  probe("lecture seule", {{"edit", ro}, {"preferences", ro}, {"refresh", ro}, {"fetch", ro}});
  ASSERT_TRUE(disk_->remount(false));
  EXPECT_EQ(state(), before);
}

TEST_F(StoreFaultTest, DamagedStoreIsToldWithTheOlderCopy) {
  // The project's own store, kept when its data was copied here.
  const fs::path project = tmp_.path() / "project";
  config::set_root(project);
  { db::connect(project / "data" / "veltora.db"); }
  const std::string garbage(8192, 'G');
  write_text(store_path(), garbage);
  const std::string damaged = "Base endommagée (" + store_path().string() + ")";
  probe("endommagée", {{"GET /api/offers", damaged},
                       {"GET /api/meta", damaged},
                       {"GET /api/profile", damaged},
                       {"edit", damaged},
                       {"refresh", damaged},
                       {"list", damaged},
                       {"fetch", damaged}});
  EXPECT_EQ(read_text(store_path()), garbage);
  const CliRun list = cli({"list"});
  EXPECT_THAT(list.err, HasSubstr("Une copie antérieure se trouve dans " + (project / "data" / "veltora.db").string()));
}

TEST_F(StoreFaultTest, StoreHeldByAnotherProgramAsksToRetry) {
  // The settings are not the store's: their save goes through.
  const std::string before = store_state();
  // Another program in the middle of a write.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE offers SET notes = 'autre' WHERE id = 1", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  const std::string busy = "Base occupée par un autre programme";
  const CliRun fetched = probe("occupée", {{"edit", busy}, {"refresh", busy}, {"fetch", busy}}, 503);
  // The pass that met the held store is told in its summary line too.
  EXPECT_THAT(fetched.out, ::testing::StartsWith("adzuna ")) << fetched.out;
  EXPECT_THAT(fetched.out, HasSubstr("ERREUR — " + busy)) << fetched.out;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(store_state(), before);
}

TEST_F(StoreFaultTest, SettingsPathThatIsAFolder) {
  fs::remove(home_ / "config.toml");
  fs::create_directories(home_ / "config.toml");
  const std::string folder = (home_ / "config.toml").string() + " est un dossier";
  start();
  const auto prefs = post("/api/profile/preferences", R"({"contract": "CDD"})");
  EXPECT_EQ(prefs.status, 500);
  EXPECT_THAT(prefs.json().value("error", ""), HasSubstr(folder));
  stop();
  for (const char* command : {"list", "fetch"}) {
    const CliRun r = cli({command});
    EXPECT_EQ(r.code, 2) << command;
    EXPECT_THAT(r.err, ::testing::StartsWith("Erreur : ")) << command;
    EXPECT_THAT(r.err, HasSubstr(folder)) << command;
  }
  EXPECT_TRUE(fs::is_directory(home_ / "config.toml"));
}

// migrate-home onto a disk that fills up during the store's copy: the target is left as it
// was (no config.toml that would make it the data folder), and once there is room the next
// run completes.
class MigrateFullDiskTest : public veltora::testing::HomeTest {
 protected:
  void TearDown() override {
    config::set_root(saved_root_);
    HomeTest::TearDown();
  }
  fs::path saved_root_ = config::root();
};

std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    out[name] = entry.is_directory() ? "/" : read_text(entry.path());
  }
  return out;
}

TEST_F(MigrateFullDiskTest, TargetUnchangedAndTheNextRunCompletes) {
  const fs::path project = tmp_.path() / "project";
  config::set_root(project);
  write_text(project / "config.toml", "[general]\nmax_days_old = 9\n");
  write_text(project / ".env", "A=1\n");
  write_text(project / "secrets" / "session.json", "{\"token\": \"t\"}");
  write_text(project / "modeles" / "lettre.md", "Madame, Monsieur,");
  {
    db::Db db = db::connect(project / "data" / "veltora.db");
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO offers (source, source_id, title, url, fetched_at, description) "
        "SELECT 's', i, 'Poste ' || i, 'https://ex.test/' || i, datetime('now'), printf('%.1000c', 'x') FROM n");
    db.commit();
  }
  Tmpfs disk(tmp_.path() / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs needs root";
  const fs::path target = tmp_.path() / "disk" / "target";
  // What the folder held already: a CV and a login of its own.
  write_text(target / "cv" / "fr" / "cv.pdf", "%PDF mine");
  write_text(target / "secrets" / "other.json", "keep");
  const auto before = tree(tmp_.path() / "disk");

  const CliRun full = cli({"migrate-home", "--to", target.string()});
  EXPECT_EQ(full.code, 2);
  EXPECT_THAT(full.err, ::testing::StartsWith("Erreur : Disque plein")) << full.err;
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(tree(tmp_.path() / "disk"), before);  // nothing assembled is left behind either

  ASSERT_TRUE(disk.remount(false, "16m"));
  const CliRun done = cli({"migrate-home", "--to", target.string()});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(read_text(target / "config.toml"), "[general]\nmax_days_old = 9\n");
  EXPECT_EQ(read_text(target / ".env"), "A=1\n");
  EXPECT_EQ(read_text(target / "secrets" / "session.json"), "{\"token\": \"t\"}");
  EXPECT_EQ(read_text(target / "secrets" / "other.json"), "keep");
  EXPECT_EQ(read_text(target / "cv" / "fr" / "cv.pdf"), "%PDF mine");
  db::Db copy = db::Db::open(target / "data" / "veltora.db", true);
  EXPECT_EQ(*copy.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"), 4000);
  for (const auto& entry : fs::directory_iterator(tmp_.path() / "disk"))
    EXPECT_EQ(entry.path().filename(), "target");
}

}  // namespace
}  // namespace veltora

#include "veltora/cli.hpp"

#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/errors.hpp"
#include "veltora/process.hpp"
#include "support/capture.hpp"
#include "support/fixtures.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using veltora::testing::CliRun;
using veltora::testing::HomeTest;
using veltora::testing::read_text;
using veltora::testing::set_env;
using veltora::testing::write_text;
namespace fs = std::filesystem;

class CliTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    write_text(home_ / "config.toml", "[general]\n");
  }

  CliRun cli(std::vector<std::string> args) {
    std::ostringstream out, err;
    int code = main(args, out, err);
    return {code, out.str(), err.str()};
  }

  // Inserts one offer row; `days_ago` moves its fetch time back.
  long long add(const std::string& title, std::optional<int> score, std::optional<std::string> verdict,
                const std::optional<std::string>& company = "ACME", int days_ago = 0,
                std::optional<std::string> published = std::nullopt, std::optional<std::string> details = std::nullopt) {
    db::Db db = db::connect(home_ / "data/veltora.db");
    db.execute(
        "INSERT INTO offers (source, source_id, via, title, company, location, url, fetched_at, published_at, score, "
        "verdict, score_details) VALUES ('adzuna', ?, NULL, ?, ?, 'Lyon', ?, datetime('now', ?), ?, ?, ?, ?)",
        {title, title, company, "https://ex.test/" + std::to_string(++counter_), "-" + std::to_string(days_ago) + " days",
         published, score, verdict, details});
    long long id = db.last_insert_rowid();
    db.commit();
    return id;
  }

  int counter_ = 0;
};

TEST_F(CliTest, RefusedCommandLinesExitTwo) {
  const std::vector<std::vector<std::string>> refused = {
      {}, {"list", "-v"}, {"nope"}, {"list", "--bogus"}, {"list", "--days", "abc"}, {"list", "--days", "0x10"},
      {"list", "--limit"},
  };
  for (const auto& args : refused) {
    CliRun r = cli(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("veltora")) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
  CliRun help = cli({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("migrate-home"));
  EXPECT_THAT(help.out, HasSubstr("affiche les offres, les meilleures d'abord"));
  CliRun sub_help = cli({"list", "-h"});
  EXPECT_EQ(sub_help.code, 0);
  EXPECT_THAT(sub_help.out, HasSubstr("inclut les offres écartées"));
}

TEST_F(CliTest, HelpAndRefusalOfEverySubcommandNameTheProgram) {
  for (const std::string sub : {"fetch", "score", "enrich", "replies", "contacts", "run", "list", "ui", "serve",
                                "migrate-home", "gmail-auth", "outlook-auth", "gmail-dump"}) {
    SCOPED_TRACE(sub);
    CliRun help = cli({sub, "-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_THAT(help.out, HasSubstr("\nUtilisation : veltora-server " + sub + " [OPTIONS]"));
    CliRun refused = cli({sub, "--bogus"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_THAT(refused.err, StartsWith("Utilisation : veltora-server " + sub + " [OPTIONS]"));
    EXPECT_THAT(refused.err, HasSubstr("--bogus"));
  }
  EXPECT_THAT(cli({"-h"}).out, HasSubstr("Utilisation : veltora-server [OPTIONS] SOUS-COMMANDE"));
}

// Words of CLI11's own English texts; option names are taken out first ("--help").
void expect_no_english(const std::string& text, const std::string& context) {
  std::string words = text;
  for (std::size_t at; (at = words.find("--help")) != std::string::npos;) words.erase(at, 6);
  for (const char* english : {"Usage", "Print", "help", "exit", "required", "subcommand", "Subcommand", "invalid",
                              "choice", "choose", "expected", "following", "argument was", "arguments were", "value", "missing",
                              "Positionals", "TEXT", "REQUIRED", "Display", "version information", "not in",
                              "Expected", "error:"})
    EXPECT_EQ(words.find(english), std::string::npos) << english << " in " << context << ":\n" << text;
}

TEST_F(CliTest, EveryTextOfTheParserIsFrenchAndEveryOptionDescribed) {
  std::vector<std::string> subs = {"fetch", "score", "enrich", "replies", "contacts", "run", "list", "ui", "serve",
                                   "migrate-home", "gmail-auth", "outlook-auth", "gmail-dump"};
  CliRun top = cli({"-h"});
  expect_no_english(top.out, "veltora -h");
  EXPECT_THAT(top.out, HasSubstr("affiche cette aide et quitte"));
  EXPECT_THAT(top.out, HasSubstr("--version"));
  EXPECT_THAT(top.out, HasSubstr("\nOptions :\n"));
  EXPECT_THAT(top.out, HasSubstr("\nSous-commandes :\n"));
  for (const auto& sub : subs) {
    CliRun help = cli({sub, "-h"});
    expect_no_english(help.out, sub + " -h");
    // Each option line carries a description after its name and value.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      // Headers spaced as French writes them: "Options :".
      if (!line.empty() && line[0] != ' ' && line.ends_with(":"))
        EXPECT_TRUE(line.ends_with(" :")) << sub << " : " << line;
      if (!line.starts_with("  -")) continue;
      const std::size_t gap = line.find("  ", 2);
      EXPECT_TRUE(gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos)
          << sub << " : option sans description : " << line;
    }
  }

  struct Refusal {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Refusal> refusals = {
      {{}, "une sous-commande est requise (fetch, score"},
      {{"foo"}, "sous-commande inconnue 'foo' (au choix : fetch, score"},
      {{"--bogus"}, "argument inattendu : --bogus"},
      {{"list", "extra"}, "argument inattendu : extra"},
      {{"list", "-v"}, "argument inattendu : -v"},
      {{"list", "--bogus"}, "argument inattendu : --bogus"},
      {{"list", "--days", "abc"}, "--days : nombre entier attendu, pas 'abc'"},
      {{"ui", "--port", "x"}, "--port : nombre entier attendu, pas 'x'"},
      {{"list", "--limit"}, "--limit : valeur manquante"},
      {{"fetch", "--only", "nope"}, "--only : source inconnue 'nope' (au choix : france_travail, adzuna, gmail)"},
      // Out of range: refused by the parser with the value given, never clamped.
      {{"serve", "--port", "70000"}, "--port : port hors limites : 70000 (de 0 à 65535)"},
      {{"serve", "--port", "-1"}, "--port : port hors limites : -1 (de 0 à 65535)"},
      {{"ui", "--port", "65536"}, "--port : port hors limites : 65536 (de 0 à 65535)"},
  };
  for (const auto& r : refusals) {
    CliRun run = cli(r.args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(r.args);
    EXPECT_THAT(run.err, HasSubstr("veltora-server : erreur : " + r.says)) << ::testing::PrintToString(r.args);
    expect_no_english(run.err, ::testing::PrintToString(r.args));
  }

  CliRun version = cli({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_THAT(version.out, ::testing::MatchesRegex("veltora [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(version.out, "veltora " VELTORA_VERSION "\n");
}

TEST_F(CliTest, OperationErrorsPrintErreurAndExitTwo) {
  fs::remove(home_ / "config.toml");
  CliRun r = cli({"-v", "list"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Erreur : " + (home_ / "config.toml").string() +
                       " introuvable — copie config.example.toml en config.toml\n");
  // A mistake in the file is one too, said where it stands; the reader's English only with -v.
  write_text(home_ / "config.toml", "[general\n");
  for (const bool verbose : {false, true}) {
    veltora::testing::OutputCapture capture(log::Level::debug);
    r = verbose ? cli({"-v", "list"}) : cli({"list"});
    capture.stop();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err,
              "Erreur : config.toml, ligne 1, colonne 9 : « ] » manquant à la fin de l'en-tête de section (fin de ligne "
              "trouvée)\n");
    EXPECT_EQ(capture.lines("INFO", "veltora.config").size(), verbose ? 1u : 0u);
  }
  // A value read only when a step needs it, in French too, with its place and its key.
  write_text(home_ / "config.toml", "[general]\n\n[scoring]\nmax_per_run = \"beaucoup\"\n");
  r = cli({"score"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Erreur : config.toml, ligne 4, colonne 15 : [scoring] max_per_run : nombre entier attendu, pas "
                   "\"beaucoup\"\n");
}

TEST_F(CliTest, ListPrintsBestFirstAndHidesDuplicatesAndDiscarded) {
  add("Comptable", 87, "postuler", "ACME", 0, "2026-12-01T10:00:00+00:00",
      R"({"reasons": ["Bon profil", "Lyon"], "concerns": ["Salaire"]})");
  add("Chargée d'études", 61, "spontanee", std::nullopt);
  add("Vendeur", 20, "ecarter", "");
  add("Sans note", std::nullopt, std::nullopt);
  add("Ancienne", 99, "postuler", "ACME", 5);
  {
    db::Db db = db::connect(home_ / "data/veltora.db");
    db.execute(
        "INSERT INTO offers (source, source_id, via, title, url, fetched_at, score, duplicate_of) "
        "VALUES ('gmail', 'd', 'gmail:indeed', 'Doublon', 'u', datetime('now'), 95, 1)");
    db.commit();
  }
  const std::string pad(20, ' ');
  CliRun r = cli({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "[    1]  87  POSTULER    Comptable — ACME (Lyon)\n" + pad + "https://ex.test/1  (adzuna)\n" +
                "[    2]  61  SPONTANÉE   Chargée d'études — ? (Lyon)\n" + pad + "https://ex.test/2  (adzuna)\n" +
                "[    4]   -  non classée Sans note — ACME (Lyon)\n" + pad + "https://ex.test/4  (adzuna)\n" +
                "\n3 offre(s) (doublons et offres écartées masqués)\n");

  CliRun all = cli({"list", "-a", "-d", "--days", "10", "--limit", "4"});
  EXPECT_EQ(all.out,
            "[    5]  99  POSTULER    Ancienne — ACME (Lyon)\n" + pad + "https://ex.test/5  (adzuna)\n" +
                "[    1]  87  POSTULER    Comptable — ACME (Lyon)\n" + pad + "+ Bon profil\n" + pad + "+ Lyon\n" + pad +
                "! Salaire\n" + pad + "https://ex.test/1  (adzuna)\n" +
                "[    2]  61  SPONTANÉE   Chargée d'études — ? (Lyon)\n" + pad + "https://ex.test/2  (adzuna)\n" +
                "[    3]  20  écarter     Vendeur — ? (Lyon)\n" + pad + "https://ex.test/3  (adzuna)\n" +
                "\n4 offre(s) (doublons masqués)\n");

  CliRun scored = cli({"list", "--min-score", "0"});
  EXPECT_THAT(scored.out, ::testing::Not(HasSubstr("Sans note")));
  EXPECT_THAT(scored.out, HasSubstr("\n2 offre(s)"));
}

TEST_F(CliTest, EmptyListing) {
  CliRun r = cli({"list"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "\n0 offre(s) (doublons et offres écartées masqués)\n");
}

class MigrateHomeTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    root_ = tmp_.path() / "project";
    target_ = tmp_.path() / "target";
    config::set_root(root_);
    write_text(root_ / "config.toml", "[general]\nmax_days_old = 9\n");
    write_text(root_ / "secrets" / "session.json", "{\"token\": \"t\"}");
    fs::permissions(root_ / "secrets" / "session.json", fs::perms(0600), fs::perm_options::replace);
    write_text(root_ / "modeles" / "lettre.md", "Madame, Monsieur,");
    db::Db db = db::connect(root_ / "data/veltora.db");
    db.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', '1', 'T', 'u', ?)", {db::now()});
    db.commit();
  }
  fs::path root_, target_;
};

TEST_F(MigrateHomeTest, CopiesItemsAndReportsAbsentOnes) {
  // The source store has a commit still in its write-ahead log only (a connection keeps it
  // open) and a write in progress: the copy holds what was committed, all of it.
  db::Db logged = db::connect(root_ / "data/veltora.db");
  logged.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', '3', 'T', 'u', ?)", {db::now()});
  logged.commit();
  ASSERT_TRUE(fs::exists(root_ / "data/veltora.db-wal"));
  db::Db writer = db::connect(root_ / "data/veltora.db");
  writer.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', '2', 'T', 'u', ?)", {db::now()});

  const mode_t saved_umask = ::umask(022);
  CliRun r = cli({"migrate-home", "--to", target_.string()});
  ::umask(saved_umask);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  copié : config.toml\n  absent, ignoré : .env\n  copié : data/veltora.db\n  copié : secrets\n"
                   "  copié : modeles\n  absent, ignoré : cv\n  absent, ignoré : data/page_state.json\n"
                   "Données copiées dans " + target_.string() + ".\n"
                   "Désormais l'app et les commandes `build/veltora-server …` utilisent ce dossier ; les fichiers du "
                   "projet ne servent plus (ils sont gardés en sauvegarde).\n");
  EXPECT_EQ(read_text(target_ / "config.toml"), "[general]\nmax_days_old = 9\n");
  struct stat st {};
  ::stat((target_ / "secrets" / "session.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat src {};
  ::stat((root_ / "modeles" / "lettre.md").c_str(), &src);
  ::stat((target_ / "modeles" / "lettre.md").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, src.st_mtim.tv_sec);
  // The new data folder is the user's alone, whatever the checkout's files allowed.
  for (const auto& [name, mode] : std::vector<std::pair<std::string, unsigned>>{
           {"", 0700}, {"config.toml", 0600}, {"data", 0700}, {"data/veltora.db", 0600}, {"modeles", 0700},
           {"modeles/lettre.md", 0600}, {"secrets", 0700}}) {
    ::stat((target_ / name).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }
  writer.close();
  logged.close();
  // Nothing of the log is left beside either file once nobody has them open.
  for (const fs::path& folder : {root_ / "data", target_ / "data"})
    for (const char* suffix : {"-wal", "-shm"})
      EXPECT_FALSE(fs::exists(folder / (std::string("veltora.db") + suffix))) << folder << suffix;
  db::Db copy = db::Db::open(target_ / "data/veltora.db");
  EXPECT_EQ(*copy.query_one("SELECT COUNT(*) AS n FROM offers")->integer("n"), 2);
  EXPECT_EQ(*copy.query_one("PRAGMA user_version")->integer("user_version"), 15);
  EXPECT_EQ(copy.query_one("PRAGMA integrity_check")->str("integrity_check"), "ok");
}

// The CVs and the page's state go along, and the settings name the copied CVs: the old
// folder can then be deleted as the closing sentence invites.
TEST_F(MigrateHomeTest, TakesTheCvsAndThePageStateAndTheSettingsNameTheCopies) {
  const fs::path elsewhere = tmp_.path() / "documents" / "cv-en.pdf";
  write_text(root_ / "config.toml", "[general]\nmax_days_old = 9\n\n[profile]\nname = \"Jeanne Martin\"\ncv_fr = \"" +
                                        (root_ / "cv" / "fr" / "Mon CV.pdf").string() + "\"\ncv_en = \"" +
                                        elsewhere.string() + "\"\nonboarded = true\n\n[gmail]\nenabled = false\n");
  write_text(root_ / "cv" / "fr" / "Mon CV.pdf", "%PDF fr");
  write_text(elsewhere, "%PDF en");
  write_text(root_ / "data" / "page_state.json", R"({"sort":"score","filters":{"status":"new"}})");
  CliRun r = cli({"migrate-home", "--to", target_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  copié : cv\n  copié : data/page_state.json\n"));
  EXPECT_EQ(read_text(target_ / "cv" / "fr" / "Mon CV.pdf"), "%PDF fr");
  EXPECT_EQ(read_text(target_ / "data" / "page_state.json"), R"({"sort":"score","filters":{"status":"new"}})");
  // Only the path into the old folder changes; the rest of the file stays as it was.
  EXPECT_EQ(read_text(target_ / "config.toml"),
            "[general]\nmax_days_old = 9\n\n[profile]\nname = \"Jeanne Martin\"\ncv_fr = \"" +
                (target_ / "cv" / "fr" / "Mon CV.pdf").string() + "\"\ncv_en = \"" + elsewhere.string() +
                "\"\nonboarded = true\n\n[gmail]\nenabled = false\n");
  // The old folder gone, the new one is whole.
  fs::remove_all(root_);
  config::set_home(target_);
  config::clear_dotenv();
  const json::Json status = onboarding::status(config::load_config());
  EXPECT_EQ(status["cvs"], (json::Json::array({json::Json{{"lang", "fr"}, {"name", "Mon CV.pdf"}, {"exists", true}},
                                               json::Json{{"lang", "en"}, {"name", "cv-en.pdf"}, {"exists", true}}})));
}

TEST_F(MigrateHomeTest, RefusesATargetWithDataUnlessForced) {
  write_text(target_ / "config.toml", "old");
  write_text(target_ / "secrets" / "other.json", "keep");
  write_text(target_ / "secrets" / "session.json", "old session");
  write_text(root_ / ".env", "A=1\n");
  CliRun refused = cli({"migrate-home", "--to", target_.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, target_.string() + " contient déjà des données ; relance avec --force pour les remplacer.\n");
  EXPECT_EQ(read_text(target_ / "config.toml"), "old");
  EXPECT_FALSE(fs::exists(target_ / ".env"));

  CliRun forced = cli({"migrate-home", "--to", target_.string(), "--force"});
  EXPECT_EQ(forced.code, 0);
  EXPECT_EQ(read_text(target_ / "config.toml"), "[general]\nmax_days_old = 9\n");
  EXPECT_EQ(read_text(target_ / ".env"), "A=1\n");
  EXPECT_EQ(read_text(target_ / "secrets" / "session.json"), "{\"token\": \"t\"}");
  EXPECT_EQ(read_text(target_ / "secrets" / "other.json"), "keep");
}

TEST_F(MigrateHomeTest, DefaultTargetIsTheAppFolderAndTildeIsExpanded) {
  CliRun r = cli({"migrate-home"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(xdg_ / "fr.veltora.app" / "config.toml"));
  CliRun t = cli({"migrate-home", "--to", "~/copie"});
  EXPECT_EQ(t.code, 0);
  EXPECT_TRUE(fs::exists(user_home_ / "copie" / "modeles" / "lettre.md"));
}

// The real program, as a user or the desktop shell starts it.
class ServerProgramTest : public HomeTest {
 protected:
  process::Result run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), VELTORA_SERVER_EXE);
    process::Options opts;
    opts.env = std::move(env);
    opts.timeout = std::chrono::seconds(30);
    return process::run(args, opts);
  }
};

TEST_F(ServerProgramTest, DesktopStartOnAnEmptyFolder) {
  auto r = run({"list"}, {{"VELTORA_DESKTOP", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "\n0 offre(s) (doublons et offres écartées masqués)\n");
  EXPECT_EQ(read_text(home_ / "config.toml"), veltora::testing::STARTER_TEXT);
  db::Db db = db::Db::open(home_ / "data/veltora.db");
  EXPECT_EQ(*db.query_one("PRAGMA user_version")->integer("user_version"), 15);
  EXPECT_EQ(*db.query_one("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'")->integer("n"), 8);
}

TEST_F(ServerProgramTest, HostileFilesEndWithAnErrorNotASignalOrDefaults) {
  // A config.toml that cannot be read is no empty configuration: the user is told what
  // stands in its place.
  fs::create_directories(home_ / "config.toml");
  auto unreadable = run({"list"});
  EXPECT_EQ(unreadable.exit_code, 2) << unreadable.out;
  EXPECT_THAT(unreadable.err, ::testing::StartsWith("Erreur : " + (home_ / "config.toml").string() + " est un dossier"));
  EXPECT_EQ(unreadable.out, "");
  fs::remove(home_ / "config.toml");

  // Score details nested far deeper than any answer: refused, not a stack overflow.
  write_text(home_ / "config.toml", "[general]\n");
  {
    db::Db db = db::connect(home_ / "data/veltora.db");
    std::string deep = std::string(200000, '[') + std::string(200000, ']');
    db.execute(
        "INSERT INTO offers (source, source_id, title, url, fetched_at, score, score_details) "
        "VALUES ('adzuna', '1', 'Comptable', 'u', datetime('now'), 80, ?)",
        {"{\"reasons\": " + deep + ", \"concerns\": []}"});
    db.commit();
  }
  auto deep = run({"list", "-d"});
  EXPECT_EQ(deep.exit_code, 3) << deep.err.substr(0, 300);
  EXPECT_THAT(deep.err, HasSubstr("512"));
}

TEST_F(ServerProgramTest, ExitCodes) {
  auto missing = run({"list"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "Erreur : " + (home_ / "config.toml").string() +
                             " introuvable — copie config.example.toml en config.toml\n");

  write_text(home_ / "config.toml", "[general]\nmax_days_old = = 3\n");
  // A mistake in the file is the user's to mend, as a missing file is.
  auto invalid = run({"list"});
  EXPECT_EQ(invalid.exit_code, 2);
  EXPECT_THAT(invalid.err, StartsWith("Erreur : config.toml, ligne 2, colonne 16 : valeur illisible"));

  auto refused = run({"frobnicate"});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_THAT(refused.err, StartsWith("Utilisation : veltora-server "));
  EXPECT_THAT(refused.err, HasSubstr("frobnicate"));
}

}  // namespace
}  // namespace veltora::cli

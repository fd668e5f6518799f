// What the engine makes in the data folder is the user's alone, whatever the umask; what is
// already there keeps its mode.
#include "support/capture.hpp"
#include "support/fixtures.hpp"
#include "support/pdf.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/letters.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/settings_file.hpp"
#include "veltora/sources/gmail_alerts.hpp"

#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using veltora::testing::set_env;
using veltora::testing::write_text;

// lstat reports a symbolic link itself rather than its target. A missing path gives 0, which
// matches none of the modes expected here, so absence fails the check as well.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

const std::string CV_TEXT =
    "Jeanne Martin - Comptable\nLyon, 12 rue des Lilas\nExperience : cinq ans de tenue des comptes chez Databox,\n"
    "declarations fiscales, paie et rapprochements bancaires\nCompetences : Sage, Excel, SAP, fiscalite des PME\n"
    "Formation : master comptabilite controle audit, universite Lyon 3";

// With a umask of 022, files and folders made with the usual default modes come out as 0644 and
// 0755. The 0600 and 0700 expected below must therefore come from the engine itself. The umask
// belongs to the whole process, hence the restore in TearDown.
class PrivateDataFolder : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    saved_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    HomeTest::TearDown();
  }
  mode_t saved_umask_ = 0;
};

TEST_F(PrivateDataFolder, ANewFolderAndEverythingTheEngineWritesThereArePrivate) {
  // Neither "neuf" nor "veltora" exists yet, so the parent created on the way is checked too, as
  // ".." in the table.
  const fs::path data = tmp_.path() / "neuf" / "veltora";
  config::set_home(data);
  set_env("VELTORA_DESKTOP", "1");
  config::LiveConfig live(config::load_config());  // the desktop start writes the starter

  // These side files can vanish on commit or when the connection closes, so their modes are
  // recorded while they exist and compared after the block.
  std::map<std::string, unsigned> journals;
  {
    db::Db db = db::connect(live.get()->db_path);
    db.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', '1', 'T', 'u', ?)",
               {db::now()});
    // The write is open: its journal (or write-ahead log) is on disk.
    for (const auto& e : fs::directory_iterator(data / "data"))
      if (e.path().filename().string().starts_with("veltora.db-")) journals[e.path().filename().string()] = mode_of(e);
    // Without this, a store that left no journal on disk would pass the check on modes without
    // testing anything.
    EXPECT_FALSE(journals.empty());
    db.commit();
    db::Db wal = db::connect(data / "data" / "wal.db");
    wal.script("PRAGMA journal_mode = WAL");
    wal.execute("INSERT INTO offers (source, source_id, title, url, fetched_at) VALUES ('s', '1', 'T', 'u', ?)",
                {db::now()});
    wal.commit();
    // Read before the block ends, since SQLite normally removes the -wal and -shm files when the
    // last connection closes.
    journals["data/wal.db-wal"] = mode_of(data / "data" / "wal.db-wal");
    journals["data/wal.db-shm"] = mode_of(data / "data" / "wal.db-shm");
  }
  for (const auto& [name, mode] : journals) EXPECT_EQ(mode, 0600u) << name;

  onboarding::save_cv(live, "fr", veltora::testing::make_pdf({CV_TEXT}), "Mon CV.pdf");
  letters::write_templates(*live.get(), {{"lettre", "Madame, Monsieur,"}});
  bool given = false;
  sources::mailbox::MailStream mails([&]() -> std::optional<sources::mailbox::MailMessage> {
    // exchange returns the old value: false on the first call, which yields the message, then
    // true, which ends the stream.
    if (std::exchange(given, true)) return std::nullopt;
    sources::mailbox::MailMessage m;
    m.id = "m1";
    m.sender = "alerte@exemple.fr";
    m.html = "<p>offre</p>";
    return m;
  });
  ASSERT_EQ(sources::alerts::dump(std::move(mails), data / "data" / "samples", 5).size(), 1u);

  const std::map<std::string, unsigned> expected = {
      {"..", 0700},           {".", 0700},           {"config.toml", 0600},         {"data", 0700},
      {"data/veltora.db", 0600}, {"cv", 0700},       {"cv/fr", 0700},               {"cv/fr/Mon CV.pdf", 0600},
      {"modeles", 0700},      {"modeles/lettre.md", 0600}, {"data/samples", 0700},
  };
  for (const auto& [name, mode] : expected) EXPECT_EQ(mode_of(data / name), mode) << name;
  // And nothing else slipped through: every folder 0700, every file 0600.
  std::size_t seen = 0;
  // Catches files the table doesn't name, such as data/wal.db. The walk doesn't visit the data
  // folder itself, which the "." entry covers.
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    ++seen;
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700u : 0600u) << e.path();
  }
  // Nine table entries lie below the data folder, and data/wal.db makes ten; fewer would mean the
  // walk missed something.
  EXPECT_GE(seen, 10u);
}

TEST_F(PrivateDataFolder, WhatIsAlreadyThereKeepsItsMode) {
  const fs::path data = tmp_.path() / "partage";
  fs::create_directories(data / "data");
  // fs::permissions sets the exact mode, which the umask doesn't affect. The modes chosen here all
  // differ from the private ones, so tightening any of them would show.
  fs::permissions(data, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(data / "data", fs::perms(0750), fs::perm_options::replace);
  write_text(data / "config.toml", "[general]\n\n[gmail]\nenabled = false\n");
  fs::permissions(data / "config.toml", fs::perms(0640), fs::perm_options::replace);
  config::set_home(data);
  config::LiveConfig live(config::load_config());
  db::connect(live.get()->db_path).close();
  // Saving a section writes config.toml again; the user's 0640 must survive that, however the file
  // is replaced.
  settings_file::update_section(live, "gmail", {{"enabled", true}});

  EXPECT_EQ(mode_of(data), 0755u);
  EXPECT_EQ(mode_of(data / "data"), 0750u);
  EXPECT_EQ(mode_of(data / "config.toml"), 0640u);
  EXPECT_EQ(mode_of(data / "data" / "veltora.db"), 0600u) << "a new store in an old folder";
}

// Each case prepares a data folder with a given mode, runs the "list" command and looks at the
// warnings of the configuration logger. Only the per-user folder under XDG_DATA_HOME is reported;
// one chosen through VELTORA_HOME may be 0755 without a word.
TEST_F(PrivateDataFolder, APerUserFolderOthersCanEnterIsReportedAtStart) {
  struct Case {
    const char* name;
    fs::path xdg;        // XDG_DATA_HOME
    bool per_user;       // the data folder is the per-user one, else a folder of VELTORA_HOME
    unsigned mode;
    std::string warning;  // the fix named, or "" for none
  };
  // The space means the path must be quoted for the suggested chmod command to work when pasted
  // into a shell.
  const fs::path spaced = tmp_.path() / "mes données";
  const std::vector<Case> cases = {
      {"readable by all", xdg_, true, 0755, "chmod 700 " + (xdg_ / "fr.veltora.app").string()},
      {"open to the group", xdg_, true, 0710, "chmod 700 " + (xdg_ / "fr.veltora.app").string()},
      {"a path to quote", spaced, true, 0755, "chmod 700 '" + (spaced / "fr.veltora.app").string() + "'"},
      {"private", xdg_, true, 0700, ""},
      {"a folder of VELTORA_HOME", xdg_, false, 0755, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_env("XDG_DATA_HOME", c.xdg.string());
    const fs::path data = c.per_user ? c.xdg / "fr.veltora.app" : tmp_.path() / "ailleurs";
    fs::create_directories(data);
    write_text(data / "config.toml", "[general]\n");
    // Several cases share the same folder, which create_directories leaves as it is, so the mode
    // has to be set again in each round.
    fs::permissions(data, fs::perms(c.mode), fs::perm_options::replace);
    config::set_home(data);
    std::ostringstream out, err;
    std::vector<std::string> lines;
    {
      veltora::testing::OutputCapture capture(log::Level::warning);
      // The warning is advice only: the command still succeeds with exit code 0.
      EXPECT_EQ(cli::main({"list"}, out, err), 0) << err.str();
      lines = capture.lines("WARNING", "veltora.config");
    }
    if (c.warning.empty()) {
      // The streamed message is evaluated only when the check fails, so front() isn't reached on
      // an empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      // Exactly one line, because the next checks read lines[0] and a repeated warning would be an
      // error too.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], HasSubstr(data.string()));
      EXPECT_TRUE(lines[0].ends_with(c.warning)) << lines[0];
    }
    EXPECT_EQ(mode_of(data), c.mode) << "the folder is only reported, never changed";
  }
}

}  // namespace
}  // namespace veltora

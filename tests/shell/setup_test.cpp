/*
 * Drives the shell's start and exit against fakes for processes, tasks, windows and updates, with
 * real folders below a temporary directory. A test first arranges variables, folders or fake
 * failures, then calls start and reads what the fakes recorded: spawned commands, queued tasks,
 * navigations, error text and kills. Two roads are covered: the shell spawns its own engine and
 * keeps the handle in shared state, or VELTORA_SERVER_URL sends the window to another address and
 * nothing is spawned. Queued tasks run when a test calls them, so the effects of start can be
 * checked apart from those of the update check and the watcher.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_config.hpp"
#include "fake_platform.hpp"
#include "shell.hpp"
#include "test_util.hpp"

namespace veltora::shell {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// A missing variable gives "<absent>" rather than an empty string, so a failed comparison tells
// unset from set but empty.
std::string env_of(const Command& command, const std::string& name) {
  for (const auto& [key, value] : command.env)
    if (key == name) return value;
  return "<absent>";
}

class Setup : public ::testing::Test {
 protected:
  // HOME and the per-user folder both point below tmp, so folders that start creates by default
  // vanish with the test. tmp is declared before app, hence app is destroyed while the folder
  // still exists.
  Setup() {
    app.vars["HOME"] = (tmp.path() / "user").string();
    app.data_dir = tmp.path() / "per-user" / "fr.veltora.app";
  }
  TempDir tmp;
  FakeApp app;
};

// Gives 0 when stat fails, which matches none of the modes expected here. The mask 07777 drops the
// file type bits and keeps the setuid, setgid and sticky bits, so a stray one would show.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(Setup, NormalRoadStartsTheEngineBesideTheShell) {
  app.vars["VELTORA_HOME"] = (tmp.path() / "a" / "b" / "home").string();
  fs::create_directories(tmp.path() / "a");
  fs::permissions(tmp.path() / "a", fs::perms(0755), fs::perm_options::replace);
  // Under umask 022 a plainly created folder would get 0755, so finding 0700 below proves that the
  // shell restricts it itself. The old mask is put back before the assertion, because a failing
  // ASSERT returns from the test at once.
  const mode_t umask_before = ::umask(022);
  const int started = app.start();
  ::umask(umask_before);
  ASSERT_EQ(started, 0) << app.stderr_text();

  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / "home"));
  // The data folder and the parent made for it are private; a folder already there is left.
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b" / "home"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0755u);
  ASSERT_EQ(app.processes.spawned.size(), 1u);
  const Command& command = app.processes.spawned[0];
  EXPECT_EQ(command.program, fs::path("/opt/veltora/bin") / ENGINE_PROGRAM);
  EXPECT_EQ(command.args, (std::vector<std::string>{"serve", "--port", "0", "--watch-stdin"}));
  // Exactly three entries, together with the three lookups below, show that the shell adds no
  // other variable to the command.
  ASSERT_EQ(command.env.size(), 3u);
  EXPECT_EQ(env_of(command, "VELTORA_HOME"), (tmp.path() / "a" / "b" / "home").string());
  EXPECT_EQ(env_of(command, "VELTORA_DESKTOP"), "1");
  EXPECT_EQ(env_of(command, "VELTORA_API_URL"), DEFAULT_API_URL);

  auto engine = app.state().try_state<EngineChild>();
  ASSERT_TRUE(engine);
  EXPECT_TRUE(engine->handle);
  ASSERT_EQ(app.tasks.tasks.size(), 2u);  // the update task, then the watcher
  // Only the update task is run. The watcher stays queued, so the empty navigation list shows that
  // starting the engine does not by itself move the window.
  app.tasks.tasks[0]();
  EXPECT_EQ(app.updates->checks, 1u);
  EXPECT_TRUE(app.main_window->navigations().empty());
}

TEST_F(Setup, DataFolderAndApiAddressFollowTheEnvironment) {
  const fs::path per_user = tmp.path() / "per-user" / "fr.veltora.app";
  const fs::path user_home = tmp.path() / "user";
  struct Case {
    std::optional<std::string> home, api;
    fs::path expected_home;
    std::string expected_api;
  };
  // Empty values fall back to the defaults just as unset ones do. A leading "~" becomes HOME, so
  // "~/Données Veltora" lands below user_home, while the tilde at the end of "x~" is kept
  // literally. An accepted API address passes through untouched, spaces and trailing slash
  // included.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, per_user, std::string(DEFAULT_API_URL)},
      {"", "", per_user, std::string(DEFAULT_API_URL)},
      {"\xFF\xFE", "\xC3", per_user, std::string(DEFAULT_API_URL)},  // not UTF-8: not set
      {"~", "https://comptes.exemple.fr/v1/", user_home, "https://comptes.exemple.fr/v1/"},
      {"~/Données Veltora", " espaces gardés ", user_home / "Données Veltora", " espaces gardés "},
      {(tmp.path() / "x~").string(), std::nullopt, tmp.path() / "x~", std::string(DEFAULT_API_URL)},
  };
  for (const auto& c : cases) {
    // A new app for every case keeps the counts separate; with a shared one, the check for exactly
    // one spawned command would fail from the second case on.
    FakeApp fresh;
    fresh.vars["HOME"] = user_home.string();
    fresh.data_dir = per_user;
    if (c.home) fresh.vars["VELTORA_HOME"] = *c.home;
    if (c.api) fresh.vars["VELTORA_API_URL"] = *c.api;
    ASSERT_EQ(fresh.start(), 0) << fresh.stderr_text();
    ASSERT_EQ(fresh.processes.spawned.size(), 1u);
    const Command& command = fresh.processes.spawned[0];
    EXPECT_EQ(env_of(command, "VELTORA_HOME"), c.expected_home.string());
    EXPECT_EQ(env_of(command, "VELTORA_API_URL"), c.expected_api);
    EXPECT_TRUE(fs::is_directory(c.expected_home));
  }
}

TEST_F(Setup, AnExistingDataFolderKeepsItsMode) {
  const fs::path home = tmp.path() / "partage";
  fs::create_directories(home);
  // 0750 is set explicitly, independent of the umask, and differs from the 0700 given to folders
  // the shell creates, so a reset mode would be noticed.
  fs::permissions(home, fs::perms(0750), fs::perm_options::replace);
  app.vars["VELTORA_HOME"] = home.string();
  ASSERT_EQ(app.start(), 0) << app.stderr_text();
  EXPECT_EQ(mode_of(home), 0750u);
}

// VELTORA_HOME is unset here, so the path comes from data_dir and is not subject to the UTF-8 rule
// for variables. The literal is split after \xE9 because the hex escape would otherwise take the
// following "e" as a further digit.
TEST_F(Setup, DataFolderBytesReachTheEngineUnchanged) {
  // A per-user folder under a name that is not UTF-8 (Latin-1 "données").
  const fs::path home = tmp.path() / "donn\xE9""es" / "fr.veltora.app";
  app.data_dir = home;
  ASSERT_EQ(app.start(), 0) << app.stderr_text();
  ASSERT_EQ(app.processes.spawned.size(), 1u);
  EXPECT_EQ(env_of(app.processes.spawned[0], "VELTORA_HOME"), home.native());
  EXPECT_TRUE(fs::is_directory(home));
}

TEST_F(Setup, OutsideEngineRoadOnlyNavigates) {
  app.vars["VELTORA_SERVER_URL"] = "http://127.0.0.1:8123";
  // Set only to prove that this road ignores it: the folder must not exist afterwards.
  app.vars["VELTORA_HOME"] = (tmp.path() / "never").string();
  ASSERT_EQ(app.start(), 0) << app.stderr_text();

  EXPECT_EQ(app.main_window->navigations(), std::vector<std::string>{"http://127.0.0.1:8123"});
  EXPECT_TRUE(app.processes.spawned.empty());
  EXPECT_FALSE(app.state().try_state<EngineChild>());
  ASSERT_EQ(app.tasks.tasks.size(), 1u) << "only the update task";
  app.tasks.tasks[0]();
  EXPECT_EQ(app.updates->checks, 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "never"));
  app.exit();
  EXPECT_EQ(app.processes.kill_log->kills, 0);
}

// Invalid bytes lead to the normal road with its own engine. An empty value does not: it stops the
// start, as the failure table below shows.
TEST_F(Setup, ServerUrlInvalidUtf8CountsAsUnset) {
  app.vars["VELTORA_SERVER_URL"] = "http://\xFF";
  ASSERT_EQ(app.start(), 0) << app.stderr_text();
  EXPECT_EQ(app.processes.spawned.size(), 1u);
}

TEST_F(Setup, StartFailuresStopTheShellWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&, const fs::path&)> arrange;
    int code;
    std::string message;
  };
  // A missing main window ends with 101 on both roads, the other failures with 1. Messages are
  // searched as substrings of the error text; those ending in a newline also pin down that nothing
  // follows on the line.
  const std::vector<Case> cases = {
      {"no main window", [](FakeApp& a, const fs::path&) { a.windows.clear(); }, 101,
       "fenêtre principale absente de app_config.hpp\n"},
      {"no main window, server road", [](FakeApp& a, const fs::path&) {
         a.windows.clear();
         a.vars["VELTORA_SERVER_URL"] = "http://127.0.0.1:1";
       }, 101, "fenêtre principale absente de app_config.hpp\n"},
      {"empty server url", [](FakeApp& a, const fs::path&) { a.vars["VELTORA_SERVER_URL"] = ""; }, 1,
       "VELTORA_SERVER_URL n'est pas une adresse absolue"},
      {"server url not a url", [](FakeApp& a, const fs::path&) { a.vars["VELTORA_SERVER_URL"] = "pas une adresse"; },
       1, "VELTORA_SERVER_URL n'est pas une adresse absolue : schéma absent"},
      {"server url without a host", [](FakeApp& a, const fs::path&) { a.vars["VELTORA_SERVER_URL"] = "http://"; },
       1, "VELTORA_SERVER_URL n'est pas une adresse absolue : hôte absent\n"},
      {"server url with a blank in its host",
       [](FakeApp& a, const fs::path&) { a.vars["VELTORA_SERVER_URL"] = "http://exa mple.com/"; }, 1,
       "VELTORA_SERVER_URL n'est pas une adresse absolue : caractère interdit dans le nom d'hôte : espace\n"},
      {"navigation refused", [](FakeApp& a, const fs::path&) {
         // The address itself is valid, so the failure can only come from the window refusing it.
         a.vars["VELTORA_SERVER_URL"] = "http://127.0.0.1:1";
         a.main_window->fail_navigate = true;
       }, 1, "impossible d'ouvrir VELTORA_SERVER_URL : navigation refusée"},
      {"no per-user folder", [](FakeApp& a, const fs::path&) { a.data_dir.reset(); }, 1,
       "dossier de données introuvable"},
      {"data folder under a file", [](FakeApp& a, const fs::path& tmp) {
         std::ofstream(tmp / "file") << "x";
         a.vars["VELTORA_HOME"] = (tmp / "file" / "home").string();
       }, 1, "impossible de créer le dossier de données {tmp}/file/home : pas un dossier\n"},
      {"data folder is a file", [](FakeApp& a, const fs::path& tmp) {
         std::ofstream(tmp / "plain") << "x";
         a.vars["VELTORA_HOME"] = (tmp / "plain").string();
       }, 1, "impossible de créer le dossier de données {tmp}/plain : pas un dossier\n"},
      {"no program folder", [](FakeApp& a, const fs::path&) { a.processes.program_dir.reset(); }, 1,
       "dossier du programme introuvable"},
      {"spawn fails", [](FakeApp& a, const fs::path&) { a.processes.spawn_error = "No such file or directory"; }, 1,
       "impossible de lancer le moteur /opt/veltora/bin/" + std::string(ENGINE_PROGRAM) +
           " : No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeApp fresh;
    fresh.vars["HOME"] = dir.path().string();
    fresh.data_dir = dir.path() / "per-user";
    c.arrange(fresh, dir.path());
    EXPECT_EQ(fresh.start(), c.code) << c.name;
    std::string message = c.message;
    // The folder name is known only at run time, so the five characters of "{tmp}" are replaced by
    // it: "{tmp}/plain" becomes the path of this case's folder followed by "/plain".
    if (auto at = message.find("{tmp}"); at != std::string::npos) message.replace(at, 5, dir.path().string());
    EXPECT_NE(fresh.stderr_text().find(message), std::string::npos) << c.name << ": " << fresh.stderr_text();
    EXPECT_TRUE(fresh.processes.spawned.empty()) << c.name;
    EXPECT_FALSE(fresh.state().try_state<EngineChild>()) << c.name;
    // The update task was started before anything could fail.
    ASSERT_EQ(fresh.tasks.tasks.size(), 1u) << c.name;
    fresh.tasks.tasks[0]();
    EXPECT_EQ(fresh.updates->checks, 1u) << c.name;
  }
}

// Compares pointers, so the state must still hold the very object registered before start, not an
// equal one made later.
TEST_F(Setup, AnEarlierEngineStateStays) {
  auto earlier = std::make_shared<EngineChild>(nullptr);
  app.state().manage(earlier);
  ASSERT_EQ(app.start(), 0);
  EXPECT_EQ(app.state().try_state<EngineChild>(), earlier);
}

// The first exit takes the handle out of the state but leaves the EngineChild there. Later exit
// events find an empty slot, so the count stays at 1.
TEST_F(Setup, ExitKillsTheEngineOnceAndEmptiesTheSlot) {
  ASSERT_EQ(app.start(), 0);
  app.exit();
  EXPECT_EQ(app.processes.kill_log->kills, 1);
  auto engine = app.state().try_state<EngineChild>();
  ASSERT_TRUE(engine);
  EXPECT_FALSE(engine->handle);
  app.exit();
  EXPECT_EQ(app.processes.kill_log->kills, 1);
  on_run_event(app, RunEvent::ExitRequested);
  EXPECT_EQ(app.processes.kill_log->kills, 1);
}

TEST_F(Setup, OnlyTheFinalExitKillsAndAFailedKillIsIgnored) {
  // The fake counts attempts, so a failing kill still raises the counter to 1.
  app.processes.kill_fails = true;
  ASSERT_EQ(app.start(), 0);
  on_run_event(app, RunEvent::Ready);
  on_run_event(app, RunEvent::ExitRequested);
  EXPECT_EQ(app.processes.kill_log->kills, 0);
  EXPECT_NO_THROW(app.exit());
  EXPECT_EQ(app.processes.kill_log->kills, 1);
}

TEST_F(Setup, WatcherGetsTheChildEventsAndTheWindow) {
  // run_all runs the update task and then the watcher, which consumes these events. The stderr
  // line is echoed with its prefix, while the ready line becomes a navigation; the exact
  // comparison of the error text shows it is not echoed as well.
  app.processes.script = {ChildEvent::stderr_line("démarrage"),
                          ChildEvent::stdout_line("VELTORA_READY http://127.0.0.1:40001")};
  ASSERT_EQ(app.start(), 0);
  app.tasks.run_all();
  EXPECT_EQ(app.main_window->navigations(), std::vector<std::string>{"http://127.0.0.1:40001"});
  EXPECT_EQ(app.stderr_text(), "[moteur] démarrage\n");
}

}  // namespace
}  // namespace veltora::shell

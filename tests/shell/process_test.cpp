/*
 * Checks how the shell starts, reads, stops and outlives its engine, using real processes. The
 * LineSplitter tests feed bytes directly; the Process tests spawn a fake engine through
 * PosixProcessService and read its events up to Terminated; the HeadlessShell tests run a whole
 * shell program and look at its output files. FAKE_ENGINE_MODE selects the fake engine's
 * behaviour, and the engine writes what it received to a record file that the tests read back.
 * Process ids are collected in a set as they become known, for TearDown to clean up.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app_config.hpp"
#include "process_posix.hpp"
#include "process_util.hpp"
#include "shell.hpp"
#include "support/http_stub.hpp"

namespace veltora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Collects events up to and including Terminated, then stops without asking for another. It also
// stops when recv() gives nothing. The kind is read before the event is moved into the list. The
// call blocks, so callers that need a time limit run it in another thread.
std::vector<ChildEvent> drain(EventChannel& events) {
  std::vector<ChildEvent> all;
  while (auto e = events.recv()) {
    bool end = e->kind == ChildEvent::Kind::Terminated;
    all.push_back(std::move(*e));
    if (end) break;
  }
  return all;
}

// Keeps one stream's lines in their order of arrival. The order between the two streams is lost
// here, and the tests make no claim about it.
std::vector<std::string> lines_of(const std::vector<ChildEvent>& events, ChildEvent::Kind kind) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.kind == kind) out.push_back(e.data);
  return out;
}

// Feeds the data in pieces of at most "chunk" bytes; substr() shortens the last one. finish() then
// hands over a last line that had no line end. The chunk must not be 0, or the loop would not
// advance.
std::vector<std::string> split(LineSplitter& splitter, std::string_view data, size_t chunk) {
  std::vector<std::string> lines;
  auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
  for (size_t at = 0; at < data.size(); at += chunk) splitter.feed(data.substr(at, chunk), emit);
  splitter.finish(emit);
  return lines;
}

// Only "\n" ends a line: the "\r" stays in "deux\r", and an empty line is still a line. "trois"
// comes out at finish(). Data that ends with a newline gives no extra empty line, so "a\nb\n" is
// two lines and not three.
TEST(LineSplitter, LinesDoNotDependOnHowTheBytesArrive) {
  const std::string stream = "un\n\ndeux\r\ntrois";
  // The stream is 15 bytes long: the small chunks cut it within words and between "\r" and "\n",
  // while 64 delivers it in one piece.
  for (size_t chunk : {1u, 2u, 3u, 5u, 64u}) {
    LineSplitter splitter;
    EXPECT_EQ(split(splitter, stream, chunk), (std::vector<std::string>{"un", "", "deux\r", "trois"})) << chunk;
  }
  LineSplitter ends_with_newline;
  EXPECT_EQ(split(ends_with_newline, "a\nb\n", 1), (std::vector<std::string>{"a", "b"}));
}

TEST(LineSplitter, LongLinesAreCutAtTheCapWithAMark) {
  // The cap counts bytes of the line itself. The mark comes on top, so a cut line can be three
  // bytes longer than MAX_LINE, and a line of exactly MAX_LINE bytes is not cut.
  const size_t cap = LineSplitter::MAX_LINE;
  const std::string mark = "\xE2\x80\xA6";
  struct Case {
    std::string line;
    std::string kept;
  };
  // In the third case "é" takes bytes cap-1 and cap, counted from 0, and only the first lies below
  // the cap, so both go. With cap-2 letters before it, as in the fifth case, it fits exactly and
  // stays; the "y" after it is what causes the cut.
  const std::vector<Case> cases = {
      {std::string(cap, 'x'), std::string(cap, 'x')},
      {std::string(cap + 1, 'x'), std::string(cap, 'x') + mark},
      // The cut would fall inside "é" or a four-byte sign: the whole sign goes.
      {std::string(cap - 1, 'x') + "\xC3\xA9y", std::string(cap - 1, 'x') + mark},
      {std::string(cap - 2, 'x') + "\xF0\x9F\x91\x8Dy", std::string(cap - 2, 'x') + mark},
      {std::string(cap - 2, 'x') + "\xC3\xA9y", std::string(cap - 2, 'x') + "\xC3\xA9" + mark},
      // Bytes that are not UTF-8 are cut where the cap falls.
      {std::string(cap - 1, 'x') + "\x80\x80", std::string(cap - 1, 'x') + "\x80" + mark},
  };
  for (const auto& c : cases) {
    // The last size ends four bytes into "suite", so one chunk holds the long line, its end and
    // the start of the next line. The small size brings the cap in the middle of a long series of
    // calls.
    for (size_t chunk : {size_t{7}, size_t{65536}, c.line.size() + 5}) {
      LineSplitter splitter;
      auto lines = split(splitter, c.line + "\nsuite\n" + c.line, chunk);
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[0], c.kept) << c.line.size() << " by " << chunk;
      EXPECT_EQ(lines[1], "suite");
      EXPECT_EQ(lines[2], c.kept) << "a cut last line without its end";
    }
  }
}

// A line without an end must neither grow in memory without limit nor be handed over in pieces:
// nothing is emitted until its newline arrives, then the cut line comes once. The rest of that
// chunk starts a fresh line, so "fin" is complete.
TEST(LineSplitter, AHugeLineKeepsOnlyTheCap) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 200 * 16; ++i) splitter.feed(chunk, emit);  // 200 MiB without a line end
  EXPECT_TRUE(lines.empty());
  splitter.feed("\nfin", emit);
  splitter.finish(emit);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(LineSplitter::MAX_LINE, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(lines[1], "fin");
}

// Gives each test a service that looks for programs beside the test executable, and a record file
// in its own temporary folder. The members are initialised in the order they are declared, so
// "tmp" has to stay before "record", which is built from it.
class Process : public ::testing::Test {
 protected:
  void SetUp() override { testing::become_subreaper(); }
  void TearDown() override { testing::clean_up(pids); }

  // Builds the command for the fake engine in the given mode. The extra variables are added after
  // the mode and the record path.
  Command engine(const std::string& mode, std::vector<std::pair<std::string, std::string>> extra = {}) {
    Command command;
    command.program = FAKE_ENGINE;
    command.args = {"serve", "--port", "0", "--watch-stdin"};
    command.env = {{"FAKE_ENGINE_MODE", mode}, {"FAKE_ENGINE_RECORD", record.string()}};
    command.env.insert(command.env.end(), extra.begin(), extra.end());
    return command;
  }

  // Every event of the child up to its end; the child is killed when it
  // does not end in time.
  std::vector<ChildEvent> events_until_end(Spawned& spawned, std::chrono::seconds timeout = 15s) {
    pids.insert(spawned.child->pid());
    // The lambda holds its own handle on the event channel, so reading does not depend on the
    // Spawned object. After a timeout the kill is what brings the Terminated event; without it,
    // get() would wait as long as the child lives.
    auto all = std::async(std::launch::async, [events = spawned.events] { return drain(*events); });
    if (all.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << "the child did not end in time";
      spawned.child->kill();
    }
    return all.get();
  }

  TempDir tmp;
  fs::path record = tmp.path() / "engine.txt";
  std::set<pid_t> pids;
  PosixProcessService service{executable_dir()};
};

// The child's environment is the shell's with the command's values laid over it: PATH comes
// through untouched, while HOME is replaced. A single "home_entries" shows that the old HOME was
// not left beside the new one, where a program could pick up either.
TEST_F(Process, ChildGetsItsArgumentsAndEnvironmentOnTopOfTheShells) {
  Command command = engine("silent", {{"VELTORA_HOME", "/tmp/données"}, {"VELTORA_DESKTOP", "1"},
                                      {"VELTORA_API_URL", "https://comptes.exemple.fr"}, {"HOME", "/ailleurs"}});
  Spawned spawned = service.spawn(command);
  auto events = events_until_end(spawned);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().code, 1);

  std::string rec = testing::read_file(record);
  EXPECT_EQ(testing::record_all(rec, "arg"), (std::vector<std::string>{"serve", "--port", "0", "--watch-stdin"}));
  EXPECT_EQ(testing::record_value(rec, "env:VELTORA_HOME"), "/tmp/données");
  EXPECT_EQ(testing::record_value(rec, "env:VELTORA_DESKTOP"), "1");
  EXPECT_EQ(testing::record_value(rec, "env:VELTORA_API_URL"), "https://comptes.exemple.fr");
  EXPECT_EQ(testing::record_value(rec, "env:HOME"), "/ailleurs");
  EXPECT_EQ(testing::record_value(rec, "home_entries"), "1");
  EXPECT_EQ(testing::record_value(rec, "env:PATH"), std::getenv("PATH"));
  EXPECT_EQ(testing::record_value(rec, "cwd"), fs::current_path().string());
}

TEST_F(Process, LinesOfBothStreamsComeInOrderBeforeTheEnd) {
  Spawned spawned = service.spawn(engine("fail", {{"FAKE_ENGINE_STDOUT", "un\n\ndeux\r\ntrois"},
                                                 {"FAKE_ENGINE_STDERR", "erreur 1\nerreur 2\n"},
                                                 {"FAKE_ENGINE_CODE", "3"}}));
  auto events = events_until_end(spawned);
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stdout), (std::vector<std::string>{"un", "", "deux\r", "trois"}));
  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stderr), (std::vector<std::string>{"erreur 1", "erreur 2"}));
  ASSERT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().code, 3);
  EXPECT_FALSE(events.back().signal);

  Spawned many = service.spawn(engine("lines", {{"FAKE_ENGINE_LINES", "5000"}}));
  auto more = events_until_end(many);
  auto err = lines_of(more, ChildEvent::Kind::Stderr);
  // The 5000 numbered lines and a last one without a line end, which must be delivered too, and
  // before Terminated. Comparing by position also catches lines lost or swapped in a fast stream.
  ASSERT_EQ(err.size(), 5001u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(err[i], "ligne " + std::to_string(i));
  EXPECT_EQ(err.back(), "fin sans saut de ligne");
  EXPECT_EQ(more.back().kind, ChildEvent::Kind::Terminated);
}

TEST_F(Process, OnlyTheThreeStandardStreamsReachTheChild) {
  // Descriptors left open without close-on-exec, as the web engine does.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // F_DUPFD gives the lowest free descriptor from 200 up, with close-on-exec cleared. The high
  // number catches a clean-up that stops after the first few descriptors.
  int high = fcntl(leaked, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  Spawned spawned = service.spawn(engine("silent"));
  events_until_end(spawned);
  close(leaked);
  close(high);
  EXPECT_EQ(testing::record_value(testing::read_file(record), "fds"), "0,1,2");
}

TEST_F(Process, AHugeErrorLineArrivesCut) {
  Spawned spawned = service.spawn(engine("long", {{"FAKE_ENGINE_LONG_MB", "200"}}));
  // The longer limit leaves time for the whole line to pass through the pipe; the reader has to go
  // on taking bytes after the cap, or the engine would block while writing.
  auto events = events_until_end(spawned, 60s);
  auto err = lines_of(events, ChildEvent::Kind::Stderr);
  ASSERT_EQ(err.size(), 2u);
  EXPECT_EQ(err[0], std::string(LineSplitter::MAX_LINE, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(err[1], "fin");
  EXPECT_EQ(events.back().code, 3);
}

TEST_F(Process, SilentEngineOnlyEnds) {
  Spawned spawned = service.spawn(engine("silent"));
  auto events = events_until_end(spawned);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events[0].code, 1);
}

TEST_F(Process, KillEndsAHangingEngineAndIsHarmlessAfterwards) {
  Spawned spawned = service.spawn(engine("hang"));
  // A record with text in it shows that the engine is really running in its mode; a kill before
  // that would test the start and not the hang.
  ASSERT_TRUE(testing::wait_for_file(record, [](const std::string& r) { return !r.empty(); }, 10s));
  spawned.child->kill();
  auto events = events_until_end(spawned);
  ASSERT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().signal, SIGKILL);
  // The process has ended and been reaped by now, so its number could belong to another program. A
  // late kill has to do nothing, without an error.
  EXPECT_NO_THROW(spawned.child->kill());
  EXPECT_TRUE(testing::wait_gone(spawned.child->pid(), 100ms));
}

// The exit's stop: the input closes first; an engine that ends by itself within the grace
// is not killed (it wrote its store whole meanwhile), one that does not is, once it is over.
TEST_F(Process, StopClosesTheInputAndKillsOnlyPastTheGrace) {
  // Exactly one of "code" and "signal" is set in each case, as a process either exits or is
  // killed. The first grace is far longer than the engine needs, so a stop that waited it out
  // would fail the time check; the second is short because it has to run out.
  struct Case {
    const char* mode;
    std::chrono::milliseconds grace;
    std::optional<int> code, signal;
  } cases[] = {{"announce", 30s, 0, std::nullopt}, {"hang", 300ms, std::nullopt, SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Spawned spawned = service.spawn(engine(c.mode));
    ASSERT_TRUE(testing::wait_for_file(record, [](const std::string& r) { return !r.empty(); }, 10s));
    const auto start = std::chrono::steady_clock::now();
    spawned.child->stop(c.grace);
    const auto took = std::chrono::steady_clock::now() - start;
    auto events = events_until_end(spawned);
    ASSERT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
    EXPECT_EQ(events.back().code, c.code);
    EXPECT_EQ(events.back().signal, c.signal);
    // For the killed engine the stop must last at least the grace of 300 ms; for the one that ends
    // by itself it must return before the 30 s are over.
    if (c.signal) EXPECT_GE(took, c.grace);
    else EXPECT_LT(took, c.grace);
    EXPECT_NO_THROW(spawned.child->stop(c.grace));
    // The next round waits for this file to have text, so an old one would let it go on before its
    // engine has started.
    fs::remove(record);
  }
}

// A reader sees the end of a pipe only when each copy of its writing end is closed, and the
// grandchild keeps such copies. The service must therefore report the end a short time after the
// child's own, and still deliver the line written before.
TEST_F(Process, EndWaitsForPipesHeldByAGrandchildOnlyBriefly) {
  Spawned spawned = service.spawn(engine("grandchild"));
  auto start = std::chrono::steady_clock::now();
  auto events = events_until_end(spawned, 20s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string rec = testing::read_file(record);
  pid_t grandchild = std::stoi(testing::record_value(rec, "grandchild"));
  // The service leaves this process alone, as the last check confirms, so the test has to have it
  // cleaned up itself.
  pids.insert(grandchild);

  EXPECT_EQ(lines_of(events, ChildEvent::Kind::Stderr),
            std::vector<std::string>{"le petit-enfant garde les tubes"});
  ASSERT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().code, 4);
  // The clock starts after spawn() has returned, when the child may already have run for a moment;
  // the 100 ms make up for that.
  EXPECT_GE(elapsed, PosixProcessService::PIPE_GRACE - 100ms);
  EXPECT_LT(elapsed, 10s) << "the grandchild holds the pipes for a minute";
  EXPECT_EQ(kill(grandchild, 0), 0) << "the grandchild is not ours to end";
}

TEST_F(Process, NoOtherProgramHoldsTheEngineInputOpen) {
  Spawned spawned = service.spawn(engine("announce"));
  pids.insert(spawned.child->pid());
  // Waiting for the engine's first event makes sure that it is running before the helper starts
  // and the input is closed.
  auto first = spawned.events->recv();
  ASSERT_TRUE(first);

  // A program started afterwards inherits whatever is not close-on-exec.
  pid_t helper = testing::start_process({FAKE_ENGINE, {}, {{"FAKE_ENGINE_MODE", "hang"}, {"FAKE_ENGINE_RECORD", {}}}, "", ""});
  pids.insert(helper);

  spawned.child.reset();  // the shell's end of the engine's input goes away
  std::vector<ChildEvent> events;
  auto all = std::async(std::launch::async, [events = spawned.events] { return drain(*events); });
  // The engine sees the end of its input only if the shell held the sole writing end. A copy
  // inherited by the helper, which hangs, would keep the pipe open and the engine alive.
  ASSERT_EQ(all.wait_for(10s), std::future_status::ready) << "the engine never saw the end of its input";
  events = all.get();
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  EXPECT_EQ(events.back().code, 0);
}

// A program that cannot be executed has to be reported by spawn() itself, as an exception, and not
// later as a child that ended. One case has no file at all; the other has a valid script without
// the execute permission.
TEST_F(Process, AProgramThatCannotRunIsASpawnError) {
  Command missing = engine("silent");
  missing.program = tmp.path() / "absent";
  EXPECT_THROW(service.spawn(missing), ShellError);

  fs::path plain = tmp.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  Command denied = engine("silent");
  denied.program = plain;
  EXPECT_THROW(service.spawn(denied), ShellError);
}

TEST_F(Process, SidecarNamesAProgramBesideTheExecutable) {
  auto dir = executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::canonical(fs::path(FAKE_ENGINE).parent_path()), *dir) << "tests and helpers share a folder";
  EXPECT_EQ(service.sidecar(ENGINE_PROGRAM).program, *dir / ENGINE_PROGRAM);
  // A service without a known folder can be created; it is the request for a sidecar that fails.
  PosixProcessService nowhere{std::nullopt};
  EXPECT_THROW(nowhere.sidecar(ENGINE_PROGRAM), ShellError);
}

// The real setup, watcher and exit handler with real processes, in a shell
// program without a display.
class HeadlessShell : public ::testing::Test {
 protected:
  // The shell is copied so that its own folder is the temporary one, where it looks for the engine
  // and the installation mark. The engine can be a link, since it is looked up by its name beside
  // the shell.
  void SetUp() override {
    testing::become_subreaper();
    fs::copy_file(HEADLESS_SHELL, shell_path);
    fs::create_symlink(FAKE_ENGINE, tmp.path() / ENGINE_PROGRAM);
    // The folder stands for an installed copy, which checks for updates.
    std::ofstream(tmp.path() / INSTALL_MARK) << "";
    SetUpUpdates();
  }
  void TearDown() override { testing::clean_up(pids); }

  void SetUpUpdates() { updates.set("GET", "/latest.json", test::StubResponse::status_only(204)); }

  // emplace() does not replace an existing key, so what a test passes wins over these defaults:
  // with VELTORA_SERVER_URL set to "" by the test, the empty optional below is not stored.
  pid_t start(std::map<std::string, std::optional<std::string>> env) {
    env.emplace("VELTORA_HOME", (tmp.path() / "home").string());
    env.emplace("VELTORA_SERVER_URL", std::nullopt);
    // An update server with nothing new: it answers, and nothing is logged.
    env.emplace("VELTORA_UPDATE_ENDPOINT", updates.url("/latest.json"));
    env.emplace("FAKE_ENGINE_RECORD", record.string());
    pid_t pid = testing::start_process({shell_path.string(), {}, env, out.string(), err.string()});
    pids.insert(pid);
    return pid;
  }

  // The engine is started by the shell and not by the test, so its process id has to come from the
  // record. It is registered too, in case the shell leaves it running.
  pid_t engine_pid() {
    pid_t pid = testing::recorded_engine_pid(record, 10s);
    EXPECT_NE(pid, 0);
    pids.insert(pid);
    return pid;
  }

  static auto contains(const std::string& needle) {
    return [needle](const std::string& text) { return text.find(needle) != std::string::npos; };
  }

  TempDir tmp;
  test::HttpStub updates;
  fs::path shell_path = tmp.path() / "veltora";
  fs::path record = tmp.path() / "engine.txt";
  fs::path out = tmp.path() / "out.txt";
  fs::path err = tmp.path() / "err.txt";
  std::set<pid_t> pids;
};

TEST_F(HeadlessShell, AnnouncedEngineIsShownAndKilledOnExit) {
  pid_t shell = start({{"FAKE_ENGINE_MODE", "announce"}});
  pid_t engine = engine_pid();
  std::string port = testing::record_value(testing::read_file(record), "port");
  // The line end is part of the text searched for, so a longer port number that merely begins with
  // these digits does not match.
  ASSERT_TRUE(testing::wait_for_file(out, contains("navigate http://127.0.0.1:" + port + "\n"), 10s))
      << testing::read_file(out);
  ASSERT_TRUE(testing::wait_for_file(err, contains("[moteur] serveur prêt\n"), 10s));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "home"));
  EXPECT_TRUE(updates.wait_for(1, 10s)) << "the update task checked at start";

  // The headless shell waits for this signal, runs its exit handler and ends with 0. The engine
  // must be gone by then or shortly after, and its end must not be shown as a failure, as it had
  // already announced itself.
  kill(shell, SIGTERM);
  auto status = testing::wait_exit(shell, 10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(testing::wait_gone(engine, 5s));
  std::string text = testing::read_file(out);
  EXPECT_EQ(text.find("eval "), std::string::npos) << "no report after the announcement";
}

TEST_F(HeadlessShell, OnlyAnInstalledCopyChecksForUpdates) {
  // The mark has to go before the start, since SetUp() has already placed it for the other tests.
  fs::remove(tmp.path() / INSTALL_MARK);
  pid_t shell = start({{"FAKE_ENGINE_MODE", "announce"}});
  engine_pid();
  const std::string line = "[mise à jour] les mises à jour ne s'appliquent qu'à une copie installée (make install) ; " +
                           fs::canonical(tmp.path()).string() + " n'en est pas une : aucune vérification\n";
  ASSERT_TRUE(testing::wait_for_file(err, contains(line), 10s)) << testing::read_file(err);
  ASSERT_TRUE(testing::wait_for_file(out, contains("navigate "), 10s));
  // Proving that no request comes needs some waiting: a check made late would otherwise slip past
  // the count. The line on the error output was seen before, so first and last position being
  // equal means that it occurs once.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(updates.count(), 0u);
  std::string text = testing::read_file(err);
  EXPECT_EQ(text.find("[mise à jour] "), text.rfind("[mise à jour] ")) << "said once";
  kill(shell, SIGTERM);
  EXPECT_TRUE(testing::wait_exit(shell, 10s));
}

TEST_F(HeadlessShell, EngineThatFailsEarlyTurnsThePageToItsFailure) {
  pid_t shell = start({{"FAKE_ENGINE_MODE", "fail"},
                       {"FAKE_ENGINE_STDERR", "Traceback\n  Erreur : config.toml illisible « x »  \n\n"}});
  // Of the engine's three error lines the last is empty, so the page gets the last one with text,
  // without the blanks around it. The log keeps all three, trimmed, which is why it ends with a
  // bare "[moteur] " line.
  std::string expected = "eval " + failure_script(std::string(FAILED_WITH_LINE) + "Erreur : config.toml illisible « x »");
  ASSERT_TRUE(testing::wait_for_file(out, contains(expected + "\n"), 10s)) << testing::read_file(out);
  EXPECT_EQ(testing::read_file(err),
            "[moteur] Traceback\n[moteur] Erreur : config.toml illisible « x »\n[moteur] \n");
  kill(shell, SIGTERM);
  EXPECT_TRUE(testing::wait_exit(shell, 10s));
}

TEST_F(HeadlessShell, SilentHangingEngineKeepsTheLoadingPageUntilTheShellKillsIt) {
  pid_t shell = start({{"FAKE_ENGINE_MODE", "hang"}});
  pid_t engine = engine_pid();
  // Gives a wrong navigation or failure report time to appear; the output must still hold nothing
  // but the setup line, and signal 0 then checks that the engine exists without disturbing it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(testing::read_file(out), "setup done\n");
  EXPECT_EQ(kill(engine, 0), 0);

  kill(shell, SIGTERM);
  ASSERT_TRUE(testing::wait_exit(shell, 10s));
  // This engine ignores the end of its input: only the kill can end it.
  EXPECT_TRUE(testing::wait_gone(engine, 5s));
  std::string text = testing::read_file(out);
  EXPECT_TRUE(text.starts_with("setup done\n")) << text;
  EXPECT_NE(text.find("exited\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("navigate"), std::string::npos) << text;
}

TEST_F(HeadlessShell, EngineEndsByItselfWhenTheShellIsKilled) {
  pid_t shell = start({{"FAKE_ENGINE_MODE", "announce"}});
  pid_t engine = engine_pid();
  ASSERT_TRUE(testing::wait_for_file(out, contains("navigate "), 10s));
  // SIGKILL cannot be caught, so the exit handler does not run. The system closes the shell's
  // descriptors, and the end of its input is what tells the engine to leave, with code 0.
  kill(shell, SIGKILL);
  ASSERT_TRUE(testing::wait_exit(shell, 5s));
  // Orphaned, the engine comes back to this process: its own end is seen.
  auto status = testing::wait_exit(engine, 10s);
  ASSERT_TRUE(status) << "the engine did not see the end of its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST_F(HeadlessShell, StartFailuresEndTheShellAtOnce) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool remove_engine;
    std::string message;
  };
  // An empty server address is refused and not taken as unset. The case that removes the engine
  // comes last, because the link is not put back for a following round.
  const std::vector<Case> cases = {
      {{{"VELTORA_SERVER_URL", ""}}, false, "VELTORA_SERVER_URL n'est pas une adresse absolue"},
      {{{"FAKE_ENGINE_MODE", "silent"}}, true,
       "impossible de lancer le moteur " + (tmp.path() / ENGINE_PROGRAM).string() + " : introuvable\n"},
  };
  for (const auto& c : cases) {
    if (c.remove_engine) fs::remove(tmp.path() / ENGINE_PROGRAM);
    pid_t shell = start(c.env);
    auto status = testing::wait_exit(shell, 10s);
    ASSERT_TRUE(status) << c.message;
    // A failed setup makes the shell leave with its code before it waits for a signal, so none is
    // sent here.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.message;
    EXPECT_NE(testing::read_file(err).find(c.message), std::string::npos) << testing::read_file(err);
    EXPECT_FALSE(fs::exists(record)) << "no engine was started";
  }
}

}  // namespace
}  // namespace veltora::shell

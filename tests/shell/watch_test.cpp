/*
 * Checks watch_engine by queuing child process events and looking at what a fake window and an
 * error callback received. The watch helper fills a channel, runs the engine watcher on the
 * calling thread and returns the recorded navigations, scripts and error text. Expected reports
 * are built with failure_script, and one test also executes them against a small JavaScript page,
 * so both the script text and its effect are checked.
 */
#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "shell.hpp"
#include "js_util.hpp"
#include "test_util.hpp"

namespace veltora::shell {
namespace {

using testing::code_points;
using testing::FakeWindow;
using testing::Js;

// Copies of what the window and the callback recorded, so they stay valid after the helper's own
// window is gone.
struct Watched {
  std::vector<std::string> navigations;
  std::vector<std::string> scripts;
  std::string err;
};

// All events are queued before the watcher starts, so no test depends on timing. window_in lets a
// test pass a window prepared to fail; otherwise each call gets a fresh one.
Watched watch(const std::vector<ChildEvent>& events, bool close = true, FakeWindow* window_in = nullptr) {
  EventChannel channel;
  for (const auto& e : events) channel.send(e);
  if (close) channel.close();
  FakeWindow own;
  FakeWindow& window = window_in != nullptr ? *window_in : own;
  Watched out;
  watch_engine(channel, window, [&](std::string_view text) { out.err += text; });
  out.navigations = window.navigations();
  out.scripts = window.scripts();
  return out;
}

ChildEvent out(std::string line) { return ChildEvent::stdout_line(std::move(line)); }
ChildEvent err(std::string line) { return ChildEvent::stderr_line(std::move(line)); }
// The tests use exit codes 1, 2 and 137, and no expected message contains the code.
ChildEvent ended(int code = 1) { return ChildEvent::terminated(code, std::nullopt); }

// Runs the failure script against a stand-in of the loading page and gives
// the classes added to the body and the error line's text.
std::pair<std::string, std::vector<uint32_t>> run_on_loading_page(const std::string& script) {
  // A new interpreter for each call, so classes added by an earlier script cannot show up here.
  // The page offers only body.classList.add and an element with the id "error".
  Js js;
  js.eval(
      "var added = [];"
      "var errorLine = { textContent: \"Le moteur de l'app n'a pas démarré.\" };"
      "var document = {"
      "  body: { classList: { add: function (c) { added.push(c); } } },"
      "  getElementById: function (id) { return id === 'error' ? errorLine : null; }"
      "};");
  js.eval(script);
  // The classes are joined with spaces, so adding one twice would give "failed failed" and not
  // match. The text comes back as code points, which lets a NUL or U+2028 be compared exactly.
  return {js.eval("added.join(' ')"), js.string_code_points("errorLine.textContent")};
}

TEST(WatchEngine, ReadyLinesNavigateTheWindow) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> navigations;
  };
  const std::vector<Case> cases = {
      {{"VELTORA_READY http://127.0.0.1:51234"}, {"http://127.0.0.1:51234"}},
      {{"  VELTORA_READY http://127.0.0.1:51234 \r"}, {"http://127.0.0.1:51234"}},
      {{"\tVELTORA_READY http://localhost:8080\r"}, {"http://localhost:8080"}},
      {{"VELTORA_READY http://127.0.0.1:1", "VELTORA_READY http://127.0.0.1:2"},
       {"http://127.0.0.1:1", "http://127.0.0.1:2"}},
      {{"VELTORA_READY not a url"}, {}},
      {{"VELTORA_READY"}, {}},
      {{"VELTORA_READY "}, {}},
      {{"VELTORA_READYhttp://127.0.0.1:1"}, {}},
      {{"veltora_ready http://127.0.0.1:1"}, {}},
      {{"log: VELTORA_READY http://127.0.0.1:1"}, {}},
      {{"VELTORA_READY javascript:alert(document.cookie)"}, {}},
      {{"VELTORA_READY file:///etc/passwd"}, {}},
      {{"VELTORA_READY https://exemple.fr:443/"}, {}},
      {{"VELTORA_READY http://127.0.0.1:1\xFF"}, {}},
      {{"bonjour", "VELTORA_READY nope", "VELTORA_READY http://127.0.0.1:7"}, {"http://127.0.0.1:7"}},
  };
  for (const auto& c : cases) {
    std::vector<ChildEvent> events;
    // No end event is queued here; the watcher finishes because the helper closes the channel.
    for (const auto& l : c.lines) events.push_back(out(l));
    Watched w = watch(events);
    EXPECT_EQ(w.navigations, c.navigations) << c.lines.front();
    EXPECT_EQ(w.err, "") << "standard output is never echoed";
  }
}

TEST(WatchEngine, ErrorLinesAreCopiedBehindThePrefix) {
  // Lines are trimmed, and blank ones still print the prefix. The lone 0xFF and the cut-off 0xC3
  // each become U+FFFD, the bytes EF BF BD. The error event and the standard output line add
  // nothing.
  Watched w = watch({err("première"), err(""), err("  \t entourée  \r"), err("\r"), err("mal \xFF form\xC3"),
                     ChildEvent::error("service en panne"), out("sortie ordinaire")});
  EXPECT_EQ(w.err,
            "[moteur] première\n"
            "[moteur] \n"
            "[moteur] entourée\n"
            "[moteur] \n"
            "[moteur] mal \xEF\xBF\xBD form\xEF\xBF\xBD\n");
  EXPECT_TRUE(w.scripts.empty()) << "no report while the engine runs";
}

TEST(WatchEngine, EndBeforeTheAnnouncementShowsTheLastErrorLine) {
  struct Case {
    std::vector<ChildEvent> events;
    std::string message;
  };
  // The report quotes the last error line that is not blank, trimmed: after "première", "
  // dernière  ", "" and " " it is "dernière". A refused address does not count as an announcement,
  // and an error event is not quoted. The NUL case passes its length, 24 bytes, because the string
  // would otherwise stop at the NUL; its literal is split so that \0 and 1 are not read as one
  // octal escape.
  const std::vector<Case> cases = {
      {{ended()}, "Le moteur de l'app s'est arrêté au démarrage."},
      {{err(""), err("   "), err("\r"), ended()}, "Le moteur de l'app s'est arrêté au démarrage."},
      {{err("Erreur : config.toml introuvable"), ended(2)},
       "Le moteur de l'app s'est arrêté au démarrage : Erreur : config.toml introuvable"},
      {{err("première"), err("  dernière  "), err(""), err(" "), ended()},
       "Le moteur de l'app s'est arrêté au démarrage : dernière"},
      {{err("avec \"guillemets\", \\ barre, l'apostrophe\tet tab \r"), ended()},
       "Le moteur de l'app s'est arrêté au démarrage : avec \"guillemets\", \\ barre, l'apostrophe\tet tab"},
      {{err(std::string("nul \0" "1 </script> \xE2\x80\xA8 fin", 24)), ended()},
       std::string(FAILED_WITH_LINE) + std::string("nul \0" "1 </script> \xE2\x80\xA8 fin", 24)},
      {{out("VELTORA_READY pas une adresse"), err("tombé"), ended()},
       "Le moteur de l'app s'est arrêté au démarrage : tombé"},
      {{ChildEvent::error("lecture impossible"), ended()}, "Le moteur de l'app s'est arrêté au démarrage."},
  };
  for (const auto& c : cases) {
    Watched w = watch(c.events);
    // ASSERT stops the test here, since the lines below index the first script.
    ASSERT_EQ(w.scripts.size(), 1u) << c.message;
    EXPECT_EQ(w.scripts[0], failure_script(c.message));
    // Running the script shows that quotes, backslashes, the NUL and </script> reach the page
    // unchanged.
    auto [classes, text] = run_on_loading_page(w.scripts[0]);
    EXPECT_EQ(classes, "failed");
    EXPECT_EQ(text, code_points(c.message)) << c.message;
  }
}

TEST(WatchEngine, TheLastErrorLineReachesThePageCapped) {
  // 5 000 "é" and a tail: the page gets the first 1 999 and "…".
  std::string line;
  // Each "é" is two bytes, so a cap counted in bytes would keep half as many letters and fail the
  // comparison.
  for (int i = 0; i < 5000; ++i) line += "\xC3\xA9";
  line += " fin";
  Watched w = watch({err(line), ended()});
  std::string kept;
  // The ellipsis takes the last of the MAX_ERROR_TEXT places. The cap covers the quoted line
  // alone; the text of FAILED_WITH_LINE comes on top.
  for (size_t i = 0; i < MAX_ERROR_TEXT - 1; ++i) kept += "\xC3\xA9";
  ASSERT_EQ(w.scripts.size(), 1u);
  EXPECT_EQ(w.scripts[0], failure_script(std::string(FAILED_WITH_LINE) + kept + "\xE2\x80\xA6"));
  EXPECT_EQ(w.err, "[moteur] " + line + "\n") << "standard error keeps the whole line";
}

TEST(WatchEngine, NothingIsReportedAfterTheAnnouncement) {
  // After an accepted address even an exit with code 137 gives no script, while error lines are
  // still copied.
  Watched w = watch({out("VELTORA_READY http://127.0.0.1:9000"), err("arrêt brutal"), ended(137)});
  EXPECT_EQ(w.navigations, std::vector<std::string>{"http://127.0.0.1:9000"});
  EXPECT_TRUE(w.scripts.empty());
  EXPECT_EQ(w.err, "[moteur] arrêt brutal\n");
}

TEST(WatchEngine, AFailedNavigationStillCountsAsAnnounced) {
  FakeWindow window;
  // The window refuses the navigation and records none, yet the end is not reported: a valid
  // address counts as the announcement whatever the window does with it.
  window.fail_navigate = true;
  Watched w = watch({out("VELTORA_READY http://127.0.0.1:9000"), ended()}, true, &window);
  EXPECT_TRUE(w.navigations.empty());
  EXPECT_TRUE(w.scripts.empty());
}

TEST(WatchEngine, AFailedScriptIsIgnored) {
  FakeWindow window;
  window.fail_eval = true;
  // The early end makes the watcher send its report, so the failing script call is really reached.
  EXPECT_NO_THROW(watch({err("x"), ended()}, true, &window));
}

TEST(WatchEngine, StopsAtTheEndEventAndReportsNothingWithoutIt) {
  // Events after the end are not read.
  Watched after = watch({ended(), err("trop tard"), out("VELTORA_READY http://127.0.0.1:1")});
  // Had the late line been read, this would hold "[moteur] trop tard".
  EXPECT_EQ(after.err, "");
  EXPECT_TRUE(after.navigations.empty());
  EXPECT_EQ(after.scripts.size(), 1u);

  // The channel closes without an end event: the error line is copied, but only an end event
  // triggers the report.
  Watched cut = watch({err("coupé")});
  EXPECT_EQ(cut.err, "[moteur] coupé\n");
  EXPECT_TRUE(cut.scripts.empty());
}

}  // namespace
}  // namespace veltora::shell

#include "veltora/errors.hpp"
#include "veltora/json.hpp"
#include "veltora/log.hpp"
#include "veltora/process.hpp"
#include "veltora/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>

namespace veltora {
namespace {

using ::testing::HasSubstr;

TEST(Text, LengthsAndCutsCountCodePoints) {
  EXPECT_EQ(text::length("SPONTANÉE"), 9u);
  EXPECT_EQ(text::length("œuvre 🎉"), 7u);
  EXPECT_EQ(text::cut("Élève 🎉 fin", 7), "Élève 🎉");
  EXPECT_EQ(text::cut("abc", 10), "abc");
  EXPECT_EQ(text::cut("é", 0), "");
  EXPECT_EQ(text::pad_right("SPONTANÉE", 11), "SPONTANÉE  ");
  EXPECT_EQ(text::pad_left("é", 3), "  é");
  EXPECT_EQ(text::pad_right("trop long", 3), "trop long");
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("\u00a0\u3000 x y\u2028\n\t"), "x y");
  EXPECT_EQ(text::trim("\u200bx"), "\u200bx");  // a zero-width space is no white space
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("x\u00a0 \t"), "x");  // ASCII blanks after another space
  EXPECT_EQ(text::trim("a\xC3  "), "a\xC3");  // a broken sequence before the blanks stays
  EXPECT_EQ(text::trim("a\xE2\x80"), "a\xE2\x80");
  EXPECT_EQ(text::trim("\u00e9t\u00e9 "), "\u00e9t\u00e9");
  EXPECT_EQ(text::trim_left("  a "), "a ");
  EXPECT_EQ(text::trim_right("  a "), "  a");
}

// The engine's one folding, on the cases the page's own folding is held to as well
// (tests/browser/page.test.mjs reads the same file).
TEST(Text, FoldingCases) {
  std::ifstream file(VELTORA_SOURCE_DIR "/tests/support/folding_cases.json");
  const json::Json cases = json::Json::parse(file);
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string in = c.at("text"), out = c.at("folded");
    EXPECT_EQ(text::fold(in), out) << c.at("why").get<std::string>();
    std::string appended = "x";
    text::fold_into(appended, in);
    EXPECT_EQ(appended, "x" + out);
  }
  // Invalid bytes fold as U+FFFD, never cut the text short.
  EXPECT_EQ(text::fold("A\xC3 B"), "a\uFFFD b");
}

// Each distinct word once, cut at any white space, in the order met across the texts.
TEST(Text, FoldedWordsOnce) {
  EXPECT_EQ(text::folded_words({"Électricien·ne", "ÉTS Ça", "Chantier\u00a0à Besançon ; chantier À BESANÇON.\n\tÉlectricien·ne"}),
            "electricien·ne ets ca chantier a besancon ; besancon.");
  EXPECT_EQ(text::folded_words({"DATA\x1f" "Analyst\vBI", "", "Lyon\u0085LYON\u2028lyon"}), "data analyst bi lyon");
  EXPECT_EQ(text::folded_words({"  ", "", "\t"}), "");
}

TEST(Text, InvalidUtf8NeverBreaksAJsonDump) {
  const std::string bad = "ok \xff\xfe caf\xc3";
  EXPECT_FALSE(text::valid(bad));
  EXPECT_TRUE(text::valid(text::sanitize(bad)));
  json::Json j = {{"t", bad}, {"é", "à"}};
  EXPECT_NO_THROW(json::dump(j));
  EXPECT_EQ(json::dump(json::Json("é")), "\"é\"");
  EXPECT_EQ(json::dump_ascii(json::Json("é")), "\"\\u00e9\"");
  EXPECT_EQ(json::dump_spaced(json::Json::parse(R"({"a":[1,{"b":null}],"c":"d"})")), R"({"a": [1, {"b": null}], "c": "d"})");
  EXPECT_THROW(json::parse("{nope"), InputError);
  EXPECT_FALSE(json::try_parse("{nope"));
}

TEST(Text, BytesOfAnyCharsetComeOutAsValidUtf8) {
  using namespace std::string_literals;
  struct Case {
    const char* charset;
    std::string bytes, text;
  } cases[] = {
      {"ISO-8859-15", "\xa4 \xe9t\xe9", "€ été"},
      {"utf-16le", "h\0\xe9\0"s, "hé"},
      {"UTF-16LE", "h\0i"s, "h\uFFFD"},  // odd length: the last byte is half a character
      {"iso-2022-jp", "\x1b$B$3$s\x1b(B!", "こん!"},  // a stateful one
      {"koi8-r", "\xf0\xd2\xc9", "При"},
      {"windows-1252", "", ""},
      {"", "caf\xc3\xa9 \xff", "café \uFFFD"},
  };
  for (const auto& c : cases) {
    const std::string out = text::from_charset(c.bytes, c.charset);
    EXPECT_EQ(out, c.text) << c.charset;
    EXPECT_TRUE(text::valid(out)) << c.charset;
  }
  // Invalid bytes all along: one replacement each, and no end of the loop is missed.
  const std::string bad(10000, '\xff');
  EXPECT_EQ(text::from_charset(bad, "ANSI_X3.4-1968"), text::sanitize(bad));
  EXPECT_EQ(text::from_charset(bad, "iso-2022-jp"), text::sanitize(bad));
}

std::string nested(int depth, std::string_view open, std::string_view close, std::string_view leaf = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// Runs `fn` on a thread with a small stack, as a worker's or a connection's may be; gives
// the message of an exception it threw.
std::string on_small_stack(std::size_t bytes, const std::function<void()>& fn) {
  std::string error;
  const std::function<void()> guarded = [&] {
    try {
      fn();
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto* call = new std::function<void()>(guarded);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      call);
  if (rc != 0) {
    delete call;
    pthread_attr_destroy(&attr);
    return "pthread_create failed";
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return error;
}

// A page's items kept as their bytes: each item's span, then written as the store writes
// the parsed item, whatever form the service gave it.
TEST(Json, ItemsKeptAsTheirBytesAreStoredAsTheirParsedForm) {
  const std::string items[] = {
      R"({"id":"1","title":"D\u00e9veloppeur \"C++\"","n":[1,2,{"a":null}],"ok":true,"no":false})",
      "{ \"t\" :\t\"a\\/b\\\\c\\n\\u0001\\u001f\\u007f\" ,\r\n \"e\": \"\\ud83d\\ude00 \\u0041\\u00E9\" }",
      R"({"salary_min":42000,"salary_max":42000.0,"f":1.50,"g":1e3,"h":-0,"i":-12,"j":12345678901234567890,"k":0.1})",
      R"({"é":"à","":{},"l":[],"m":[[]],"nested":{"deep":{"x":[{"y":"z"}]}}})",
      R"({"description":"ligne\nligne\t\u2019apostrophe\u00a0fine"})",
  };
  std::string page = R"({"mean": {"a": {"b": 1}}, "results": [ )";
  for (std::size_t i = 0; i < std::size(items); ++i) page += (i ? " ,\n" : "") + items[i];
  page += R"( ], "other": [{"x": 1}], "count": 5})";
  std::vector<std::string_view> spans;
  const json::Json parsed = json::parse_keeping_spans(page, "results", spans);
  ASSERT_EQ(spans.size(), std::size(items));
  ASSERT_EQ(parsed["results"].size(), std::size(items));
  for (std::size_t i = 0; i < std::size(items); ++i) {
    EXPECT_EQ(spans[i], items[i]);
    EXPECT_EQ(json::respaced(spans[i]), json::dump_spaced(parsed["results"][i])) << items[i];
  }
  // Bounded and judged as parse() does.
  std::vector<std::string_view> none;
  EXPECT_THROW(json::parse_keeping_spans(R"({"results": [{"a": }]})", "results", none), InputError);
  EXPECT_THROW(json::parse_keeping_spans("{\"results\": " + nested(600, "[", "]") + "}", "results", none), InputError);
  EXPECT_EQ(json::parse_keeping_spans(R"([{"a": 1}])", "results", none), json::parse(R"([{"a": 1}])"));
  EXPECT_TRUE(none.empty());
}

TEST(Json, NestingIsBoundedAndEverythingAcceptedDumpsSafely) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(512, "[", "]"), true},
      {nested(513, "[", "]"), false},
      {nested(512, "{\"a\":", "}"), true},
      {nested(513, "{\"a\":", "}"), false},
      {"{\"score_details\": " + nested(600, "[{\"r\":", "}]") + "}", false},
      // About the size of an answer that took the process down.
      {nested(200000, "[", "]"), false},
      {"{\"reasons\": " + nested(100000, "{\"a\":", "}") + "}", false},
  };
  for (const auto& c : cases) {
    const std::string label = c.text.substr(0, 20) + "… (" + std::to_string(c.text.size()) + " bytes)";
    EXPECT_EQ(json::try_parse(c.text).has_value(), c.accepted) << label;
    if (c.accepted) {
      EXPECT_NO_THROW(json::parse(c.text)) << label;
    } else {
      try {
        json::parse(c.text);
        ADD_FAILURE() << "accepted: " << label;
      } catch (const InputError& e) {
        EXPECT_THAT(e.what(), HasSubstr("512")) << label;
      }
    }
  }
  // Syntax is judged as before: the whole text must be one value.
  for (const char* bad : {"", "[1] x", "1 2", "{\"a\":}", "[1,]"}) {
    EXPECT_THROW(json::parse(bad), InputError) << bad;
    EXPECT_FALSE(json::try_parse(bad)) << bad;
  }
  EXPECT_EQ(json::parse(" 42 "), 42);
  EXPECT_EQ(json::dump(*json::try_parse(R"({"b":[1,{"c":null}],"a":"é"})")), R"({"b":[1,{"c":null}],"a":"é"})");

  // The deepest value accepted is dumped, copied and compared on a 256 KiB stack.
#if defined(VELTORA_ASAN)
  const std::size_t stack = 4 << 20;  // instrumented frames are several times larger
#else
  const std::size_t stack = 256 << 10;
#endif
  const std::string deepest = "{\"a\": " + nested(511, "[", "]", "\"é\"") + "}";
  std::string compact, spaced, pretty, ascii;
  bool equal = false;
  const std::string error = on_small_stack(stack, [&] {
    const json::Json v = json::parse(deepest);
    const json::Json copy = v;
    equal = copy == v;
    compact = json::dump(v);
    spaced = json::dump_spaced(v);
    pretty = json::dump_pretty(v);
    ascii = json::dump_ascii(v);
  });
  EXPECT_EQ(error, "");
  EXPECT_TRUE(equal);
  EXPECT_EQ(compact, "{\"a\":" + nested(511, "[", "]", "\"é\"") + "}");
  EXPECT_EQ(spaced, "{\"a\": " + nested(511, "[", "]", "\"é\"") + "}");
  EXPECT_EQ(ascii, "{\"a\":" + nested(511, "[", "]", "\"\\u00e9\"") + "}");
  EXPECT_FALSE(pretty.empty());
}

TEST(Log, LineFormatLevelsAndHeldLoggers) {
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  log::set_level(log::Level::warning);
  const log::Logger fetch("veltora.fetch");
  fetch.info("caché {}", 1);
  fetch.warning("« {} » sans date", "Comptable");
  log::set_level(log::Level::info);
  fetch.info("montré");
  log::hold_at_warning("veltora.http");
  log::Logger("veltora.http.connection").info("tenu");
  log::Logger("veltora.httpx").info("autre logger");
  log::set_sink({});
  log::set_level(log::Level::warning);
  ASSERT_EQ(lines.size(), 3u);
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING veltora\.fetch: « Comptable » sans date)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
  EXPECT_THAT(lines[1], HasSubstr(" INFO veltora.fetch: montré"));
  EXPECT_THAT(lines[2], HasSubstr("veltora.httpx: autre logger"));
}

TEST(Process, RunsAnArgumentVectorWithoutAShell) {
  process::Options opts;
  opts.env = {{"VELTORA_PROC_TEST", "valeur"}, {"HOME", std::nullopt}};
  opts.input = std::string(200000, 'x');  // more than a pipe holds
  auto r = process::run({"sh", "-c", "wc -c; echo \"$VELTORA_PROC_TEST|${HOME-unset}\" >&2; exit 3"}, opts);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(text::trim(r.out), "200000");
  EXPECT_EQ(r.err, "valeur|unset\n");
  // Arguments are passed as they are: nothing is expanded.
  auto echo = process::run({"echo", "$HOME; rm -rf /", "*"});
  EXPECT_EQ(echo.out, "$HOME; rm -rf / *\n");
  // A child that stops reading does not take us down.
  process::Options big;
  big.input = std::string(1 << 20, 'y');
  EXPECT_EQ(process::run({"true"}, big).exit_code, 0);
  process::Options slow;
  slow.timeout = std::chrono::milliseconds(200);
  auto t = process::run({"sleep", "10"}, slow);
  EXPECT_TRUE(t.timed_out);
  EXPECT_EQ(t.exit_code, 128 + 9);
  EXPECT_THROW(process::run({"/nonexistent/program"}), std::system_error);
}

// The engine blocks the interrupt on its threads and ignores SIGPIPE; a program it starts
// must not inherit either (a keychain tool that Ctrl+C cannot stop, a pipe writer that never
// ends on a closed pipe).
TEST(Process, AChildStartsWithNoSignalBlockedOrIgnored) {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto r = process::run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Each line a mask in hexadecimal, bit n - 1 for signal n.
  const auto mask = [&](std::string_view name) {
    const std::size_t at = r.out.find(name);
    return at == std::string::npos ? ~0ULL : std::stoull(r.out.substr(at + name.size()), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:") & (1ULL << (SIGINT - 1)), 0u) << r.out;
  EXPECT_EQ(mask("SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u) << r.out;
}

TEST(Process, OnlyAbsoluteFoldersOfThePathAreSearched) {
  char tmpl[] = "/tmp/veltora-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "rel");
  for (const auto& folder : {dir, dir / "rel"}) {
    const auto probe = folder / "veltora-probe";
    std::ofstream(probe) << "#!/bin/sh\ntouch \"" << (dir / "ran").string() << "\"\n";
    std::filesystem::permissions(probe, std::filesystem::perms(0755));
  }
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // Empty entries (leading, doubled, trailing) and relative ones stand for the working folder.
  for (const std::string& entries : {std::string(":/usr/bin:/bin"), std::string("/usr/bin::/bin"),
                                    std::string("/usr/bin:/bin:"), std::string("."), std::string("rel:/bin")}) {
    ::setenv("PATH", entries.c_str(), 1);
    EXPECT_THROW(process::run({"veltora-probe"}), std::system_error) << entries;
    EXPECT_THROW(process::spawn_detached({"veltora-probe"}), std::system_error) << entries;
  }
  EXPECT_EQ(process::run({"sh", "-c", "exit 4"}).exit_code, 4) << "found in /bin or /usr/bin";
  EXPECT_FALSE(std::filesystem::exists(dir / "ran")) << "nothing of the working folder ran";
  ::setenv("PATH", ((dir / "rel").string() + ":/usr/bin:/bin").c_str(), 1);
  const int found = process::run({"veltora-probe"}).exit_code;
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::current_path(cwd);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "ran")) << "an absolute entry is searched";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veltora

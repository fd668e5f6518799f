#include "veltora/errors.hpp"
#include "veltora/json.hpp"
#include "veltora/log.hpp"
#include "veltora/process.hpp"
#include "veltora/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  EXPECT_EQ(text::trim_left("  a "), "a ");
  EXPECT_EQ(text::trim_right("  a "), "  a");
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

}  // namespace
}  // namespace veltora

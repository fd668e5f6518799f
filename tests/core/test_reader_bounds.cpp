// Inputs the readers once let through as crashes or as errors of the wrong kind.
#include "veltora/config.hpp"
#include "veltora/errors.hpp"
#include "veltora/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace veltora {
namespace {

using ::testing::HasSubstr;

// The separator goes only between pieces: repeat("a", 3, ".") gives "a.a.a", and n = 0 gives an
// empty text.
std::string repeat(std::string_view piece, std::size_t n, std::string_view sep = "") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += sep;
    out += piece;
  }
  return out;
}

TEST(ReaderBounds, JsonNumbersPastTheDoubleRangeAreRefusedInput) {
  // The overflow is tried alone, in a list and in an object. try_parse reports it by an empty
  // result, parse by an InputError.
  for (const char* text : {"1e400", "[-1E400]", "{\"score\": 0.5e99999}"}) {
    EXPECT_FALSE(json::try_parse(text)) << text;
    try {
      json::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr("number overflow")) << text;
    }
  }
  // The largest finite double still reads.
  EXPECT_EQ(json::parse("1.7976931348623157e308").get<double>(), 1.7976931348623157e308);
}

TEST(ReaderBounds, TomlNestedPastTheLimitIsRefusedBeforeParsing) {
  // Each of these took the process down through the TOML library's recursion.
  const std::string refused[] = {
      repeat("a", 12000, ".") + " = 1\n",
      "[profile]\nname = \"x\"\n[" + repeat("b", 12000, ".") + "]\nk = 1\n",
      "[[" + repeat("c", 600, ".") + "]]\n",
      "[" + repeat("d", 300, ".") + "]\n" + repeat("e", 300, ".") + " = 1\n",
      "x = " + repeat("{a.b = ", 400) + "1" + repeat("}", 400) + "\n",
  };
  for (const auto& text : refused) {
    try {
      config::parse_toml(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const InputError& e) {
      EXPECT_THAT(e.what(), HasSubstr("TOML refusé : plus de 512 niveaux")) << text.substr(0, 40);
    }
  }
}

TEST(ReaderBounds, TomlNestingBoundCountsOnlyKeysAndBrackets) {
  std::string siblings = "t = {";
  // The 1000 keys lie side by side in one table, each two parts deep. A count that did not start
  // afresh after each comma would pass 512.
  for (int i = 0; i < 1000; ++i) siblings += (i ? ", a.b" : "a.b") + std::to_string(i) + " = 1.5";
  siblings += "}\n";
  // Dots in values, strings and comments, and many siblings, are no nesting.
  const std::string accepted[] = {
      siblings,
      repeat("a", 500, ".") + " = 1\n",
      "floats = [" + repeat("1.5", 3000, ", ") + "]\n",
      "s = \"" + repeat("a", 3000, ".") + "\"\n",
      "m = \"\"\"\n" + repeat("a", 3000, ".") + " = 1\n\"\"\"\nafter = 1\n",
      "l = '''\n[" + repeat("a", 3000, ".") + "]\n'''\n",
      "# " + repeat("a", 3000, ".") + "\nk = 1\n",
      "\"" + repeat("q", 3000, ".") + "\" = 1\n",
  };
  for (const auto& text : accepted) EXPECT_NO_THROW(config::parse_toml(text)) << text.substr(0, 40);
  // The dots inside the string are skipped, and the key after its closing quotes is still read.
  EXPECT_EQ(config::parse_toml("m = \"\"\"\na.a.a = 1\n\"\"\"\nafter = 2\n").at("after"), 2);
}

}  // namespace
}  // namespace veltora

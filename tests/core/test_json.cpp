#include "veltora/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace veltora::json {
namespace {

TEST(Json, DepthBoundCountsNestedLevels) {
  struct Case {
    const char* text;
    std::size_t max;
    bool within;
  } cases[] = {
      {"3", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[[1]]", 1, false},
      {"[[1]]", 2, true},
      {"{\"a\": [\"x\"]}", 2, true},
      {"{\"a\": [{}]}", 2, false},
      {"[1, [2, [3]], 4]", 3, true},
      {"[1, [2, [3]], 4]", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(within_depth(parse(c.text), c.max), c.within) << c.text << " " << c.max;

  // Far deeper than the reader accepts, as code may build it: the walk must not recurse.
  const std::size_t n = 200000;
  Json deep = Json::array();
  Json* cur = &deep;
  for (std::size_t i = 1; i < n; ++i) cur = &cur->emplace_back(Json::array());
  EXPECT_FALSE(within_depth(deep, 64));
  EXPECT_TRUE(within_depth(deep, n));
}

// The pieces written straight into an answer must be the bytes dump() gives, whatever the
// text holds: controls, quotes, multi-byte letters across the 8-byte scan, and every kind of
// broken UTF-8 (which dump() replaces).
TEST(Json, AppendedStringsAreTheBytesOfDump) {
  const std::string cases[] = {
      "",
      "plain ascii text, long enough to cross several eight-byte words",
      "quote \" backslash \\ slash / del \x7f",
      "controls \x01\x08\t\n\x0b\x0c\r\x1f end",
      std::string("nul \0 inside", 12),
      "accents é à ç œ « » – € 𝄞 at every offset: aé, aaé, aaaé, aaaaaaaé",
      "\xC3",              // cut sequence at the end
      "abc\xC3(def",       // bad continuation
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // no such lead byte
      "\x80 lone continuation",
      "12345678\xFF" "9abcdef\xFE",
      "\xE2\x82",          // cut three-byte sequence
      "ok é then \xF0\x9F\x98 cut four-byte then more text",
  };
  for (const std::string& text : cases) {
    std::string out = "prefix";
    append_string(out, text);
    EXPECT_EQ(out, "prefix" + dump(Json(text))) << dump_ascii(Json(text));
  }

  // Random bytes biased towards the interesting ones.
  std::mt19937 rng(22);
  const unsigned char alphabet[] = {'a', ' ', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3, 0xa9,
                                    0xe0, 0xe2, 0xed, 0xa0, 0xf0, 0x9f, 0xf4, 0x8f, 0x90, 0xff, 'z', '\n'};
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 40, '\0');
    for (char& c : text) c = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
    std::string out;
    append_string(out, text);
    ASSERT_EQ(out, dump(Json(text))) << dump_ascii(Json(text));
  }
}

// The spaced form is the compact one with ", " and ": ": the same escaping and numbers.
TEST(Json, SpacedDumpHasTheBytesOfDumpBetweenItsSeparators) {
  const Json value = {{"titre", "Comptable « senior » \n\"x\""},
                      {std::string("cl\xff"), std::string("a\xff")},
                      {"n", -42},
                      {"u", 18446744073709551615ULL},
                      {"r", 0.1},
                      {"vide", Json::array()},
                      {"liste", {true, nullptr, 1.5e21, Json::object()}}};
  std::string expected = dump(value);
  std::string spaced;
  bool in_string = false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char c = expected[i];
    spaced.push_back(c);
    if (c == '\\' && in_string) spaced.push_back(expected[++i]);
    else if (c == '"') in_string = !in_string;
    else if (!in_string && (c == ',' || c == ':')) spaced.push_back(' ');
  }
  EXPECT_EQ(dump_spaced(value), spaced);
}

TEST(Json, AppendedNumbersAreTheBytesOfDump) {
  for (long long n : {0LL, -1LL, 42LL, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()}) {
    std::string out;
    append_integer(out, n);
    EXPECT_EQ(out, dump(Json(n)));
  }
  for (double d : {0.0, -0.0, 1.5, 0.1, 1e21, 123456789.0, -2.5e-7, std::nan(""), HUGE_VAL}) {
    std::string out;
    append_real(out, d);
    EXPECT_EQ(out, dump(Json(d))) << d;
  }
}

}  // namespace
}  // namespace veltora::json

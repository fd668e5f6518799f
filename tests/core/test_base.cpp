#include "base/base64.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace veltora {
namespace {

using base64::Alphabet;
using std::nullopt;

std::optional<std::string> strict(std::string_view s) { return base64::decode(s, Alphabet::standard); }
std::optional<std::string> unpadded(std::string_view s) {
  return base64::decode(s, Alphabet::url_safe, {.padding_optional = true});
}
std::optional<std::string> as_links_carry_it(std::string_view s) {
  return base64::decode(s, Alphabet::either, {.padding_optional = true, .stray_padding = true});
}

TEST(Base64, EachReadingTakesItsOwnForms) {
  struct Case {
    std::string text;
    std::optional<std::string> strict, unpadded, links;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"YWI=", "ab", "ab", "ab"},
      {"YWI", nullopt, "ab", "ab"},
      {"YWJj", "abc", "abc", "abc"},
      {"+/+/", "\xfb\xff\xbf", nullopt, "\xfb\xff\xbf"},
      {"-_-_", nullopt, "\xfb\xff\xbf", "\xfb\xff\xbf"},
      {"+_-/", nullopt, nullopt, "\xfb\xff\xbf"},
      {"YW=I", nullopt, nullopt, "a`\x08"},  // an inner "=" reads as zero bits
      {"Y===", nullopt, nullopt, std::string("\x60", 1)},
      {"====", nullopt, nullopt, std::string("\0", 1)},
      {"Y", nullopt, nullopt, nullopt},
      {"YWJjZ", nullopt, nullopt, nullopt},  // 4n+1 characters: no length base64 has
      {"YWI*", nullopt, nullopt, nullopt},
      {"YWI=\n", nullopt, nullopt, nullopt},
      {" YWI", nullopt, nullopt, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strict(c.text), c.strict) << c.text;
    EXPECT_EQ(unpadded(c.text), c.unpadded) << c.text;
    EXPECT_EQ(as_links_carry_it(c.text), c.links) << c.text;
  }
}

// The links' reading as libcrypto's block decoder gives it: the missing "=" added, each
// quantum decoded as it stands, the closing "=" (two at most) taken off.
std::optional<std::string> libcrypto_reading(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  if (s.size() % 4 == 1) return nullopt;
  while (s.size() % 4) s.push_back('=');
  if (s.empty()) return std::string();
  std::size_t pad = 0;
  for (std::size_t i = s.size(); i > 0 && s[i - 1] == '=' && pad < 2; --i) ++pad;
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

TEST(Base64, LinksReadingAgreesWithLibcryptoOnAnyText) {
  constexpr std::string_view chars = "AZaz09+/-_=";
  std::mt19937 random(20260517);
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 14, 'A');
    for (char& c : text) c = chars[random() % chars.size()];
    EXPECT_EQ(as_links_carry_it(text), libcrypto_reading(text)) << text;
  }
}

TEST(Utf8, TheTwoReadingsOfBytesThatAreNotUtf8) {
  constexpr std::string_view R = "\xEF\xBF\xBD";
  auto times = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R;
    return s;
  };
  struct Case {
    std::string bytes;
    std::string each_byte, maximal_subpart;
  };
  const std::vector<Case> cases = {
      {"d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0"},
      {"\xE2\x82" "A", times(2) + "A", times(1) + "A"},
      {"\xF0\x9F\x91", times(3), times(1)},
      {"\xED\xA0\x80", times(3), times(3)},  // a surrogate
      {"\xC0\xAF", times(2), times(2)},      // overlong
      {"a\xFF" "b", "a" + times(1) + "b", "a" + times(1) + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::sanitize(c.bytes, utf8::Invalid::each_byte), c.each_byte) << c.bytes;
    EXPECT_EQ(utf8::sanitize(c.bytes, utf8::Invalid::maximal_subpart), c.maximal_subpart) << c.bytes;
    EXPECT_EQ(utf8::valid(c.bytes), c.bytes == c.each_byte) << c.bytes;
  }
  // A cut counts code points as each reading finds them.
  EXPECT_EQ(utf8::prefix("\xE2\x82" "AB", 2, utf8::Invalid::each_byte), "\xE2\x82");
  EXPECT_EQ(utf8::prefix("\xE2\x82" "AB", 2, utf8::Invalid::maximal_subpart), "\xE2\x82" "A");
}

TEST(Utf8, InformationSeparatorsAreWhiteSpaceForTheEngineOnly) {
  EXPECT_EQ(utf8::trim("\x1c x\xC2\xA0\x1f"), "x");
  EXPECT_EQ(utf8::trim("\x1c x\xC2\xA0\x1f", utf8::Space::unicode), "\x1c x\xC2\xA0\x1f");
  EXPECT_EQ(utf8::trim(" \x1c x\xC2\xA0", utf8::Space::unicode), "\x1c x");
  EXPECT_EQ(utf8::trim_left("\xE3\x80\x80\x1dx ", utf8::Space::unicode), "\x1dx ");
  EXPECT_EQ(utf8::trim_right(" x\x1e\xE2\x80\xA8"), " x");
}

}  // namespace
}  // namespace veltora

#include <gtest/gtest.h>

#include <map>

#include "assets.hpp"
#include "platform.hpp"
#include "js_util.hpp"
#include "test_util.hpp"
#include "text.hpp"

namespace veltora::shell {
namespace {

using testing::code_points;
using testing::Js;

TEST(ScriptLiteral, EvaluatesBackToTheSameText) {
  const std::vector<std::string> texts = {
      "",
      "Le moteur de l'app s'est arrêté au démarrage : échec",
      "quote \" backslash \\ apostrophe ' tab \t end",
      "cr \r lf \n crlf \r\n",
      std::string("nul then digit \0" "1 and \0" "7", 23),
      std::string("\0", 1),
      "\x01\x1f\x7f",
      "\xC2\x85 next line, \xC2\xA0 no-break space, \xE2\x80\xA8 line sep, \xE2\x80\xA9 par sep",
      "\xE2\x80\x8B zero width, \xE2\x80\x8D joiner, \xEF\xBB\xBF bom",
      "e\xCC\x81 combining acute, \xCC\x81 alone first",
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD thumbs with skin tone",
      "\xEE\x80\x80 private use, \xCD\xB8 unassigned, \xEF\xBF\xBE nonchar",
      "\xF4\x8F\xBF\xBF last code point",
      "braces {} and ${x} and `tick` and </script>",
      "ellipsis … and middle dot ·",
  };
  Js js;
  for (const auto& text : texts) {
    std::string literal = script_literal(text);
    EXPECT_EQ(js.string_code_points(literal), code_points(text)) << literal;
    // No raw control or line-break character may reach the script source.
    for (uint32_t cp : code_points(literal))
      EXPECT_TRUE(cp >= 0x20 && cp != 0x7F && cp != 0x2028 && cp != 0x2029) << literal;
  }
}

TEST(ScriptLiteral, WritesEachCharacterInItsForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"a'b", "\"a'b\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0" "1", 2), "\"\\u{0}1\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\xC2\xA0", "\"\\u{a0}\""},
      {"\xE2\x80\xA8", "\"\\u{2028}\""},
      {"\xE2\x80\x8B", "\"\\u{200b}\""},
      {"\xE3\x80\x80", "\"\\u{3000}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"\xE2\x80\x8C", "\"\\u{200c}\""},
      {"\xEE\x80\x80", "\"\\u{e000}\""},
      {"\xF0\x9F\x8F\xBD", "\"\xF0\x9F\x8F\xBD\""},
      {"\xC3\xA9\xE2\x80\xA6 \xC2\xB7", "\"\xC3\xA9\xE2\x80\xA6 \xC2\xB7\""},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(script_literal(text), literal);
}

TEST(DecodeLossy, ReplacesEachMaximalInvalidSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"d\xC3\xA9j\xC3\xA0", "d\xC3\xA9j\xC3\xA0"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // cut sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(decode_lossy(bytes), text);
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
  }
}

TEST(TrimWhiteSpace, DropsUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  x y \r", "x y"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
      {"\v\fx\x1c", "x\x1c"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

TEST(EngineAddress, FollowsOnlyLoopbackHttpWithAPort) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:51234", true},
      {"http://localhost:8000", true},
      {"http://LOCALHOST:8000/", true},
      {"HTTP://127.0.0.1:8000/offres?x=1#a", true},
      {" http://127.0.0.1:8000", true},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:80", true},
      {"http://[::1]:8000", false},
      {"http://127.0.0.1:8000:1", false},
      {"https://127.0.0.1:8000", false},
      {"http://127.0.0.2:8000", false},
      {"http://example.com:8000", false},
      {"http://127.0.0.1.example.com:8000", false},
      {"http://user@127.0.0.1:8000", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [text, followed] : cases) EXPECT_EQ(engine_address(text).has_value(), followed) << text;
}

TEST(ParseAbsoluteUrl, AcceptsWhatBrowsersAccept) {
  struct Case {
    std::string text, url, scheme, host;
    std::optional<int> port;
    bool credentials;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123", "http", "127.0.0.1", 8123, false},
      {"  https://exemple.fr/a b\t\n  ", "https://exemple.fr/a b", "https", "exemple.fr", std::nullopt, false},
      {"file:///tmp/x.html", "file:///tmp/x.html", "file", "", std::nullopt, false},
      {"HTTP://LocalHost:8000", "HTTP://LocalHost:8000", "http", "localhost", 8000, false},
      {"http://0x7f.1:9/", "http://0x7f.1:9/", "http", "127.0.0.1", 9, false},
      {"http://[0:0::1]:8080/", "http://[0:0::1]:8080/", "http", "[::1]", 8080, false},
      {"http://ex\xC3\xA4mple.fr/", "http://ex\xC3\xA4mple.fr/", "http", "xn--exmple-cua.fr", std::nullopt, false},
      {"http:exemple.fr", "http:exemple.fr", "http", "exemple.fr", std::nullopt, false},
      {"https:///chemin", "https:///chemin", "https", "chemin", std::nullopt, false},
      {"http:\\\\exemple.fr\\x", "http:\\\\exemple.fr\\x", "http", "exemple.fr", std::nullopt, false},
      {"http://exemple.fr:/", "http://exemple.fr:/", "http", "exemple.fr", std::nullopt, false},
      {"http://exemple.fr:00080", "http://exemple.fr:00080", "http", "exemple.fr", 80, false},
      {"http://moi:secret@exemple.fr", "http://moi:secret@exemple.fr", "http", "exemple.fr", std::nullopt, true},
      {"http://ex\tem\nple.fr", "http://exemple.fr", "http", "exemple.fr", std::nullopt, false},
      {"mailto:moi@exemple.fr", "mailto:moi@exemple.fr", "mailto", "", std::nullopt, false},
      {"about:blank", "about:blank", "about", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    UrlParse parsed = parse_absolute_url(c.text);
    ASSERT_TRUE(parsed.url) << c.text << ": " << parsed.error;
    EXPECT_EQ(*parsed.url, c.url);
    EXPECT_EQ(parsed.scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed.host, c.host) << c.text;
    EXPECT_EQ(parsed.port, c.port) << c.text;
    EXPECT_EQ(parsed.credentials, c.credentials) << c.text;
  }
}

TEST(ParseAbsoluteUrl, RefusesWithTheReasonInFrench) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "adresse vide"},
      {" \t ", "adresse vide"},
      {"pas une adresse", "schéma absent (l'adresse doit commencer par exemple par http://)"},
      {"/relative/path", "schéma absent (l'adresse doit commencer par exemple par http://)"},
      {"//host/path", "schéma absent (l'adresse doit commencer par exemple par http://)"},
      {"127.0.0.1:8000", "schéma absent (l'adresse doit commencer par exemple par http://)"},
      {"http://", "hôte absent"},
      {"https://?q=1", "hôte absent"},
      {"http:/#x", "hôte absent"},
      {"http://moi@/", "hôte absent"},
      {"http://:80", "hôte absent"},
      {"http://exa mple.com/", "caractère interdit dans le nom d'hôte : espace"},
      {"http://exa%20mple.com/", "caractère interdit dans le nom d'hôte : espace"},
      {"http://a<b/", "caractère interdit dans le nom d'hôte : « < »"},
      {"http://a%00b/", "caractère interdit dans le nom d'hôte : U+0000"},
      {"http://%FF/", "nom d'hôte invalide (UTF-8 incorrect)"},
      {"http://exemple.fr:8o80/", "port invalide « 8o80 » (des chiffres seulement)"},
      {"http://exemple.fr:-1", "port invalide « -1 » (des chiffres seulement)"},
      {"http://exemple.fr:65536", "port hors limites (0 à 65535) : 65536"},
      {"http://exemple.fr:99999999999999999999", "port hors limites (0 à 65535) : 99999999999999999999"},
      {"http://1.2.3.256/", "adresse IPv4 invalide « 1.2.3.256 »"},
      {"http://1.2.3.4.5/", "adresse IPv4 invalide « 1.2.3.4.5 »"},
      {"http://exemple.0x/", "adresse IPv4 invalide « exemple.0x »"},
      {"http://[::1/", "adresse IPv6 invalide (crochet fermant absent)"},
      {"http://[1:2:3]:80/", "adresse IPv6 invalide"},
  };
  for (const auto& [text, reason] : cases) {
    UrlParse parsed = parse_absolute_url(text);
    EXPECT_FALSE(parsed.url) << text;
    EXPECT_EQ(parsed.error, reason) << text;
  }
}

TEST(CapCodePoints, CutsOnCodePointsAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string capped;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xE2\x80\xA6"},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", 1, "\xE2\x80\xA6"},
      {"x", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cap_code_points(c.text, c.max), c.capped) << c.text << " " << c.max;
}

TEST(XdgAppDataDir, FollowsTheXdgRule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/fr.veltora.app"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/fr.veltora.app"},
      // Relative: not a valid base.
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/fr.veltora.app"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/fr.veltora.app"},
  };
  for (const auto& c : cases) {
    auto getenv = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(xdg_app_data_dir(getenv, "fr.veltora.app"), std::filesystem::path(c.expected));
  }
}

TEST(EmbeddedAssets, LoadingPageHasNoRenderBlockingFontStylesheet) {
  // A stylesheet from the font host holds the whole page until the host
  // answers; the face is declared in the page and swapped in when it comes.
  const std::string page = testing::read_file(VELTORA_SOURCE_DIR "/shell/loading/index.html");
  EXPECT_EQ(page.find("<link"), std::string::npos);
  EXPECT_EQ(page.find("@import"), std::string::npos);
  EXPECT_NE(page.find("font-display: swap;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(EmbeddedAssets, LoadingPageIsStoredCompressedAndServedAsHtml) {
  const std::string source = testing::read_file(VELTORA_SOURCE_DIR "/shell/loading/index.html");
  ASSERT_FALSE(source.empty());
  const Asset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_LT(page->size, source.size() / 2);
  EXPECT_EQ(decompress_asset(*page), source);
  EXPECT_EQ(serve_asset("/index.html", std::nullopt), source);
  EXPECT_EQ(find_asset("/other.html"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_FALSE(serve_asset("/", std::nullopt));
}

TEST(EmbeddedAssets, FontServiceOriginCanBeReplaced) {
  auto served = serve_asset("/index.html", std::string("http://127.0.0.1:9/\");}</style><script>"));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->find(FONTS_ORIGIN), std::string::npos);
  // The address stays inside the style block's quoted string.
  EXPECT_NE(served->find("url(\"http://127.0.0.1:9/\\22 \\29 ;\\7d \\3c /style\\3e \\3c script\\3e /fontsource/"),
            std::string::npos)
      << *served;
  EXPECT_EQ(served->find("<script>"), std::string::npos);
  EXPECT_EQ(served->find("</style>"), served->rfind("</style>")) << "one style block, closed once";
  auto plain = serve_asset("/index.html", std::string("http://127.0.0.1:9"));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("url(\"http://127.0.0.1:9/fontsource/fonts/fraunces"), std::string::npos);
}

}  // namespace
}  // namespace veltora::shell

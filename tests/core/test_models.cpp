#include "veltora/models.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veltora::models {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(Normalize, FoldsAccentsCaseAndGenderMarks) {
  const Case cases[] = {
      {"Développeur Java H/F", "developpeur java"},
      {"Développeur Java (H/F)", "developpeur java"},
      {"Comptable h / f", "comptable"},
      {"Chargé(e) de mission F/H/NB", "charge e de mission"},
      {"Cuisinier H/F/N", "cuisinier n"},
      {"Vendeur H-F", "vendeur h f"},
      {"L'Oréal", "l oreal"},
      {"Chef de cœur", "chef de c ur"},
      {"Straße", "stra e"},
      {"h/f", ""},
      // compatibility forms: ligature, full-width letters, superscript digit
      {"ﬁnance", "finance"},
      {"ＡＢＣ²", "abc2"},
      {"Technicien H/F/X (F/H)", "technicien"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(std::string_view(c.input)), c.expected) << c.input;
  EXPECT_EQ(normalize(std::optional<std::string>()), "");
}

TEST(Normalize, MarkNeedsWordBorders) {
  // "xh/f" is no mark: the "h" is not at the start of a word.
  EXPECT_EQ(normalize(std::string_view("Boxh/f")), "boxh f");
  // Invalid UTF-8 from outside does not throw.
  EXPECT_EQ(normalize(std::string_view("Caf\xC3 H/F")), "caf");
}

// Each thread that matches a gender mark gets its own match data; a leak checker run of
// this test catches the per-thread memory kept after the threads have ended.
TEST(Normalize, ThreadsThatEndLeaveNothingBehind) {
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = normalize(std::string_view("Comptable H/F n°" + std::to_string(i))); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "comptable n " + std::to_string(i));
}

TEST(StripHtml, TagsReferencesAndBlanks) {
  const Case cases[] = {
      {"a &lt;b&gt; c", "a <b> c"},
      {"x &amp;amp; y", "x &amp; y"},
      {"Caf&eacute; au lait", "Café au lait"},
      {"<p>x</p>\t<p>y</p>", "x y"},
      {"<br>\nsuite", "suite"},
      {"a<br>\nb", "a \nb"},
      {"a&nbsp;&nbsp; b", "a\u00a0\u00a0 b"},
      {"&nbsp;x&nbsp;", "x"},
      {"&#233;&#xE9;&#XE9;", "ééé"},
      {"&#128;&#0;&#xD800;&#x110000;", "€\ufffd\ufffd\ufffd"},
      {"&eacutex &notit; &unknown; &", "éx ¬it; &unknown; &"},
      // The table's first and last names, and a value of two code points.
      {"&AElig;&zwnj;|&nGt;|&AMP", "Æ\u200c|\u226b\u20d2|&"},
      {"a < b et c > d", "a d"},
      {"<>x", "<>x"},
      {"1 &#x; 2", "1 &#x; 2"},
      {"  sans \t\t balise  ", "sans balise"},
      {"déjà vu", "déjà vu"},
      {"\tfin\u00a0 \n", "fin"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_html(std::string_view(c.input)), c.expected) << c.input;
  EXPECT_EQ(strip_html(std::optional<std::string>()), std::nullopt);
}

// What a page shows of an outside text: every character that could open markup or leave a
// quoted attribute as a reference, the rest as it is, and back to the text once decoded.
TEST(HtmlEscape, ShowsAnyTextLiterally) {
  const Case cases[] = {
      {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"L'Haÿ & fils", "L&#x27;Haÿ &amp; fils"},
      {"&amp; déjà écrit", "&amp;amp; déjà écrit"},
      {"\" onmouseover='x'", "&quot; onmouseover=&#x27;x&#x27;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html_escape(c.input), c.expected) << c.input;
    EXPECT_EQ(html_unescape(html_escape(c.input)), c.input);
  }
}

TEST(Fingerprint, NeedsTitleAndCompany) {
  Offer o;
  o.title = "Développeur Java H/F";
  EXPECT_EQ(o.fingerprint(), std::nullopt);
  o.company = "";
  EXPECT_EQ(o.fingerprint(), std::nullopt);
  o.company = "L'Oréal";
  EXPECT_EQ(o.fingerprint(), "developpeur java|l oreal");
  o.title = "(H/F)";
  EXPECT_EQ(o.fingerprint(), std::nullopt);
}

TEST(DateTime, ParsesAndFormatsIso) {
  const Case cases[] = {
      {"2026-12-15T10:00:00Z", "2026-12-15T10:00:00+00:00"},
      {"2026-12-15T10:00:00.5+02:00", "2026-12-15T10:00:00.500000+02:00"},
      {"2026-12-15T10:00:00", "2026-12-15T10:00:00"},
      {"2026-12-15 10:00", "2026-12-15T10:00:00"},
      {"2026-12-15", "2026-12-15T00:00:00"},
      {"2026-12-15T10:00:00-0530", "2026-12-15T10:00:00-05:30"},
  };
  for (const auto& c : cases) {
    auto dt = DateTime::parse(c.input);
    ASSERT_TRUE(dt) << c.input;
    EXPECT_EQ(dt->isoformat(), c.expected) << c.input;
  }
  for (const char* bad : {"", "15/12/2026", "2026-13-01", "2026-12-15T25:00", "2026-12-15T10:00:00+"})
    EXPECT_FALSE(DateTime::parse(bad)) << bad;
}

}  // namespace
}  // namespace veltora::models

/*
 * Checks the printable cover-letter page twice over: first by calling print_page directly on a
 * temporary database and template, then by requesting the /lettre/ route from a running local
 * server. The direct tests insert an offer, render it with a fixed date and cut single elements
 * out of the HTML to compare them exactly. They cover escaping, fallbacks for missing parts, the
 * town in the date line and the hashes in the content policy. The route tests then look at status,
 * headers and the not-found answer, which must be the same whatever the reason.
 */
#include "veltora/web/letter_page.hpp"

#include "support/fixtures.hpp"
#include "support/local_server.hpp"
#include "veltora/codec.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using veltora::testing::write_text;
using namespace std::chrono;

// A first of the month, because French writes that day as an ordinal: the tests expect "1er mars
// 2026".
constexpr year_month_day MARCH_1 = year(2026) / month(3) / day(1);

// A complete offer by default, so a test only overwrites the fields it is about. The optional
// fields keep an absent value (std::nullopt) apart from an empty string, and the tests use both.
struct OfferText {
  std::string title = "Développeuse C++";
  std::optional<std::string> company = "Acme";
  std::optional<std::string> location = "Lyon";
  std::optional<std::string> subject = "Candidature au poste de développeuse C++";
  std::optional<std::string> letter = "Madame, Monsieur,\n\nJe candidate.";
};

class LetterPageTest : public veltora::testing::HomeTest {
 protected:
  config::Config cfg() {
    config::Config c;
    c.db_path = home_ / "data" / "veltora.db";
    return c;
  }
  // Commits before returning, because print_page gets only the configuration and the id and so has
  // to read the row through a connection other than this one. The serial gives each row its own
  // source_id.
  long long add_offer(const OfferText& o) {
    db::Db db = db::connect(cfg().db_path);
    db.execute(
        "INSERT INTO offers (source, source_id, title, company, location, url, fetched_at, letter_subject, letter) "
        "VALUES ('manual', ?, ?, ?, ?, 'https://example.org/o', ?, ?, ?)",
        {std::to_string(++serial_), o.title, o.company, o.location, db::now(), o.subject, o.letter});
    const long long id = db.last_insert_rowid();
    db.commit();
    return id;
  }
  // Puts the header lines under the last heading, after a sample letter, so the sender block comes
  // out right only if that section is picked out: "Bonjour" must not end up in it.
  void write_template(std::string_view header) {
    write_text(home_ / "modeles" / "lettre.md",
               "# Modèle de lettre de motivation\n\n## Lettre type\n\nBonjour\n\n## En-tête\n\n" + std::string(header) +
                   "\n");
  }
  // A failed expectation does not stop the test here, as a function that returns a value cannot
  // use ASSERT. The empty string returned instead makes the later between() calls yield
  // "<absent>".
  std::string page(long long id) {
    auto p = print_page(cfg(), id, MARCH_1);
    EXPECT_TRUE(p.has_value());
    return p.value_or("");
  }
  int serial_ = 0;
};

// Returns the text between the first open marker and the first close marker after it: for
// "<p>a</p>" with "<p>" and "</p>" it gives "a". A missing marker gives "<absent>", so an element
// that is there but empty ("") can be told from one that is not there.
std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return "<absent>";
  const auto b = text.find(close, a + open.size());
  if (b == std::string::npos) return "<absent>";
  return text.substr(a + open.size(), b - a - open.size());
}

TEST_F(LetterPageTest, LaysOutTheLetterWithEveryOutsideTextEscaped) {
  // The blank lines before the name and between the lines must vanish: the first line with text
  // becomes the bold name, and the others are joined with <br>, with none after the last.
  write_template("\n  \nJeanne d'Arc & Cie\n\n12 rue des <Lilas>\n69001 Lyon");
  OfferText o;
  o.company = "<script>alert(\"x\")</script>";
  o.location = "Paris & banlieue";
  o.subject = "Poste <b>senior</b>";
  // One newline becomes <br>, while a line holding only spaces and a tab still separates
  // paragraphs. The leading spaces are trimmed and the trailing newlines add no empty paragraph,
  // so three paragraphs remain.
  o.letter = "  Madame, Monsieur,\n\nJ'ai lu votre offre :\nelle me plaît.\n   \t\nSi a < b alors…\n\n\n";
  const std::string html = page(add_offer(o));

  EXPECT_EQ(between(html, "<title>", "</title>"),
            "Lettre de motivation \u2013 Jeanne d&#x27;Arc &amp; Cie \u2013 "
            "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;");
  EXPECT_EQ(between(html, "<div class=\"sender\">", "</div>"),
            "<strong>Jeanne d&#x27;Arc &amp; Cie</strong>\n12 rue des &lt;Lilas&gt;<br>\n69001 Lyon");
  EXPECT_EQ(between(html, "<div class=\"recipient\">", "</div>"),
            "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;<br>\nParis &amp; banlieue");
  EXPECT_EQ(between(html, "<div class=\"date\">", "</div>"), "Le 1er mars 2026");
  EXPECT_EQ(between(html, "<div class=\"subject\">", "</div>"), "Objet : Poste &lt;b&gt;senior&lt;/b&gt;");
  // The open marker includes the first <p>, so the expected text starts right after that tag.
  EXPECT_EQ(between(html, "</div>\n<p>", "</div>\n</body>"),
            "Madame, Monsieur,</p>\n"
            "<p>J&#x27;ai lu votre offre :<br>\nelle me plaît.</p>\n"
            "<p>Si a &lt; b alors…</p>\n");
  // The only markup is the page's own: one script element, no other tag from the data.
  EXPECT_THAT(html, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(html, Not(HasSubstr("<b>")));
  EXPECT_THAT(html, Not(HasSubstr("<Lilas>")));
}

// The title needs a name and a target: without a header name it says "Lettre", and without a
// company it uses the offer's title. Sender, recipient and subject do not borrow from elsewhere;
// their elements stay in the page with whatever is left, possibly nothing.
TEST_F(LetterPageTest, SenderRecipientTitleAndSubjectFallBackWhenTheirPartsAreMissing) {
  struct Case {
    const char* name;
    std::optional<std::string> header;  // none: no template file
    std::optional<std::string> company, location, subject;
    std::string title, sender, recipient, subject_line;
  };
  const std::vector<Case> cases = {
      {"no template file", std::nullopt, "Acme", "Lyon", "Objet précis",
       "Lettre de motivation \u2013 Lettre \u2013 Acme", "", "Acme<br>\nLyon", "Objet : Objet précis"},
      {"template without header lines", "   ", "Acme", std::nullopt, std::nullopt,
       "Lettre de motivation \u2013 Lettre \u2013 Acme", "", "Acme", "Objet : "},
      {"no company", "Léa Petit", std::nullopt, "Nantes", "",
       "Lettre de motivation \u2013 Léa Petit \u2013 Développeuse C++", "<strong>Léa Petit</strong>", "Nantes",
       "Objet : "},
      {"no company, no location", "Léa Petit\nlea@example.org", "", "", "S",
       "Lettre de motivation \u2013 Léa Petit \u2013 Développeuse C++",
       "<strong>Léa Petit</strong>\nlea@example.org", "", "Objet : S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the template of the case before; otherwise a case without a header would still find
    // one.
    std::filesystem::remove_all(home_ / "modeles");
    if (c.header) write_template(*c.header);
    OfferText o;
    o.company = c.company;
    o.location = c.location;
    o.subject = c.subject;
    const std::string html = page(add_offer(o));
    EXPECT_EQ(between(html, "<title>", "</title>"), c.title);
    EXPECT_EQ(between(html, "<div class=\"sender\">", "</div>"), c.sender);
    EXPECT_EQ(between(html, "<div class=\"recipient\">", "</div>"), c.recipient);
    EXPECT_EQ(between(html, "<div class=\"subject\">", "</div>"), c.subject_line);
  }
}

// The town is looked for in the profile's city, then in the first preferred place that is not
// blank, then in the free-text location. It is trimmed and cut before the department or the comma:
// "Villeurbanne (69)" gives "Villeurbanne". Without a town the line starts with a capital "Le".
TEST_F(LetterPageTest, DatedFromTheUsersTownElseTheDateAlone) {
  struct Case {
    const char* name;
    json::Json profile, preferences;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"profile city first", {{"city", " Lyon "}}, {{"places", {"Nantes (44)"}}}, "Lyon, le 1er mars 2026"},
      {"first preferred place, department dropped", json::Json::object(),
       {{"places", {"  ", "Villeurbanne (69)", "Paris (75)"}}}, "Villeurbanne, le 1er mars 2026"},
      {"free-text location", {{"city", ""}}, {{"location", "Saint-Étienne, Loire"}}, "Saint-Étienne, le 1er mars 2026"},
      {"escaped like any text", {{"city", "L'Haÿ-les-Roses <94>"}}, json::Json::object(),
       "L&#x27;Haÿ-les-Roses &lt;94&gt;, le 1er mars 2026"},
      {"no town at all", json::Json::object(), {{"places", json::Json::array()}}, "Le 1er mars 2026"},
  };
  // One offer serves all cases, since only the configuration changes between them.
  const long long id = add_offer(OfferText{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config conf = cfg();
    conf.profile = c.profile;
    conf.preferences = c.preferences;
    const auto html = print_page(conf, id, MARCH_1);
    ASSERT_TRUE(html);
    EXPECT_EQ(between(*html, "<div class=\"date\">", "</div>"), c.line);
  }
}

// An absent letter, an empty one and an unknown id all give no page; this test adds only two
// offers, far from id 999.
TEST_F(LetterPageTest, NoPageWithoutOfferOrLetter) {
  OfferText no_letter;
  no_letter.letter = std::nullopt;
  OfferText empty_letter;
  empty_letter.letter = "";
  EXPECT_FALSE(print_page(cfg(), add_offer(no_letter), MARCH_1));
  EXPECT_FALSE(print_page(cfg(), add_offer(empty_letter), MARCH_1));
  EXPECT_FALSE(print_page(cfg(), 999, MARCH_1));
}

// A browser hashes the exact content of an inline element and compares it with the policy, so one
// changed space in the style or script would block it. The test hashes what the page really
// contains, which catches a policy that has drifted from it.
TEST_F(LetterPageTest, PolicyAllowsExactlyThePageStyleAndScriptByTheirHashes) {
  const std::string html = page(add_offer({}));
  auto hash = [](const std::string& content) {
    return "'sha256-" + codec::base64_encode(codec::sha256(content)) + "'";
  };
  const std::string style = between(html, "<style>", "</style>");
  const std::string script = between(html, "<script>", "</script>");
  EXPECT_THAT(script, HasSubstr("window.print()"));
  EXPECT_THAT(script, HasSubstr("300"));
  EXPECT_THAT(style, HasSubstr("size: A4"));
  const std::string& policy = print_page_policy();
  EXPECT_THAT(policy, HasSubstr("default-src 'none'"));
  EXPECT_THAT(policy, HasSubstr("style-src " + hash(style) + ";"));
  EXPECT_THAT(policy, HasSubstr("script-src " + hash(script) + ";"));
  // Rules out 'unsafe-inline', 'unsafe-eval' and the like, which would loosen the limits set by
  // the hashes.
  EXPECT_THAT(policy, Not(HasSubstr("unsafe")));
  // One script and one style element in the whole page.
  EXPECT_EQ(html.find("<script"), html.rfind("<script"));
  // The first and the last occurrence being at the same place means there is no second one.
  EXPECT_EQ(html.find("<style"), html.rfind("<style"));
}

// The page as the server sends it.
class LetterRoute : public test::LocalServerTest {
 protected:
  long long add(std::optional<std::string> company, std::optional<std::string> letter) {
    db::Db conn = store();
    conn.execute(
        "INSERT INTO offers (source, source_id, title, company, url, fetched_at, letter_subject, letter) "
        "VALUES ('manual', ?, 'Développeuse', ?, 'https://example.org/o', ?, 'Candidature', ?)",
        {std::to_string(++serial_), company, db::now(), letter});
    const long long id = conn.last_insert_rowid();
    conn.commit();
    return id;
  }
  int serial_ = 0;
};

TEST_F(LetterRoute, ServesThePageWithItsPolicyOrTheStandardNotFoundPage) {
  start();
  const long long hostile = add("<img src=x onerror=alert(1)>\"'&", "Madame,\n\n<script>alert(2)</script>");
  const auto a = get("/lettre/" + std::to_string(hostile) + "?imprimer=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a.header("Content-Security-Policy"), print_page_policy());
  EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
  EXPECT_THAT(a.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;&quot;&#x27;&amp;"));
  EXPECT_THAT(a.body, HasSubstr("<p>Madame,</p>\n<p>&lt;script&gt;alert(2)&lt;/script&gt;</p>"));
  EXPECT_THAT(a.body, Not(HasSubstr("<img")));
  // The page has a script of its own, so a plain search for a closing script tag would always
  // match. This text can only come from the letter, left unescaped.
  EXPECT_THAT(a.body, Not(HasSubstr("alert(2)</script>")));

  // Takes the body of an unknown address as the reference, so the test does not depend on the
  // wording of that page.
  const std::string not_found = get("/nulle-part").body;
  // Covers a missing letter, an empty one, an unknown id, a number too large for 64 bits and a
  // word. The oversized number must end as a 404 like the others, not as a server error.
  for (const std::string& path : {"/lettre/" + std::to_string(add("Acme", std::nullopt)),
                                  "/lettre/" + std::to_string(add("Acme", "")), std::string("/lettre/424242"),
                                  std::string("/lettre/99999999999999999999999"), std::string("/lettre/abc")}) {
    SCOPED_TRACE(path);
    const auto missing = get(path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, not_found);
    // The standard page's policy, not the letter's own.
    EXPECT_NE(missing.header("Content-Security-Policy"), print_page_policy());
    EXPECT_THAT(missing.header("Content-Security-Policy").value_or(""), HasSubstr("frame-ancestors 'none'"));
  }
}

}  // namespace
}  // namespace veltora::web

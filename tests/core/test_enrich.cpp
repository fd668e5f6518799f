/*
 * Checks how a job offer gets its description: first the pure functions that decode addresses,
 * turn HTML into text, find a JobPosting and format the description service's answer, then whole
 * runs against a stub HTTP server. The run tests share a fixture that owns the stub, the captured
 * log lines and a database connection. Each one registers answers on the stub, inserts offers,
 * starts a run through the command line or directly, then reads rows, log and request counts.
 * Answers are registered before the run that needs them, and rows are committed before it starts,
 * since a run works on its own connection.
 */
#include "veltora/enrich.hpp"

#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "veltora/cli.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/errors.hpp"
#include "veltora/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace veltora::enrich {
namespace {

using std::nullopt;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using ::testing::HasSubstr;
using veltora::testing::write_text;

// base64url without padding, as the click links carry it.
std::string b64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The returned length leaves out the NUL, so resizing to it drops that byte: 24 for the 16-byte
  // example, and 22 once its two "=" are gone. Empty input gives 0 and an empty string.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL-safe alphabet differs from plain base64 in these two characters only. A "/" left in
  // place would split the payload into two path segments.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The payload goes in the last path segment, behind two filler segments. Some cases below put it
// directly after "/clic/", so both depths are covered.
std::string click(std::string_view carried) {
  return "https://" + std::string(HELLOWORK_CLICK_HOST) + "/clic/abc/42/" + b64url(carried);
}

// The JSON is inserted as it stands, so callers can pass malformed text or a bare value. A
// script's content is raw text to an HTML parser: entities inside it reach the JSON reader
// undecoded.
std::string ld_page(const std::string& json_ld, const std::string& body = "<p>Offre</p>") {
  return "<!doctype html><html><head><title>Offre</title><script type=\"application/ld+json\">" + json_ld +
         "</script></head><body>" + body + "</body></html>";
}

TEST(EnrichAddresses, HelloWorkClickLinksAreDecoded) {
  struct Case {
    std::string url, direct;
  } cases[] = {
      {click("https://www.hellowork.com/fr-fr/emplois/123.html?x=1 et la suite"),
       "https://www.hellowork.com/fr-fr/emplois/123.html?x=1"},
      {click("ref=9|http://a.test/o/1\thttps://b.test/"), "http://a.test/o/1"},
      {click("\xff\xfehttps://a.test/x"), "https://a.test/x"},
      {"http://" + std::string(HELLOWORK_CLICK_HOST) + "/clic/" + b64url("https://a.test/y"), "https://a.test/y"},
      // Not valid base64, no address inside, or no click link: unchanged.
      {"https://" + std::string(HELLOWORK_CLICK_HOST) + "/clic/abcde", ""},
      {click("pas d'adresse ici"), ""},
      {"https://" + std::string(HELLOWORK_CLICK_HOST) + "/clic/" + b64url("https://a.test/y") + "?utm=1", ""},
      {"https://" + std::string(HELLOWORK_CLICK_HOST) + ".evil.test/clic/" + b64url("https://a.test/y"), ""},
      {"https://evil.test/?x=" + std::string(HELLOWORK_CLICK_HOST) + "/clic/" + b64url("https://a.test/y"), ""},
      {"https://" + std::string(HELLOWORK_CLICK_HOST) + "/autre/" + b64url("https://a.test/y"), ""},
      {"https://www.hellowork.com/fr-fr/emplois/1.html", ""},
  };
  // An empty direct stands for "returned unchanged", so the url itself becomes the expected value.
  for (const auto& c : cases) EXPECT_EQ(page_url(c.url), c.direct.empty() ? c.url : c.direct) << c.url;
}

// The id is the segment after "/detail/", without the query. Any other address has to give
// nullopt, because the id decides between the description service and the offer's own page.
TEST(EnrichAddresses, FranceTravailOfferIds) {
  struct Case {
    std::string url;
    std::optional<std::string> id;
  } cases[] = {
      {"https://candidat.francetravail.fr/offres/recherche/detail/185ZKQM", "185ZKQM"},
      {"https://candidat.francetravail.fr/offres/recherche/detail/185ZKQM?idOffre=1", "185ZKQM"},
      {"https://candidat.francetravail.fr/offres/recherche/detail/abc", nullopt},
      {"https://candidat.francetravail.fr/offres/recherche/185ZKQM", nullopt},
      {"https://www.hellowork.com/fr-fr/emplois/1.html", nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(france_travail_id(c.url), c.id) << c.url;
}

// Covers the layout rules: an item starts with a bullet on its own line, paragraphs are set apart
// by one blank line however many newlines the source has, and nested blocks don't add up to more.
// Runs of whitespace, tabs and non-breaking spaces shrink to one space, and scripts, styles and
// comments leave no text.
TEST(EnrichHtml, TextWithBulletsAndLineBreaks) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"<ul><li>Un</li><li>Deux&nbsp;trois</li></ul><p>Fin   du\ttexte</p>", "• Un\n• Deux trois\n\nFin du texte"},
      {"<h2>Missions</h2>Saisie<br>Rapprochements<br/>Clôture", "Missions\nSaisie\nRapprochements\nClôture"},
      {"<div><div><div>a</div></div></div><p>b</p>", "a\n\nb"},
      {"<p>  x  </p>\n\n\n\n<p> y</p>", "x\n\ny"},
      {"<p>Texte<script>alert(1)</script><style>p{}</style><!-- note --></p>", "Texte"},
      {"Tenue &amp; suivi", "Tenue & suivi"},
      {"", ""},
      {"Missions&lt;br&gt;Saisie", "Missions<br>Saisie"},  // escaped markup on a page is its text
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// Unlike html_to_text, posting_text reads its own result as HTML again when that result holds tags
// of real elements. "&amp;amp;" thus becomes "&amp;" and then "&". "<T>" is no element, so that
// text gets a single pass and keeps "&lt;20" as written; a second pass would lose characters the
// posting means to show.
TEST(EnrichHtml, PostingTextReadsEscapedHtmlOnceMore) {
  struct Case {
    std::string html, text;
  } cases[] = {
      {"Missions&lt;br&gt;Saisie&lt;BR /&gt;Cl&ocirc;ture", "Missions\nSaisie\nClôture"},
      {"<p>&lt;p&gt;Un&lt;/p&gt;&lt;ul class=&quot;x&quot;&gt;&lt;li&gt;Deux &amp;amp; trois&lt;/li&gt;&lt;/ul&gt;</p>",
       "Un\n• Deux & trois"},
      {"<ul><li>Saisie</li><li>Clôture</li></ul>", "• Saisie\n• Clôture"},
      // Only tags of real elements count, and a text without any is read once.
      {"Des templates &lt;T&gt; en C++ &amp;lt;20 ans", "Des templates <T> en C++ &lt;20 ans"},
      {"<p>a &lt; b &amp;&amp; c &gt; d</p>", "a < b && c > d"},
  };
  for (const auto& c : cases) EXPECT_EQ(posting_text(c.html), c.text) << c.html;
}

// Follows one description through all the steps: page fetched, script found, JSON parsed, text
// read twice. The HTML parser leaves entities in a script alone, so the JSON string still holds
// "&lt;br&gt;": the first pass makes it "<br>", the second a line break.
TEST(EnrichJsonLd, AnEscapedHtmlDescriptionGivesItsLines) {
  // As a real job board writes it: the JobPosting's HTML escaped once more inside the JSON.
  const std::string posting =
      R"({"@context": "https://schema.org/", "@type": "JobPosting", "title": "Data Analyst", )"
      R"("description": "Job Title: Data Analyst&lt;br&gt;Location: Paris&lt;br&gt;&lt;ul&gt;&lt;li&gt;SQL &amp;amp; )"
      R"(Python&lt;/li&gt;&lt;li&gt;Power BI&lt;/li&gt;&lt;/ul&gt;", "datePosted": "2026-12-01"})";
  HttpStub stub;
  stub.on("GET", "/offre/42", StubResponse::text(ld_page(posting), 200, "text/html; charset=utf-8"));
  const http::Client client;
  EXPECT_EQ(describe(client, stub.url("/offre/42")), "Job Title: Data Analyst\nLocation: Paris\n• SQL & Python\n• Power BI");
}

// The limit is on depth, not on the number of tags: 5000 open div elements are refused with
// InputError, by the text reader and the posting finder alike, while 5000 flat groups go through.
TEST(EnrichHtml, DeeplyNestedPagesAreRefusedAndFlatOnesRead) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  EXPECT_THROW(html_to_text(deep + "x"), InputError);
  EXPECT_THROW(job_posting(deep), InputError);

  // Elements the parser closes by itself, void elements and closed pairs do not add up.
  std::string flat;
  // Every round leaves p and li without an end tag and adds elements that have no content, so a
  // counter that only matched start tags with end tags would go past the limit here.
  for (int i = 0; i < 5000; ++i) flat += "<p>a<br><li>b<img src=x><div>c</div><span/>";
  const std::string text = html_to_text(flat);
  const std::string prefix = "a\n\n• bc\na\n\n• bc\n";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  // The bullet takes 3 bytes in UTF-8, so a round is 10 bytes. The text is 5000 * 10 - 1 = 49999
  // bytes long, as the last newline is trimmed.
  EXPECT_EQ(text.size(), 5000 * std::string("a\n\n• bc\n").size() - 1);
  // Tags inside a script are text, not elements, so they must not count towards the depth.
  std::string scripted = "<script>";
  for (int i = 0; i < 5000; ++i) scripted += "<div>";
  EXPECT_EQ(html_to_text(scripted + "</script><p>ok</p>"), "ok");
}

// A posting is found at the top level, in an array, in an "@graph", or in an "@graph" within an
// array. "@type" must be exactly the string "JobPosting": a list holding it or another letter case
// doesn't match. A script with broken JSON or a bare value doesn't end the search, and the next
// script is tried.
TEST(EnrichJsonLd, FindsTheFirstJobPosting) {
  const std::string posting = R"({"@type": "JobPosting", "title": "Comptable", "description": "<p>Tenue</p>"})";
  struct Case {
    std::string page;
    bool found;
  } cases[] = {
      {ld_page(R"({"@context": "https://schema.org", "@graph": [{"@type": "Organization"}, )" + posting + "]}"), true},
      {ld_page("[{\"@type\": \"BreadcrumbList\"}, " + posting + "]"), true},
      {ld_page("[{\"@graph\": [" + posting + "]}]"), true},
      {ld_page(posting), true},
      {ld_page(R"({"@type": ["JobPosting"], "description": "x"})"), false},
      {ld_page(R"({"@type": "jobposting", "description": "x"})"), false},
      {ld_page("{\"@type\": \"JobPosting\",") + "<script type=\"application/ld+json\">" + posting + "</script>", true},
      {ld_page("\"JobPosting\"") + "<script type=\"application/ld+json\">" + posting + "</script>", true},
      {ld_page("42"), false},
      // Its readers may copy or dump it: a posting nested without bound is no posting.
      {ld_page(R"({"@type": "JobPosting", "title": "Comptable", "x": )" + std::string(100000, '[') +
               std::string(100000, ']') + "}"),
       false},
      {"<script type=\"application/json\">" + posting + "</script>", false},
      {"<html><body>Pas de données</body></html>", false},
  };
  for (const auto& c : cases) {
    auto found = job_posting(c.page);
    EXPECT_EQ(found.has_value(), c.found) << c.page;
    // Both conditions are needed: found guards the dereference, and c.found keeps a wrong match
    // from being reported a second time. Every page expected to match embeds the same posting, so
    // the title tells that the right object came back.
    if (found && c.found) {
      EXPECT_EQ((*found)["title"], "Comptable");
    }
  }
}

TEST(EnrichFranceTravail, FactsDescriptionAndCompany) {
  // "\\n" here is a backslash followed by an n, which the service's text can hold in place of a
  // newline; both forms must break the line. A "*" alone on its line becomes the bullet of the
  // next line with text, across blank lines too, and the empty salary must give no "Salaire" line.
  const Json full = {
      {"descriptif", "Vous tenez la comptabilité.\\nMissions :\n*\n Saisie\n*   \n\n Clôture\n\n\n\nFin"},
      {"syntheseContrat", "CDI - 35H"},
      {"salaire", ""},
      {"experienceProfil", {{"experience", "2 ans"}}},
      {"lieuTravail", "69 - LYON 03"},
      {"descriptionEntreprise", "  Cabinet   d'expertise\u00a0comptable  "}};
  // The order is fixed: facts, description, company, with one blank line between the parts.
  // Without facts or company the description stands alone. Without a description, or with one that
  // is blank once its escaped newlines are read, the result is nullopt even if facts are there, so
  // facts never pass for a description.
  EXPECT_EQ(france_travail_text(full),
            "Contrat : CDI - 35H\nExpérience : 2 ans\nLieu : 69 - LYON 03\n\n"
            "Vous tenez la comptabilité.\nMissions :\n• Saisie\n• Clôture\n\nFin\n\n"
            "L'entreprise :\nCabinet d'expertise comptable");
  EXPECT_EQ(france_travail_text(Json{{"descriptif", "Juste ça"}}), "Juste ça");
  EXPECT_EQ(france_travail_text(Json{{"descriptif", " \\n "}, {"syntheseContrat", "CDI"}}), nullopt);
  EXPECT_EQ(france_travail_text(Json{{"salaire", "30 k€"}}), nullopt);
}

// For an object the first usable label wins: the place prefers syntheseLieuTravail, then
// libelleLieuTravail, then libelleCommuneLieuTravail, and a blank one is skipped. A salary's
// commentaire serves only when there is no better label. Postal codes, coordinates and arrays give
// no line at all.
TEST(EnrichFranceTravail, FactsGivenAsObjects) {
  // The description service answers the place, and at times other facts, as objects.
  const Json place = {{"libelleLieuTravail", "Toulouse"},
                      {"syntheseLieuTravail", "31 - TOULOUSE"},
                      {"libelleCommuneLieuTravail", "Toulouse (31)"},
                      {"codePostal", "31000"},
                      {"latitude", 43.6045},
                      {"longitude", 1.444}};
  struct Case {
    // Holds only the facts; the loop adds the same description to each case, since without one the
    // result would be nullopt. Null lines mean that the description must come out alone, with no
    // empty "Lieu :" before it.
    Json facts;
    const char* lines;  // the fact lines before the description
  };
  const Case cases[] = {
      {{{"lieuTravail", place}}, "Lieu : 31 - TOULOUSE"},
      {{{"lieuTravail", {{"syntheseLieuTravail", " "}, {"libelleLieuTravail", "Toulouse"},
                         {"libelleCommuneLieuTravail", "Toulouse (31)"}}}},
       "Lieu : Toulouse"},
      {{{"lieuTravail", {{"libelleCommuneLieuTravail", "Blagnac (31)"}, {"codePostal", "31700"}}}}, "Lieu : Blagnac (31)"},
      {{{"lieuTravail", {{"codePostal", "31700"}, {"latitude", 43.63}}}}, nullptr},
      {{{"lieuTravail", Json::array({"Toulouse"})}}, nullptr},
      {{{"syntheseContrat", {{"libelle", "Contrat à durée indéterminée"}, {"code", "CDI"}}},
        {"salaire", {{"libelle", "Mensuel de 2 400,00 Euros sur 12 mois"}, {"commentaire", "selon profil"}}},
        {"experienceProfil", {{"experience", {{"libelle", "2 ans"}, {"exige", "S"}}}}},
        {"lieuTravail", place}},
       "Contrat : Contrat à durée indéterminée\nSalaire : Mensuel de 2 400,00 Euros sur 12 mois\n"
       "Expérience : 2 ans\nLieu : 31 - TOULOUSE"},
      {{{"salaire", {{"commentaire", "Selon convention collective"}}}}, "Salaire : Selon convention collective"},
      {{{"salaire", {{"syntheseSalaire", "35 - 40 k€ brut annuel"}, {"code", "A"}}}}, "Salaire : 35 - 40 k€ brut annuel"},
  };
  for (const auto& c : cases) {
    Json data = c.facts;
    data["descriptif"] = "Vous tenez la comptabilité.";
    const std::string want =
        c.lines ? std::string(c.lines) + "\n\nVous tenez la comptabilité." : std::string("Vous tenez la comptabilité.");
    EXPECT_EQ(france_travail_text(data), want) << c.facts.dump();
  }
}

// --- runs against stub pages -----------------------------------------------------------------

class EnrichTest : public veltora::testing::HomeTest {
 protected:
  // The order matters: the base sets up home_ before files are written there, and the stub has to
  // be running before its address can go into the settings. The sink captures this, so TearDown
  // must remove it before the fixture is gone.
  void SetUp() override {
    HomeTest::SetUp();
    // The offer pages are stubs on 127.0.0.1.
    veltora::testing::set_env("VELTORA_ALLOW_LOCAL_FETCH", "1");
    // The "no structured description" and HTTP 404 lines are looked for in log_, so the level is
    // opened to info and put back to warning in TearDown.
    log::set_level(log::Level::info);
    log::set_sink([this](std::string_view line) { log_.emplace_back(line); });
    stub_ = std::make_unique<HttpStub>();
    use_dotenv({{"VELTORA_FT_SITE_URL", stub_->url("/ft/")}});
    write_text(home_ / "config.toml", "[general]\n");
    writer_ = db::connect(home_ / "data" / "veltora.db");
    writer_.script("PRAGMA synchronous = OFF");  // test data need no disk sync
  }
  // Undoes SetUp from the inside out: the database is closed and the stub stopped before the base
  // takes down the home folder they were used with.
  void TearDown() override {
    writer_.close();
    stub_.reset();
    log::set_sink(nullptr);
    log::set_level(log::Level::warning);
    HomeTest::TearDown();
  }

  // Offers are fetched one second apart, the latest added being the newest.
  long long add(const std::string& url, const std::optional<std::string>& via = "gmail:hellowork",
                const std::string& source = "hellowork", std::optional<long long> duplicate_of = nullopt,
                const std::optional<std::string>& description = nullopt, const std::string& status = "new") {
    // The counter makes source_id unique and sets the age: the first offer is dated 1 - 1000 =
    // -999 seconds from now, the second -998. Times stay in the past for fewer than 1000 offers.
    ++added_;
    // Every offer starts as already scored, with 77 and a verdict, so that a test can tell a score
    // that was reset from one that was kept.
    writer_.execute(
        "INSERT INTO offers (source, source_id, via, title, url, description, fetched_at, duplicate_of, status, score, "
        "verdict, language, score_details, scored_at) VALUES (?, ?, ?, 'Comptable', ?, ?, datetime('now', ?), ?, ?, "
        "77, 'postuler', 'fr', '{}', datetime('now'))",
        {source, "id-" + std::to_string(added_), via, url, description, std::to_string(added_ - 1000) + " seconds",
         duplicate_of, status});
    // Read before the commit and from the same connection, as the last rowid belongs to the
    // connection that made the insert.
    const long long id = writer_.last_insert_rowid();
    // Until this commit, the connection a run opens would not see the row.
    writer_.commit();
    return id;
  }
  // The result is dereferenced unchecked, so the id must be one that add returned. Each call
  // queries again and therefore shows what a run has committed since.
  db::Row offer(long long id) { return *writer_.query_one("SELECT * FROM offers WHERE id = ?", {id}); }

  // Runs the real command in this process, so the log sink and the stub stay in effect. Only
  // standard output is returned; the error stream is captured and dropped.
  std::string cli_enrich(int* code = nullptr) {
    std::ostringstream out, err;
    const int c = cli::main({"-v", "enrich"}, out, err);
    if (code) *code = c;
    return out.str();
  }

  std::unique_ptr<HttpStub> stub_;
  std::vector<std::string> log_;
  db::Db writer_;
  int added_ = 0;
};

// The posting is the second entry of the graph, so finding it takes a search. Its list must end up
// as "• Saisie\n• Clôture" in the database.
const std::string POSTING =
    R"({"@context": "https://schema.org", "@graph": [{"@type": "WebPage"}, {"@type": "JobPosting", "description": "<ul><li>Saisie</li><li>Clôture</li></ul>"}]})";

// An offer that has a description is not pending, so the run must end without a single request.
TEST_F(EnrichTest, NothingPendingMakesNoRequest) {
  add(stub_->url("/page/a"), nullopt, "adzuna", nullopt, "Déjà décrite");
  const EnrichSummary s = run(config::load_config());
  EXPECT_EQ(s.checked, 0);
  EXPECT_EQ(s.enriched, 0);
  EXPECT_TRUE(s.failed.empty());
  EXPECT_EQ(stub_->count(), 0u);
}

// Seven offers are pending: graph, moved, missing, plain, the two for the service, and the click
// link. Four get a text, hence "4/7". The three others are counted under their via, or under their
// source when via is null, as for adzuna.
TEST_F(EnrichTest, RunDescribesPagesAndTheFranceTravailService) {
  stub_->on("GET", "/page/graph", StubResponse::text(ld_page(POSTING), 200, "text/html"));
  stub_->on("GET", "/page/moved", StubResponse::redirect(stub_->url("/page/graph")));
  stub_->on("GET", "/page/missing", StubResponse::status_only(404));
  stub_->on("GET", "/page/plain", StubResponse::text("<html><body>Rien</body></html>", 200, "text/html"));
  stub_->on("GET", "/ft/api-descriptifoffre/offre/123ABC",
            StubResponse::json({{"descriptif", "Tenue des comptes"}, {"syntheseContrat", "CDI"}}));
  stub_->on("GET", "/ft/api-descriptifoffre/offre/404XYZ", StubResponse::status_only(404));

  const long long from_graph = add(stub_->url("/page/graph"));
  // An application is still pending for a description; its status only matters later, when its
  // score has to survive.
  const long long applied = add(stub_->url("/page/moved"), "gmail:indeed", "indeed", nullopt, nullopt, "applied");
  const long long missing = add(stub_->url("/page/missing"));
  // An empty description counts as none, so this offer is pending like one with null.
  const long long plain = add(stub_->url("/page/plain"), nullopt, "adzuna", nullopt, "");
  const long long ft =
      add("https://candidat.francetravail.fr/offres/recherche/detail/123ABC", nullopt, "france_travail");
  const long long ft_gone =
      add("https://candidat.francetravail.fr/offres/recherche/detail/404XYZ", "gmail:francetravail");
  // The click link decodes to the graph page's address, cut at the space before "suite", so it
  // needs no stub answer of its own.
  const long long clicked = add(click(stub_->url("/page/graph") + " suite"));
  // Its duplicate already carries a description: not pending.
  const long long covered = add(stub_->url("/page/never"));
  // This duplicate has the text, which takes covered out of the pending offers too. Neither page
  // has an answer registered, and the request count below shows covered's was not asked for.
  add(stub_->url("/page/never-dup"), nullopt, "adzuna", covered, "Décrite par Adzuna");

  int code = -1;
  const std::string out = cli_enrich(&code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "4/7 description(s) récupérée(s) sur la page de l'offre\n"
            "  sans description : 1 (adzuna)\n"
            "  sans description : 1 (gmail:francetravail)\n"
            "  sans description : 1 (gmail:hellowork)\n");

  for (long long id : {from_graph, applied, clicked})
    EXPECT_EQ(offer(id).text("description"), "• Saisie\n• Clôture") << id;
  EXPECT_EQ(offer(ft).text("description"), "Contrat : CDI\n\nTenue des comptes");
  // A "new" offer that got a description is scored again; an application keeps its score.
  for (long long id : {from_graph, ft, clicked}) {
    // All five scoring columns must go back to null together, as the old result was reached
    // without the description.
    const db::Row row = offer(id);
    for (const char* col : {"score", "verdict", "language", "score_details", "scored_at"})
      EXPECT_TRUE(row.is_null(col)) << id << " " << col;
  }
  EXPECT_EQ(offer(applied).integer("score"), 77);
  // Pages without a description are marked and keep their score.
  for (long long id : {missing, plain, ft_gone}) {
    // A 404 and a page without a posting are final answers: enriched_at is set, which takes the
    // offer out of later runs. The score stays, because nothing new is known about the offer.
    EXPECT_TRUE(offer(id).text("enriched_at").has_value()) << id;
    EXPECT_FALSE(offer(id).text("description").value_or("").size()) << id;
    EXPECT_EQ(offer(id).integer("score"), 77);
  }
  EXPECT_FALSE(offer(covered).text("enriched_at").has_value());
  EXPECT_EQ(stub_->count("GET", "/page/never"), 0u);
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr(stub_->url("/page/missing") + " : HTTP 404")));
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr(stub_->url("/page/plain") + " : pas de description structurée")));

  // Goes over all requests, so the redirected ones and those to the description service must carry
  // the same headers as a first page request.
  for (const auto& r : stub_->requests()) {
    EXPECT_EQ(r.header("User-Agent"), std::string(USER_AGENT)) << r.target;
    EXPECT_EQ(r.header("Accept-Language"), "fr-FR,fr;q=0.9") << r.target;
  }
  // Marked offers are not tried again.
  EXPECT_EQ(run(config::load_config()).checked, 0);
}

// A failure differs from a missing description: enriched_at stays null and the offer remains
// pending. One broken offer must not stop the others, so the good page is described in the same
// run.
TEST_F(EnrichTest, FailuresAreListedAndTriedAgain) {
  stub_->on("GET", "/page/graph", StubResponse::text(ld_page(POSTING), 200, "text/html"));
  stub_->on("GET", "/page/loop", StubResponse::redirect(stub_->url("/page/loop")));
  // 6 << 20 is 6291456 bytes, more than a page may have. Had the body been accepted, the offer
  // would have been marked as having no posting instead of failing.
  stub_->on("GET", "/page/huge", StubResponse::text(std::string(6u << 20, 'x'), 200, "text/html"));
  stub_->on("GET", "/page/ftp", StubResponse::redirect("ftp://127.0.0.1/offre"));
  // The status is 200 but the body is not JSON. Unlike a 404 from the service, this says nothing
  // about the offer, so it counts as a failure.
  stub_->on("GET", "/ft/api-descriptifoffre/offre/BAD1", StubResponse::text("<html>maintenance</html>"));

  const long long good = add(stub_->url("/page/graph"));
  std::vector<long long> broken;
  for (const char* path : {"/page/loop", "/page/huge", "/page/ftp"}) broken.push_back(add(stub_->url(path)));
  broken.push_back(add("https://candidat.francetravail.fr/offres/recherche/detail/BAD1", nullopt, "france_travail"));

  const EnrichSummary s = run(config::load_config());
  EXPECT_EQ(s.checked, 5);
  EXPECT_EQ(s.enriched, 1);
  // One entry for each failed offer, repeats included, so a caller can count failures by source.
  EXPECT_EQ(s.failed,
            (std::vector<std::string>{"france_travail", "gmail:hellowork", "gmail:hellowork", "gmail:hellowork"}));
  EXPECT_EQ(offer(good).text("description"), "• Saisie\n• Clôture");
  for (long long id : broken) {
    EXPECT_FALSE(offer(id).text("enriched_at").has_value()) << id;
    EXPECT_THAT(log_, ::testing::Contains(HasSubstr(fmt::format("WARNING veltora.enrich: Offre {} : ", id))));
  }
  EXPECT_EQ(stub_->count("GET", "/page/loop"), 6u);  // the first request and five redirects

  // A page that does not answer in time is one more failure, tried again later.
  stub_->on("GET", "/page/slow", StubResponse::text(ld_page(POSTING), 200, "text/html").after(std::chrono::seconds(5)));
  const long long slow = add(stub_->url("/page/slow"));
  // The stub waits 5 seconds and this client gives up after 0.3, so the timeout is certain and the
  // test stays short. The 5 checked are the four broken offers and the slow one; the good offer
  // already has its text.
  const EnrichSummary again = run(config::load_config(), http::Client(page_client_options(0.3)));
  EXPECT_EQ(again.checked, 5);
  EXPECT_EQ(again.enriched, 0);
  EXPECT_FALSE(offer(slow).text("enriched_at").has_value());

  // A new connection shows what was really stored: 4 broken + 1 slow = 5 offers still pending.
  db::Db db = db::connect(home_ / "data" / "veltora.db");
  EXPECT_EQ(pending(db).size(), broken.size() + 1);
}

// Without the test setting: the rule of every real run.
class EnrichLocalTest : public EnrichTest {
 protected:
  // The base SetUp sets the variable, so it has to be removed after that call; in the other order
  // the local pages would be allowed again.
  void SetUp() override {
    EnrichTest::SetUp();
    veltora::testing::unset_env("VELTORA_ALLOW_LOCAL_FETCH");
  }
};

TEST_F(EnrichLocalTest, PagesOnLocalAddressesAreRefusedAndTheServiceStillAnswers) {
  stub_->on("GET", "/internal-admin", StubResponse::text(ld_page(POSTING), 200, "text/html"));
  stub_->on("GET", "/ft/api-descriptifoffre/offre/123ABC", StubResponse::json({{"descriptif", "Tenue des comptes"}}));
  const std::string port = std::to_string(stub_->port());
  // A mail's link to this machine, to the local network, by name, and hidden in a click link.
  const std::vector<std::string> urls = {
      stub_->url("/internal-admin?action=reboot"), "http://10.0.0.1/internal-admin",
      "http://localhost:" + port + "/internal-admin", "http://[::1]:" + port + "/internal-admin",
      click(stub_->url("/internal-admin") + " suite")};
  std::vector<long long> refused;
  for (const auto& url : urls) refused.push_back(add(url));
  const long long ft = add("https://candidat.francetravail.fr/offres/recherche/detail/123ABC", nullopt, "france_travail");

  const EnrichSummary s = run(config::load_config());
  EXPECT_EQ(s.checked, 6);
  EXPECT_EQ(s.enriched, 1);
  EXPECT_EQ(s.failed.size(), urls.size());
  // The page would have answered with a valid posting, so a count of 0 shows that the refusal
  // comes before any request, also for the address decoded from the click link.
  EXPECT_EQ(stub_->count("GET", "/internal-admin"), 0u);
  EXPECT_EQ(offer(ft).text("description"), "Tenue des comptes");
  for (long long id : refused) {
    // Refused offers stay unmarked like other failures, and each leaves a warning with its id and
    // the reason.
    EXPECT_FALSE(offer(id).text("enriched_at").has_value()) << id;
    EXPECT_THAT(log_, ::testing::Contains(::testing::AllOf(HasSubstr(fmt::format("WARNING veltora.enrich: Offre {} : GET ", id)),
                                                           HasSubstr(" : adresse locale refusée"))));
  }
  // The first address carries "?action=reboot"; its warning may name the page but must leave the
  // query out.
  for (const auto& line : log_) EXPECT_EQ(line.find("reboot"), std::string::npos) << "the query is never shown";
}

}  // namespace
}  // namespace veltora::enrich

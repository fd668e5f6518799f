/*
 * Checks how job-alert mails become offers, from a single link up to a whole mailbox. The lower
 * tests call match_board, the line reader and the tracked-link readers directly; extract_offers
 * then combines them on whole HTML mails, and fetch adds the mail stream, the filter on HelloWork
 * selections and the log. Mail bodies are built by small helpers, and page() puts a hidden
 * preheader before them and an unsubscribe link after them. Mailbox counts the mails taken from
 * it, which is how the tests prove that reading is lazy. The last tests cover the sample files
 * that dump writes and the bounds on very large or deep markup.
 */
#include "veltora/sources/gmail_alerts.hpp"

#include "support/capture.hpp"
#include "support/fixtures.hpp"
#include "veltora/codec.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltora::sources::alerts {
namespace {

using mailbox::MailMessage;
using mailbox::MailStream;
using models::Offer;
using ::testing::ElementsAre;

// Tables write nullptr for "no value". The test must come first, because building a std::string
// from a null pointer is undefined behaviour.
std::optional<std::string> opt(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }

// --- link recognition ----------------------------------------------------------------------

TEST(AlertMatchBoard, LinkShapesOfTheNineBoards) {
  struct Case {
    const char* url;
    const char* board;  // nullptr: no board
    // This is a list because one board, Welcome to the Jungle, names an offer by two slugs: the
    // company and the job.
    std::vector<std::string> ids;
  };
  // Accepted and refused shapes stand side by side so that each rule shows its limit. In
  // "dev-2024-senior-at-acme-4012345678" the 2024 is passed over and the digits after the last "-"
  // are the id. In "jk=abc&jk=0123456789&jk=fedcba9876" the first value is too short, so the
  // second wins and the third is not looked at. "xjk=" shows that the parameter name must match
  // whole, and JobLeads accepts 16 hex digits but not 15.
  const Case cases[] = {
      // LinkedIn: plain, "/comm/", with a slug up to the last "-" before a valid id
      {"https://www.linkedin.com/jobs/view/4012345678/", "linkedin", {"4012345678"}},
      {"https://www.linkedin.com/comm/jobs/view/4012345678/?trackingId=abc%3D%3D&refId=x", "linkedin", {"4012345678"}},
      {"https://fr.linkedin.com/jobs/view/dev-2024-senior-at-acme-4012345678?trk=eml", "linkedin", {"4012345678"}},
      {"https://www.linkedin.com/jobs/view/data-12345-4012345678", "linkedin", {"4012345678"}},
      {"https://www.linkedin.com/jobs/view/12345/", nullptr, {}},  // id too short
      {"https://www.linkedin.com/comm/jobs/search?keywords=dev", nullptr, {}},
      // Indeed: any country domain, jk after "?" or "&", lowercase hex of 10 or more
      {"https://fr.indeed.com/rc/clk/dl?jk=a1b2c3d4e5f60718&from=ja", "indeed", {"a1b2c3d4e5f60718"}},
      {"https://www.indeed.fr/pagead/clk?mo=r&ad=-6NYlbfkN0&jk=0f9e8d7c6b&p=2", "indeed", {"0f9e8d7c6b"}},
      {"https://uk.indeed.co.uk/viewjob?jk=0123456789abc", "indeed", {"0123456789abc"}},
      {"https://fr.indeed.com/rc/clk?jk=abc&jk=0123456789&jk=fedcba9876", "indeed", {"0123456789"}},  // first valid
      {"https://fr.indeed.com/viewjob?jk=ABCDEF0123", nullptr, {}},  // uppercase
      {"https://fr.indeed.com/viewjob?jk=abc123", nullptr, {}},      // too short
      {"https://fr.indeed.com/viewjob?xjk=abcdef0123", nullptr, {}},
      // Welcome to the Jungle: two slugs, any language
      {"https://www.welcometothejungle.com/en/companies/octo-technology/jobs/data-engineer_paris?utm_source=x",
       "wttj",
       {"octo-technology", "data-engineer_paris"}},
      {"https://www.welcometothejungle.com/companies/octo/jobs/dev", nullptr, {}},  // no language
      // APEC, also behind a redirect path
      {"https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/176552437W?xtor=EPR-14", "apec",
       {"176552437W"}},
      {"https://www.apec.fr/detail-offre/-/emploi/detail-offre/A1?x=detail-offre/B2", "apec", {"A1"}},
      // HelloWork, Cadremploi, Meteojob
      {"https://www.hellowork.com/fr-fr/emplois/51234567.html?utm_source=alerte", "hellowork", {"51234567"}},
      {"https://www.hellowork.com/fr-fr/emplois/abc.html", nullptr, {}},
      {"https://www.cadremploi.fr/emploi/detail_offre?offreId=157834221&utm=x", "cadremploi", {"157834221"}},
      {"https://www.meteojob.com/jobs/23456789?utm_campaign=alert", "meteojob", {"23456789"}},
      // JobLeads: optional language, optional slug ending with "--"
      {"https://www.jobleads.com/fr/job/directeur-commercial-h-f--lyon--e1f2a3b4c5d6e7f8a9b0c1d2?x=1", "jobleads",
       {"e1f2a3b4c5d6e7f8a9b0c1d2"}},
      {"https://www.jobleads.com/job/0123456789abcdef", "jobleads", {"0123456789abcdef"}},
      {"https://www.jobleads.com/job/0123456789abcde", nullptr, {}},  // 15 hex digits
      // France Travail, current and former domains
      {"https://candidat.francetravail.fr/offres/recherche/detail/186XKWN?at_medium=email", "france_travail",
       {"186XKWN"}},
      {"https://candidat.pole-emploi.fr/offres/recherche/detail/4567891", "france_travail", {"4567891"}},
      {"https://candidat.francetravail.fr/offres/recherche/detail/186xk", nullptr, {}},
      // nothing at all
      {"mailto:contact@example.com", nullptr, {}},
      {"https://www.example.com/jobs/view/", nullptr, {}},
  };
  for (const auto& c : cases) {
    auto m = match_board(c.url);
    if (!c.board) {
      // The streamed text is evaluated only when the expectation fails, that is when m holds a
      // match, so m is not read while it is empty.
      EXPECT_FALSE(m) << c.url << " -> " << m->board->name;
      continue;
    }
    // ASSERT rather than EXPECT, since the next two lines read through m.
    ASSERT_TRUE(m) << c.url;
    EXPECT_EQ(m->board->name, c.board) << c.url;
    EXPECT_EQ(m->ids, c.ids) << c.url;
  }
}

TEST(AlertMatchBoard, EncodedTargetsAndPriority) {
  // Found percent-encoded once or twice in a redirect's parameter, never three times.
  EXPECT_EQ(match_board("https://click.example.net/r?u=https%3A%2F%2Fwww.hellowork.com%2Ffr-fr%2Femplois%2F42.html")
                ->ids,
            std::vector<std::string>{"42"});
  // Here "%253A" becomes "%3A" after one decoding and ":" after the second, so the LinkedIn
  // address appears only on the last permitted round.
  auto twice = match_board("https://t.example.net/c?u=https%253A%252F%252Fwww.linkedin.com%252Fjobs%252Fview%252F4012345678");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->board->name, "linkedin");
  // One level more: "%25253A" is still "%3A" after two decodings, so no board address is ever
  // visible. The bound keeps the work per link fixed.
  EXPECT_FALSE(match_board("https://t.example.net/c?u=https%25253A%25252F%25252Fwww.linkedin.com%25252Fjobs%25252Fview%25252F4012345678"));
  // An APEC redirect whose target sits encoded in its query.
  auto apec = match_board(
      "https://t.apec.fr/r/?id=h1a2&url=https%3A%2F%2Fwww.apec.fr%2Fcandidat%2Frecherche-emploi.html%2Femploi%2F"
      "detail-offre%2F176600001W%3Fxtor%3DEPR");
  ASSERT_TRUE(apec);
  // The tracking host is itself under apec.fr, yet the id must come from the decoded "url"
  // parameter; the query after it, "?xtor=EPR", is not part of the id.
  EXPECT_EQ(apec->ids, std::vector<std::string>{"176600001W"});
  // The earlier board wins, even when it is only found after decoding.
  auto both = match_board(
      "https://fr.indeed.com/rc/clk?jk=abcdef0123&dest=https%3A%2F%2Fwww.linkedin.com%2Fjobs%2Fview%2F4012345678");
  ASSERT_TRUE(both);
  // The link already matches Indeed as written, through "jk=abcdef0123". Stopping at the first
  // hit, before decoding, would therefore answer "indeed" instead.
  EXPECT_EQ(both->board->name, "linkedin");
  // Invalid UTF-8 after decoding does not break the search.
  EXPECT_EQ(match_board("https://www.meteojob.com/jobs/77?x=%C3%28%FF")->ids, std::vector<std::string>{"77"});
}

// --- lines of an element ----------------------------------------------------------------------

std::vector<std::string> body_lines(const std::string& html) {
  // The wrapper has no head of its own, but an HTML parser adds one, and that is what makes the
  // div element number 4. Markup placed before the div would shift this number and break the tests
  // that use this helper.
  ParsedMail mail = ParsedMail::parse("<html><body><div id=x>" + html + "</div></body></html>");
  // The div is the first element under body: html, head, body, div.
  return mail.lines(4);
}

// Each text node makes a line of its own, so a bold word in a sentence splits it in three. A "•",
// a line break in the source and U+2028 split as well, while runs of ordinary or no-break spaces
// shrink to one. Comments, scripts and styles give no text, and a line made only of zero-width or
// no-break spaces disappears. Later rules on company and place work on these lines, so a change
// here moves fields between offers.
TEST(AlertLines, TextNodesBreaksBulletsAndBlanks) {
  EXPECT_THAT(body_lines("<p>Développeur <b>Java</b> senior</p>"), ElementsAre("Développeur", "Java", "senior"));
  EXPECT_THAT(body_lines("Acme<br>Lyon • Hybride&nbsp;&nbsp; (2j/sem)"), ElementsAre("Acme", "Lyon", "Hybride (2j/sem)"));
  EXPECT_THAT(body_lines("  Chef\r\n de   projet\u2028Nantes  "), ElementsAre("Chef", "de projet", "Nantes"));
  EXPECT_THAT(body_lines("<!-- Acme --><script>var a = 'Acme';</script><style>p{}</style>Beta"), ElementsAre("Beta"));
  EXPECT_THAT(body_lines("<p>&zwnj;&nbsp;&#8203;</p><p>\u00a0</p>"), ElementsAre());
}

TEST(AlertLines, NoiseLinesAreDropped) {
  // The list mixes upper and lower case, straight and curly apostrophes, and accented and plain
  // spellings, because mails use them interchangeably. Dropping these lines matters beyond
  // tidiness: a line left in would be taken for a title, a company or a place by the rules tested
  // further down.
  const char* noise[] = {"Voir l'offre", "VOIR L’OFFRE", "Afficher plus", "Postuler", "Candidature simplifiée",
                         "Candidater", "Easy Apply", "Apply now", "View job", "See more jobs", "Nouveau", "Nouvelle offre",
                         "Il y a 2 jours", "il y a 3 heures", "2 jours", "3 min", "5 days ago", "1 week",
                         "12 semaines", "Publié", "Publiée le 12/03", "publiés", "Publiees", "Sponsorisé",
                         "Répond généralement en 2 jours", "Repondez vite", "Correspondance : 80 %",
                         "Actively recruiting", "Recrutement actif", "Super recruteur", "Promu", "Promoted",
                         "Plus d'offres", "Enregistrer", "Save", "Ce poste vous intéresse ?", "Cette offre expire",
                         "2 jours/semaine", "—", "•••", "| |"};
  for (const char* line : noise) EXPECT_THAT(body_lines(std::string("<p>") + line + "</p>"), ElementsAre()) << line;
  // Only the word itself at the start of the line: a longer word is text.
  const char* kept[] = {"Voirie", "Plusieurs postes", "Publicis Sapient", "Seeker", "Viewpoint", "Savencia",
                        "12 mois", "24h/24", "Minimum 3 ans", "Sponsor", "Le poste", "Interim", "42"};
  // The near misses stay: "Voirie" begins like "Voir", "Savencia" like "Save" and "Publicis" like
  // "Publié". A number is not noise by itself either, so "42" and "12 mois" pass although "12
  // semaines" is dropped above.
  for (const char* line : kept) EXPECT_THAT(body_lines(std::string("<p>") + line + "</p>"), ElementsAre(line)) << line;
}

// --- offers of one mail --------------------------------------------------------------------

struct Expected {
  // The first four fields must be set, since they are compared directly with strings; the last
  // four may be nullptr, which expect_offers turns into an empty optional through opt. These are
  // bare pointers: a test that passes c_str() has to keep the string alive until expect_offers
  // returns. A temporary written inside that same call expression lives long enough.
  const char* source;
  const char* source_id;
  const char* url;
  const char* title;
  const char* company;
  const char* location;
  const char* contract;
  const char* salary;
};

void expect_offers(const std::vector<Offer>& got, const std::vector<Expected>& want, const std::string& label) {
  // The sizes must agree before the loop, which indexes got by the positions of want. ASSERT
  // leaves only this helper, so the calling test goes on with its next check.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Offer& o = got[i];
    const Expected& e = want[i];
    // The trace adds the mail's label and the offer's position to a failure below, which would
    // otherwise name only the field.
    SCOPED_TRACE(label + " #" + std::to_string(i));
    EXPECT_EQ(o.source, e.source);
    EXPECT_EQ(o.source_id, e.source_id);
    EXPECT_EQ(o.url, e.url);
    EXPECT_EQ(o.title, e.title);
    EXPECT_EQ(o.company, opt(e.company));
    EXPECT_EQ(o.location, opt(e.location));
    EXPECT_EQ(o.contract_type, opt(e.contract));
    EXPECT_EQ(o.salary, opt(e.salary));
    // Each offer read from an alert carries "gmail:" and its board in via. hellowork_extra later
    // depends on this value to tell HelloWork offers from the rest.
    EXPECT_EQ(o.via, "gmail:" + std::string(e.source));
    // An alert mail gives only a short card, so the description stays empty rather than holding a
    // snippet such as "Vous maîtrisez SAP et Excel."
    EXPECT_EQ(o.description, std::nullopt);
  }
}

// The frame adds what surrounds offers in an alert: a style block, a hidden preheader made of text
// and invisible characters, and a closing unsubscribe link. The frame must give no offer. The
// closing link also means that the last offer link of a body is not the last link of the mail,
// which matters for tracked links, as these are judged by the link that follows them.
std::string page(const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=utf-8><title>Alerte</title>"
         "<style>td{font-family:Arial}</style></head><body>"
         "<div style=\"display:none\">Vos nouvelles offres&nbsp;&zwnj;&nbsp;&zwnj;</div>" +
         body + "<p><a href=\"https://www.example.com/unsubscribe?u=1\">Se désabonner</a></p></body></html>";
}

struct MailCase {
  const char* label;
  // The HTML is an owned string, so a case can be copied out of the list returned by board_mails()
  // while its expected offers point only at literals.
  std::string html;
  std::vector<Expected> offers;
};

// The order of this list is part of its contract. Other tests take entry 0 (LinkedIn, two offers),
// entry 1 (Indeed) and entry 6 (Meteojob, one offer) by index, so a new board belongs at the end.
std::vector<MailCase> board_mails() {
  // Across the boards the expected address is rebuilt from the id and not copied from the mail:
  // "/comm/", tracking parameters and country domains are gone, and the English page of Welcome to
  // the Jungle becomes the French one. Salary text keeps its wording, but "55&#8239;000&nbsp;€"
  // comes out with ordinary spaces. A logo link, a title link and a button that lead to the same
  // job make a single offer.
  std::vector<MailCase> m;
  // LinkedIn: logo link, title link and button to the same job; " · " line; recency and buttons are noise.
  m.push_back({"linkedin",
               page(R"(<h2>Votre alerte d'emploi pour « développeur »</h2>
<table role="presentation" width="100%"><tr><td>
 <table class="card"><tr>
  <td><a href="https://www.linkedin.com/comm/jobs/view/4012345678/?trackingId=abc%3D%3D&amp;refId=xyz"><img src="https://media.licdn.com/acme.png" alt="Acme"></a></td>
  <td><a href="https://www.linkedin.com/comm/jobs/view/4012345678/?trackingId=abc"><strong>Développeur Java Senior H/F</strong></a>
   <p>Acme · Lyon, Auvergne-Rhône-Alpes, France</p><p>CDI</p><p>Il y a 2 jours</p>
   <p><a href="https://www.linkedin.com/comm/jobs/view/4012345678/?trk=btn">Voir l'offre</a></p></td>
 </tr></table>
</td></tr><tr><td>
 <table class="card"><tr>
  <td><a href="https://www.linkedin.com/comm/jobs/view/ingenieur-devops-at-beta-4098765432/"><img src="beta.png"></a></td>
  <td><a href="https://www.linkedin.com/comm/jobs/view/ingenieur-devops-at-beta-4098765432/">Ingénieur DevOps</a>
   <p>Beta SAS · Paris (Hybride)</p><p>55&#8239;000&nbsp;€ - 65&#8239;000&nbsp;€/an</p><p>Easy Apply</p><p>Promu</p></td>
 </tr></table>
</td></tr></table>
<p><a href="https://www.linkedin.com/comm/jobs/search?keywords=dev">Voir toutes les offres</a></p>)"),
               {{"linkedin", "4012345678", "https://www.linkedin.com/jobs/view/4012345678/",
                 "Développeur Java Senior H/F", "Acme", "Lyon, Auvergne-Rhône-Alpes, France", "CDI", nullptr},
                {"linkedin", "4098765432", "https://www.linkedin.com/jobs/view/4098765432/", "Ingénieur DevOps",
                 "Beta SAS", "Paris (Hybride)", nullptr, "55 000 € - 65 000 €/an"}}});
  // Indeed: company and place on lines of their own, salary and contract lines, a snippet.
  m.push_back({"indeed",
               page(R"(<table><tr><td class="job">
 <a href="https://fr.indeed.com/rc/clk/dl?jk=a1b2c3d4e5f60718&amp;from=ja&amp;tk=1h"><h2>Comptable fournisseurs (H/F)</h2></a>
 <table><tr><td>Groupe Delta</td></tr><tr><td>69003 Lyon 3e</td></tr></table>
 <div>32 000 € - 36 000 € par an</div><div>CDI</div><div>Vous maîtrisez SAP et Excel.</div>
 <div>Répond généralement dans un délai de 1 jour</div><div>Il y a 3 jours</div>
</td></tr><tr><td class="job">
 <a href="https://www.indeed.fr/pagead/clk?mo=r&amp;ad=-6NYlbfkN0&amp;jk=0f9e8d7c6b5a4321&amp;p=2"><h2>Assistant(e) de direction</h2></a>
 <div>Epsilon</div><div>Villeurbanne (69)</div><div>Temps partiel</div><div>Publié il y a 5 jours</div>
</td></tr></table>)"),
               {{"indeed", "a1b2c3d4e5f60718", "https://fr.indeed.com/viewjob?jk=a1b2c3d4e5f60718",
                 "Comptable fournisseurs (H/F)", "Groupe Delta", "69003 Lyon 3e", "CDI", "32 000 € - 36 000 € par an"},
                {"indeed", "0f9e8d7c6b5a4321", "https://fr.indeed.com/viewjob?jk=0f9e8d7c6b5a4321",
                 "Assistant(e) de direction", "Epsilon", "Villeurbanne (69)", "Temps partiel", nullptr}}});
  // Welcome to the Jungle: English page, canonical page in French, two slugs as the id.
  m.push_back({"wttj",
               page(R"(<div class="job"><a href="https://www.welcometothejungle.com/en/companies/octo-technology/jobs/consultant-data-engineer_paris_OCTO_aBcDeF?utm_source=alert&amp;utm_medium=email">Consultant Data Engineer</a>
<p>OCTO Technology</p><p>Paris</p><p>CDI</p><p>Télétravail fréquent</p></div>
<div class="job"><a href="https://www.welcometothejungle.com/fr/companies/doctolib/jobs/product-designer_paris">Product Designer</a>
<p>Doctolib · Paris</p><p>Salaire : 50K à 60K €</p></div>)"),
               {{"wttj", "octo-technology/consultant-data-engineer_paris_OCTO_aBcDeF",
                 "https://www.welcometothejungle.com/fr/companies/octo-technology/jobs/consultant-data-engineer_paris_OCTO_aBcDeF",
                 "Consultant Data Engineer", "OCTO Technology", "Paris", "CDI", nullptr},
                {"wttj", "doctolib/product-designer_paris",
                 "https://www.welcometothejungle.com/fr/companies/doctolib/jobs/product-designer_paris",
                 "Product Designer", "Doctolib", "Paris", nullptr, "Salaire : 50K à 60K €"}}});
  // APEC: one table per offer, the second behind a tracking redirect.
  m.push_back({"apec",
               page(R"(<table><tr><td><a href="https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/176552437W?xtor=EPR-14">Responsable contrôle de gestion H/F</a></td></tr>
<tr><td>ACME INDUSTRIES</td></tr><tr><td>CDI</td></tr><tr><td>45 - 55 k€ brut annuel</td></tr><tr><td>Lyon - 69</td></tr>
<tr><td><a href="https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/176552437W?xtor=EPR-14">Voir l'offre</a></td></tr></table>
<table><tr><td><a href="https://t.apec.fr/r/?id=h1a2&amp;url=https%3A%2F%2Fwww.apec.fr%2Fcandidat%2Frecherche-emploi.html%2Femploi%2Fdetail-offre%2F176600001W%3Fxtor%3DEPR">Chef de projet SI</a></td></tr>
<tr><td>Banque Zeta · Nantes - 44</td></tr><tr><td>CDI</td></tr></table>)"),
               {{"apec", "176552437W",
                 "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/176552437W",
                 "Responsable contrôle de gestion H/F", "ACME INDUSTRIES", "Lyon - 69", "CDI", "45 - 55 k€ brut annuel"},
                {"apec", "176600001W",
                 "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/176600001W",
                 "Chef de projet SI", "Banque Zeta", "Nantes - 44", "CDI", nullptr}}});
  // HelloWork page links: lines split by <br>, a publication line as noise.
  m.push_back({"hellowork",
               page(R"(<table><tr><td><a href="https://www.hellowork.com/fr-fr/emplois/51234567.html?utm_source=alerte&amp;utm_campaign=daily">Technicien de maintenance H/F</a><br>Sodexo · Grenoble (38)<br>CDI<br>Publiée le 12/03</td></tr>
<tr><td><a href="https://www.hellowork.com/fr-fr/emplois/51234568.html">Électricien bâtiment</a><br>Eiffage · Échirolles (38)<br>Intérim<br>14 € / heure</td></tr></table>)"),
               {{"hellowork", "51234567", "https://www.hellowork.com/fr-fr/emplois/51234567.html",
                 "Technicien de maintenance H/F", "Sodexo", "Grenoble (38)", "CDI", nullptr},
                {"hellowork", "51234568", "https://www.hellowork.com/fr-fr/emplois/51234568.html",
                 "Électricien bâtiment", "Eiffage", "Échirolles (38)", "Intérim", "14 € / heure"}}});
  // Cadremploi page links.
  m.push_back({"cadremploi",
               page(R"(<div><a href="https://www.cadremploi.fr/emploi/detail_offre?offreId=157834221&amp;utm_source=alerte">Contrôleur de gestion H/F</a>
<p>Groupe Kappa</p><p>Bordeaux (33)</p><p>CDI</p><p>Voir l’offre</p></div>)"),
               {{"cadremploi", "157834221", "https://www.cadremploi.fr/emploi/detail_offre?offreId=157834221",
                 "Contrôleur de gestion H/F", "Groupe Kappa", "Bordeaux (33)", "CDI", nullptr}}});
  // Meteojob: a second contract line is dropped, never the company.
  m.push_back({"meteojob",
               page(R"(<table><tr><td><a href="https://www.meteojob.com/jobs/23456789?utm_source=alert">Commercial terrain H/F</a></td></tr>
<tr><td>Kiloutou · Marseille (13)</td></tr><tr><td>CDI</td></tr><tr><td>Temps plein</td></tr></table>)"),
               {{"meteojob", "23456789", "https://www.meteojob.com/jobs/23456789", "Commercial terrain H/F", "Kiloutou",
                 "Marseille (13)", "CDI", nullptr}}});
  // JobLeads: a slug with "--" separators before the id.
  m.push_back({"jobleads",
               page(R"(<div><a href="https://www.jobleads.com/fr/job/directeur-commercial-h-f--lyon--e1f2a3b4c5d6e7f8a9b0c1d2?utm=x">Directeur commercial H/F</a>
<p>Confidentiel · Lyon</p><p>80 000 € - 100 000 €</p></div>)"),
               {{"jobleads", "e1f2a3b4c5d6e7f8a9b0c1d2", "https://www.jobleads.com/job/e1f2a3b4c5d6e7f8a9b0c1d2",
                 "Directeur commercial H/F", "Confidentiel", "Lyon", nullptr, "80 000 € - 100 000 €"}}});
  // France Travail: both domains; the same source_id as the job-search service gives.
  m.push_back({"france_travail",
               page(R"(<div><a href="https://candidat.francetravail.fr/offres/recherche/detail/186XKWN?at_medium=email">Aide-soignant / Aide-soignante (H/F)</a>
<p>CENTRE HOSPITALIER · 69 - BRON</p><p>CDD 6 mois</p></div>
<div><a href="https://candidat.pole-emploi.fr/offres/recherche/detail/4567891">Agent d'entretien</a><p>Propreté Plus</p><p>69 - LYON 07</p></div>)"),
               {{"france_travail", "186XKWN", "https://candidat.francetravail.fr/offres/recherche/detail/186XKWN",
                 "Aide-soignant / Aide-soignante (H/F)", "CENTRE HOSPITALIER", "69 - BRON", "CDD 6 mois", nullptr},
                {"france_travail", "4567891", "https://candidat.francetravail.fr/offres/recherche/detail/4567891",
                 "Agent d'entretien", "Propreté Plus", "69 - LYON 07", nullptr, nullptr}}});
  return m;
}

TEST(AlertOffers, OneMailPerBoard) {
  // The label goes with each comparison, so a failure names the board whose layout is no longer
  // read.
  for (const auto& c : board_mails()) expect_offers(extract_offers(c.html), c.offers, c.label);
}

TEST(AlertOffers, OfferRecord) {
  auto received = models::DateTime::parse("2026-03-12T08:15:00+00:00");
  // The date and the message id are passed in by the caller, since the HTML body holds neither.
  // Both offers of the mail get the same values.
  auto offers = extract_offers(board_mails()[0].html, received, std::string("18c0a1b2c3d4e5f6"));
  ASSERT_EQ(offers.size(), 2u);
  const Offer& o = offers[0];
  EXPECT_EQ(o.published_at->isoformat(), "2026-03-12T08:15:00+00:00");
  // The context is the list of lines the fields were read from, after noise is removed: "Il y a 2
  // jours" and the button are gone, but "Acme · Lyon, …" is still one line, unsplit. Comparing the
  // dumped text also fixes the order of the keys.
  EXPECT_EQ(json::dump(o.raw),
            R"({"gmail_message_id":"18c0a1b2c3d4e5f6","context":["Développeur Java Senior H/F",)"
            R"("Acme · Lyon, Auvergne-Rhône-Alpes, France","CDI"]})");
  // Without a message id the entry reads as null, not as an empty string.
  EXPECT_EQ(extract_offers(board_mails()[0].html)[0].raw["gmail_message_id"], nullptr);
}

TEST(AlertOffers, SafeLinksAreUnwrapped) {
  // The wrapper's own query has "data" and "reserved" after "url". Only the decoded "url" value
  // may reach the board search, and its utm_source must be gone from the stored address.
  const std::string html = page(R"(<div><a href="https://eur02.safelinks.protection.outlook.com/?url=https%3A%2F%2Fwww.hellowork.com%2Ffr-fr%2Femplois%2F51234567.html%3Futm_source%3Dalerte&amp;data=05%7C01%7C&amp;reserved=0">Soudeur H/F</a><p>Atelier Nord · Lille</p></div>)");
  expect_offers(extract_offers(html),
                {{"hellowork", "51234567", "https://www.hellowork.com/fr-fr/emplois/51234567.html", "Soudeur H/F",
                  "Atelier Nord", "Lille", nullptr, nullptr}},
                "safelinks");

  struct Case {
    const char* href;
    const char* after;
  };
  // Where "after" equals "href" the link must stay untouched: no "url" parameter, an empty one, or
  // a host that only contains the protection domain without ending in it. The host is compared
  // without regard to case, the parameter may stand anywhere in the query, and a "#frag" behind it
  // is cut. In the first case "1+2" becomes "1 2", since a plus sign in a query stands for a
  // space.
  const Case cases[] = {
      {"https://eur02.safelinks.protection.outlook.com/?url=https%3A%2F%2Fa.example%2Fx%3Fy%3D1+2&data=1",
       "https://a.example/x?y=1 2"},
      {"HTTPS://NAM12.SAFELINKS.PROTECTION.OUTLOOK.COM/?url=https%3A%2F%2Fb.example%2F", "https://b.example/"},
      {"https://safelinks.protection.outlook.com/?data=1&url=https%3A%2F%2Fc.example%2F#frag", "https://c.example/"},
      {"https://eur02.safelinks.protection.outlook.com/?url=&data=1",
       "https://eur02.safelinks.protection.outlook.com/?url=&data=1"},
      {"https://eur02.safelinks.protection.outlook.com/?data=1", "https://eur02.safelinks.protection.outlook.com/?data=1"},
      {"https://safelinks.protection.outlook.com.evil.example/?url=https%3A%2F%2Fd.example%2F",
       "https://safelinks.protection.outlook.com.evil.example/?url=https%3A%2F%2Fd.example%2F"},
      {"https://www.example.com/?url=https%3A%2F%2Fe.example%2F", "https://www.example.com/?url=https%3A%2F%2Fe.example%2F"},
  };
  for (const auto& c : cases) {
    ParsedMail mail = ParsedMail::parse(std::string("<a href=\"") + c.href + "\">x</a>");
    // The links are rewritten inside the parsed mail, before anything looks for a board, so later
    // steps see only the real address.
    unwrap_safelinks(mail);
    ASSERT_EQ(mail.anchors().size(), 1u);
    EXPECT_EQ(mail.anchors()[0].href, c.after) << c.href;
  }
}

// --- grouping and blocks ---------------------------------------------------------------------

TEST(AlertOffers, BlocksStopAtOtherJobs) {
  // Two offers in one cell: each block is its link alone.
  expect_offers(extract_offers(page(R"(<table><tr><td>
<a href="https://www.meteojob.com/jobs/111111">Magasinier H/F</a><br>Acme · Lyon<br>
<a href="https://www.meteojob.com/jobs/222222">Cariste</a><br>Beta · Paris</td></tr></table>)")),
                {{"meteojob", "111111", "https://www.meteojob.com/jobs/111111", "Magasinier H/F", nullptr, nullptr,
                  nullptr, nullptr},
                 {"meteojob", "222222", "https://www.meteojob.com/jobs/222222", "Cariste", nullptr, nullptr, nullptr,
                  nullptr}},
                "same cell");

  // The same offer highlighted at the top and repeated in the list: one offer, block of the first link.
  expect_offers(extract_offers(page(R"(<div class="top"><a href="https://www.meteojob.com/jobs/333333?pos=top">Boulanger</a><p>Maison Dupain · Tours</p></div>
<div class="list"><div><a href="https://www.meteojob.com/jobs/444444">Pâtissier</a><p>Sucre · Blois</p></div>
<div><a href="https://www.meteojob.com/jobs/333333?pos=2">Boulanger (H/F)</a><p>Autre · Ailleurs</p></div></div>)")),
                {{"meteojob", "333333", "https://www.meteojob.com/jobs/333333", "Boulanger", "Maison Dupain", "Tours",
                  nullptr, nullptr},
                 {"meteojob", "444444", "https://www.meteojob.com/jobs/444444", "Pâtissier", "Sucre", "Blois", nullptr,
                  nullptr}},
                "repeated");

  // Links that lead to no offer never stop the climb.
  expect_offers(extract_offers(page(R"(<div><a href="https://www.meteojob.com/jobs/555555">Plombier</a>
<p>Eau Claire · Rennes</p><p><a href="https://www.meteojob.com/entreprise/eau-claire">Eau Claire recrute</a></p></div>)")),
                {{"meteojob", "555555", "https://www.meteojob.com/jobs/555555", "Plombier", "Eau Claire", "Rennes",
                  nullptr, nullptr}},
                "other links");
}

TEST(AlertOffers, BlockHoldsAtMostTenLines) {
  // The ten paragraphs are used twice. For the first mail the text is cut at the last "<p>", which
  // leaves nine: with the title line that makes ten, just within the bound, and the whole div is
  // the offer's block. With all ten paragraphs the div would have eleven lines, so the block stays
  // at the link's own paragraph and holds the title alone.
  std::string many;
  for (int i = 1; i <= 10; ++i) many += "<p>Ligne " + std::to_string(i) + "</p>";
  // Link + 9 lines: the div is the block; link + 10 lines: the block is the link's paragraph.
  auto nine = extract_offers(page("<div><p><a href=\"https://www.meteojob.com/jobs/666666\">Menuisier</a></p>" +
                                  many.substr(0, many.rfind("<p>")) + "</div>"));
  ASSERT_EQ(nine.size(), 1u);
  // The title counts as one of the ten lines, so the context has ten entries for nine paragraphs.
  EXPECT_EQ(nine[0].raw["context"].size(), 10u);
  EXPECT_EQ(nine[0].company, "Ligne 1");
  auto eleven = extract_offers(page("<div><p><a href=\"https://www.meteojob.com/jobs/666666\">Menuisier</a></p>" + many + "</div>"));
  ASSERT_EQ(eleven.size(), 1u);
  EXPECT_THAT(eleven[0].raw["context"].get<std::vector<std::string>>(), ElementsAre("Menuisier"));
  // The price of a block that is too large is an offer without company or place, which is
  // preferred to one filled from a neighbour's lines.
  EXPECT_EQ(eleven[0].company, std::nullopt);
}

TEST(AlertOffers, TitleRules) {
  const std::string url = "https://www.meteojob.com/jobs/777777";
  struct Case {
    const char* label;
    std::string body;
    const char* title;  // nullptr: no offer
  };
  // One character over the limit of 150, to be refused as a title.
  const std::string long_line(151, 'x');
  const std::string max_line = "É" + std::string(149, 'x');  // 150 characters, more bytes
  // The title comes from the offer's links in order, each judged by its first line alone; if none
  // fits, the first line of the block is tried. A fitting title has 3 to 150 characters: "Go" and
  // "AB" are too short, "DBA" passes. Characters are counted, not bytes, because max_line takes
  // 151 bytes in UTF-8. When the block's first line fails, the next one is not tried: "AB"
  // followed by "Acme" gives no offer at all.
  const Case cases[] = {
      {"image link, title from the block", "<div><a href=\"" + url + "\"><img src=l.png></a><p>Chef de projet</p><p>Acme · Nantes</p></div>",
       "Chef de projet"},
      {"first link too short, second gives it",
       "<div><a href=\"" + url + "\">Go</a><p>Acme</p><a href=\"" + url + "?b\">Chef de rayon</a></div>", "Chef de rayon"},
      {"only the first line of a link counts",
       "<div><a href=\"" + url + "\">AB<br>Développeur Java</a><a href=\"" + url + "?b\">Ingénieur data</a></div>",
       "Ingénieur data"},
      {"150 characters", "<div><a href=\"" + url + "\">" + max_line + "</a></div>", max_line.c_str()},
      {"three characters", "<div><a href=\"" + url + "\">DBA</a></div>", "DBA"},
      {"block line too short", "<div><a href=\"" + url + "\"><img></a><p>AB</p><p>Acme</p></div>", nullptr},
      {"block line too long", "<div><a href=\"" + url + "\"><img></a><p>" + long_line + "</p></div>", nullptr},
      {"button only", "<div><a href=\"" + url + "\">Voir l'offre</a></div>", nullptr},
  };
  for (const auto& c : cases) {
    auto offers = extract_offers(page(c.body));
    // No title means no offer. The link is dropped instead of being stored with an empty title.
    if (!c.title) {
      EXPECT_TRUE(offers.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(offers.size(), 1u) << c.label;
    EXPECT_EQ(offers[0].title, c.title) << c.label;
  }
  // The line that repeats the title is never the company.
  auto image = extract_offers(page(std::string(cases[0].body)));
  // With an image link the title is itself a line of the block, so it has to be skipped before the
  // company is looked for; otherwise "Chef de projet" would be the company and "Acme" would be
  // lost.
  EXPECT_EQ(image[0].company, "Acme");
  EXPECT_EQ(image[0].location, "Nantes");
}

TEST(AlertOffers, FieldRules) {
  struct Case {
    // Each entry becomes one paragraph and is inserted as HTML, which is why some rows hold "<b>"
    // or "&amp;".
    std::vector<std::string> lines;  // after the title
    const char* company;
    const char* location;
    const char* contract;
    const char* salary;
  };
  // Contract and salary lines are taken out first, and company and place are read from what is
  // left. Extra contract or salary lines are discarded, so "CDD 6 mois" after "CDI" is not taken
  // for a company. A split line beats a plain one before it: "Acme", "Lyon · Hybride" gives Lyon
  // and Hybride; but in "Acme", "Lyon", "Beta · Paris" the split line comes third and is too late.
  // Keywords must be whole words, so "CDIscount" and "Eurofins" are companies.
  const Case cases[] = {
      {{"CDI", "CDD 6 mois", "45 k€ par an"}, nullptr, nullptr, "CDI", "45 k€ par an"},
      {{"DÉVELOPPEUR JAVA (H/F)", "Acme", "Lyon"}, "Acme", "Lyon", nullptr, nullptr},  // the title again
      {{"Acme", "Lyon", "Beta · Paris"}, "Acme", "Lyon", nullptr, nullptr},
      {{"Acme", "Lyon · Hybride", "Beta"}, "Lyon", "Hybride", nullptr, nullptr},
      {{"Acme · Lyon · Hybride"}, "Acme", "Lyon · Hybride", nullptr, nullptr},
      // No field begins or ends with a separator: a bold word and the text after it make two lines.
      {{"· Paris"}, "Paris", nullptr, nullptr, nullptr},
      {{"<b>Omicron</b> · Rouen"}, "Omicron", "Rouen", nullptr, nullptr},
      {{"<b>Omicron</b> - Rouen"}, "Omicron", "Rouen", nullptr, nullptr},
      {{"<b>Omicron</b> | Rouen (76)"}, "Omicron", "Rouen (76)", nullptr, nullptr},
      {{"<b>Omicron ·</b> Rouen"}, "Omicron", "Rouen", nullptr, nullptr},
      {{"Omicron -", "| Rouen |"}, "Omicron", "Rouen", nullptr, nullptr},
      {{"Omicron · · Rouen ·"}, "Omicron", "Rouen", nullptr, nullptr},
      {{"Omicron · - Rouen"}, "Omicron", "Rouen", nullptr, nullptr},
      {{"Saint-Gobain -", "Aix-en-Provence - 13"}, "Saint-Gobain", "Aix-en-Provence - 13", nullptr, nullptr},
      {{"-Omicron", "Rouen-"}, "-Omicron", "Rouen-", nullptr, nullptr},  // not lone: part of the word
      {{"<b>Omicron</b> · CDI", "<b>Rouen</b> · 45 000 €"}, "Omicron", "Rouen", "CDI", "45 000 €"},
      // Contract words in either order, and the salary that follows a contract on its line.
      {{"Plein temps", "Acme"}, "Acme", nullptr, "Plein temps", nullptr},
      {{"Partiel", "Acme"}, "Acme", nullptr, "Partiel", nullptr},
      {{"plein temps 35 h", "temps partiel"}, nullptr, nullptr, "plein temps 35 h", nullptr},
      {{"Partielle", "Pleintemps"}, "Partielle", "Pleintemps", nullptr, nullptr},
      {{"Plein temps | EUR 65 000 - 90 000"}, nullptr, nullptr, "Plein temps", "EUR 65 000 - 90 000"},
      {{"CDI · Temps plein · 45 k€ par an", "Acme"}, "Acme", nullptr, "CDI · Temps plein", "45 k€ par an"},
      {{"CDI | Lyon"}, nullptr, nullptr, "CDI | Lyon", nullptr},
      {{"CDD", "Plein temps | 40 000 €", "32 000 €"}, nullptr, nullptr, "CDD", "40 000 €"},
      {{"Acme"}, "Acme", nullptr, nullptr, nullptr},
      {{"45k/an", "EUR 40 000", "Eurofins"}, "Eurofins", nullptr, nullptr, "45k/an"},
      {{"40 000 EUR", "Acme"}, "Acme", nullptr, nullptr, "40 000 EUR"},
      {{"3 k par an", "Acme"}, "Acme", nullptr, nullptr, "3 k par an"},
      {{"Full-time", "Acme"}, "Acme", nullptr, "Full-time", nullptr},
      {{"Temps plein", "Part time"}, nullptr, nullptr, "Temps plein", nullptr},
      {{"Indépendant", "Acme"}, "Acme", nullptr, "Indépendant", nullptr},
      {{"Interim 3 mois", "Alternance"}, nullptr, nullptr, "Interim 3 mois", nullptr},
      {{"CDIscount", "Stagiaire"}, "CDIscount", "Stagiaire", nullptr, nullptr},
      // A company line that ends with its place after a last " - " is cut there; a hyphenated
      // name whose tail is no place stays whole.
      {{"Visa - Paris, Île-de-France, France", "1 relation travaille ici"}, "Visa",
       "Paris, Île-de-France, France", nullptr, nullptr},
      {{"Jean - Marc Conseil - Montbéliard, Bourgogne-Franche-Comté, France"}, "Jean - Marc Conseil",
       "Montbéliard, Bourgogne-Franche-Comté, France", nullptr, nullptr},
      {{"Kiloutou - Le Havre (76)"}, "Kiloutou", "Le Havre (76)", nullptr, nullptr},
      {{"Crédit Agricole - Normandie"}, "Crédit Agricole", "Normandie", nullptr, nullptr},
      {{"Dupont - Fils", "Lyon"}, "Dupont - Fils", "Lyon", nullptr, nullptr},
      {{"Hewlett - Packard Enterprise", "Grenoble"}, "Hewlett - Packard Enterprise", "Grenoble", nullptr, nullptr},
      {{"Groupe Sigma - Normandie Logistique"}, "Groupe Sigma - Normandie Logistique", nullptr, nullptr, nullptr},
      // Character references are text: decoded once, as the parser reads them.
      {{"Temporis Experts &amp; Cadres · Saint-Pierre-d&#039;Oléron"}, "Temporis Experts & Cadres",
       "Saint-Pierre-d'Oléron", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::string body = "<div><a href=\"https://www.meteojob.com/jobs/888888\">Développeur Java</a>";
    std::string label;
    // The comma operator keeps both appends inside the loop, which has no braces. The label lists
    // the raw lines, as the rows have no names of their own.
    for (const auto& l : c.lines) body += "<p>" + l + "</p>", label += l + " | ";
    auto offers = extract_offers(page(body + "</div>"));
    // Each row must still give its one offer: lines that cannot be read cost a field, not the
    // offer.
    ASSERT_EQ(offers.size(), 1u) << label;
    EXPECT_EQ(offers[0].company, opt(c.company)) << label;
    EXPECT_EQ(offers[0].location, opt(c.location)) << label;
    EXPECT_EQ(offers[0].contract_type, opt(c.contract)) << label;
    EXPECT_EQ(offers[0].salary, opt(c.salary)) << label;
  }
}

TEST(AlertOffers, BrokenOrPlainBodiesNeverFail) {
  // An empty body is a normal input with no offers, not an error.
  EXPECT_TRUE(extract_offers("").empty());
  // An address in running text is not a link element, so plain text gives no offer even when it
  // names an offer page. The fetch tests below show how such a mail is reported.
  EXPECT_TRUE(extract_offers("Bonjour,\nvoici https://www.meteojob.com/jobs/123456 en texte brut.").empty());
  // The markup has a stray cell inside the link, elements left open and a tag cut off at the very
  // end. The parser has to repair it, and title and company must still be found.
  auto broken = extract_offers("<div><a href=\"https://www.meteojob.com/jobs/123456\">Soudeur<td></a><p>Acme · Lyon<table");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].title, "Soudeur");
  // Invalid UTF-8, also cut in the middle of a sequence, comes out replaced.
  auto invalid = extract_offers("<div><a href=\"https://www.meteojob.com/jobs/1234?\xE9\">Caf\xC3\x28 \xFF\xFE</a><p>Acme \xE2\x82");
  ASSERT_EQ(invalid.size(), 1u);
  // The byte C3 announces a two-byte character, but "(" cannot continue it, so C3 alone is
  // replaced and "(" is kept. FF and FE are never valid in UTF-8 and give one U+FFFD each.
  EXPECT_EQ(invalid[0].title, "Caf\uFFFD( \uFFFD\uFFFD");
  // The mail ends inside a three-byte character: the two bytes E2 82 give one replacement
  // character, not two.
  EXPECT_EQ(invalid[0].company, "Acme \uFFFD");
}

// --- tracking links ----------------------------------------------------------------------------

std::string hellowork_card(const std::string& click, const char* title, const char* company, const char* extra) {
  // The second link, to "#", is not decoration. A HelloWork click link is accepted as a job only
  // when such a link comes next, so a card without it would give no offer.
  return "<table class=\"offer\"><tr><td><a href=\"" + click + "\">" + title + "</a><p>" + company + "</p><p>" + extra +
         "</p><a href=\"#\" style=\"color:#fff\">Voir l'offre</a></td></tr></table>";
}

// The common start of the click links below. What follows the last "/" is the encoded page
// address, so a test builds a link by appending one of the constants to this prefix.
constexpr const char* kClick = "https://emails.hellowork.com/clic/10293/8475/";
// Base64 (URL-safe, unpadded) of HelloWork pages carrying these campaigns.
constexpr const char* kInterim =
    "aHR0cHM6Ly93d3cuaGVsbG93b3JrLmNvbS9mci1mci9lbXBsb2lzLzU1NTAxMjM0Lmh0bWw_dXRtX3NvdXJjZT1hbGVydGUmdXRtX2NhbXBhaWduPUludGVyaW1fU2VsZWN0aW9uJnV0bV9tZWRpdW09ZW1haWw";  // Interim_Selection
constexpr const char* kWeekly =
    "aHR0cHM6Ly93d3cuaGVsbG93b3JrLmNvbS9mci1mci9lbXBsb2lzLzU1NTAxMjM1Lmh0bWw_dXRtX3NvdXJjZT1hbGVydGUmdXRtX2NhbXBhaWduPXdlZWtseV9hbGVydA";  // weekly_alert
constexpr const char* kBroader =
    "aHR0cHM6Ly93d3cuaGVsbG93b3JrLmNvbS9mci1mci9lbXBsb2lzLzU1NTAxMjM2Lmh0bWw_dXRtX3NvdXJjZT1hbGVydGUmdXRtX2NhbXBhaWduPWJyb2FkZXJfam9icyN0b3A";  // broader_jobs#top
// This link decodes like the others but has no campaign, so hellowork_campaign must return nothing
// for it.
constexpr const char* kNoCampaign =
    "aHR0cHM6Ly93d3cuaGVsbG93b3JrLmNvbS9mci1mci9lbXBsb2lzLzU1NTAxMjM3Lmh0bWw_dXRtX3NvdXJjZT1hbGVydGU";
constexpr const char* kSecondParam = "aHR0cHM6Ly93d3cuaGVsbG93b3JrLmNvbS94P3h1dG1fY2FtcGFpZ249bm8mdXRtX2NhbXBhaWduPXllcw";
constexpr const char* kAccented = "aHR0cHM6Ly93d3cuaGVsbG93b3JrLmNvbS_DqT91dG1fY2FtcGFpZ249w6l0w6kgMjAyNQ";

TEST(AlertTrackedLinks, HelloWorkClickLinks) {
  // Link b appears on two cards that differ in the address, in "H/F", in letter case and in
  // accents. Both get the id "alert-59f2e4bf52ae5dc3", so none of these differences may enter the
  // digest. They remain two offers within the mail, because links are grouped by address there.
  // With "?again" appended the click link no longer opens to a page, so that offer keeps the click
  // address.
  const std::string a = std::string(kClick) + kInterim, b = std::string(kClick) + kWeekly;
  const std::string html = page(hellowork_card(a, "Préparateur de commandes H/F", "Adecco · Saint-Priest (69)", "Intérim") +
                                hellowork_card(b, "Cariste", "Manpower · Vénissieux (69)", "11,80 € / heure") +
                                // the same offer through a second click link
                                hellowork_card(b + "?again", "Cariste H/F", "MANPOWER · Venissieux (69)", "CDD"));
  // A click link that opens an offer page is stored as that page; one that cannot be read stays.
  expect_offers(extract_offers(html),
                {{"hellowork", "alert-93aa8caa16cbb1c3", "https://www.hellowork.com/fr-fr/emplois/55501234.html",
                  "Préparateur de commandes H/F", "Adecco", "Saint-Priest (69)", "Intérim", nullptr},
                 {"hellowork", "alert-59f2e4bf52ae5dc3", "https://www.hellowork.com/fr-fr/emplois/55501235.html",
                  "Cariste", "Manpower", "Vénissieux (69)", nullptr, "11,80 € / heure"},
                 {"hellowork", "alert-59f2e4bf52ae5dc3", (b + "?again").c_str(), "Cariste H/F", "MANPOWER",
                  "Venissieux (69)", "CDD", nullptr}},
                "click links");
}

TEST(AlertTrackedLinks, AcceptedOnlyWithTheirFollower) {
  const std::string click = std::string(kClick) + kWeekly;
  // The body goes through page(), so an unsubscribe link with a real address always follows it.
  // The check on the mail's last link has to skip this helper for that reason.
  auto count = [](const std::string& body) { return extract_offers(page(body)).size(); };
  // Not followed by "#": no job.
  EXPECT_EQ(count("<div><a href=\"" + click + "\">Cariste</a><p>Acme</p><a href=\"#top\">Voir</a></div>"), 0u);
  // The mail's last link is never a job.
  EXPECT_TRUE(extract_offers("<div><a href=\"" + click + "\">Cariste</a></div>").empty());
  // The click host must be the link's own host, over http or https.
  const char* lookalikes[] = {
      "http://127.0.0.1:8080/?x=emails.hellowork.com/clic/abc",
      "https://emails.hellowork.com.evil.example/clic/abc",
      "https://evil.example/emails.hellowork.com/clic/abc",
      "https://emails.hellowork.com@evil.example/clic/abc",
      "ftp://emails.hellowork.com/clic/abc",
  };
  // Each of these addresses is followed by a link to "#", the right follower for HelloWork, so
  // only the check on the address can refuse them. The fourth has the click host in front of "@",
  // where it is a user name; the real host comes after it.
  for (const char* href : lookalikes)
    EXPECT_EQ(count(std::string("<div><a href=\"") + href + "\">Cariste</a><a href=\"#\">Voir</a></div>"), 0u) << href;

  // Cadremploi: the next link must read "voir l'offre" and nothing more.
  const std::string cadre = "https://r.emails4.alertes.cadremploi.fr/tr/cl/AbCdEf123";
  // Title link and follower differ only in their last digit, as both are tracking addresses. The
  // text of the follower is then the only sign that the first one is a job.
  auto card = [&](const std::string& follower) {
    return "<div><a href=\"" + cadre + "\">Directeur financier H/F</a><p>Groupe Omega</p><p>Paris 8e</p>"
           "<a href=\"https://r.emails4.alertes.cadremploi.fr/tr/cl/AbCdEf124\">" + follower + "</a></div>";
  };
  // Capitals and the curly apostrophe must be read like "voir l'offre".
  auto offers = extract_offers(page(card("VOIR L’OFFRE")));
  expect_offers(offers,
                {{"cadremploi", "alert-a90badcad51cd294", cadre.c_str(), "Directeur financier H/F", "Groupe Omega",
                  "Paris 8e", nullptr, nullptr}},
                "cadremploi");
  // Blanks and line breaks around and between the words do not count, and the next case spreads
  // the words over two elements. The text is thus compared as a whole, after its parts are joined,
  // unlike the separate lines used for titles.
  EXPECT_EQ(count(card("  voir\n l'offre ")), 1u);
  EXPECT_EQ(count(card("<span>Voir</span> <b>l'offre</b>")), 1u);
  // More words after the phrase make another button. Accepting a mere beginning would turn other
  // links of the mail into offers.
  EXPECT_EQ(count(card("Voir l'offre et postuler")), 0u);
  EXPECT_EQ(count(card("Voir les offres")), 0u);
}

TEST(AlertTrackedLinks, BoardHostOrItsMailSubdomains) {
  struct Case {
    const char* href;
    const char* follower;  // the next link's address and text
    const char* follower_text;
    bool job;
  };
  // Rows marked false still have a follower that would satisfy one of the two boards, so the
  // address alone decides. A subdomain is accepted only at a dot:
  // "r.emails4.alertes.cadremploi.fr" ends in ".alertes.cadremploi.fr", while
  // "xalertes.cadremploi.fr" does not. The domain must also be the link's own host, not a piece of
  // its path or query, and the path matters too: "/tr/op/" is refused where "/tr/cl/" passes.
  const Case cases[] = {
      // Cadremploi links its offers through numbered mail subdomains.
      {"https://r.emails4.alertes.cadremploi.fr/tr/cl/Zm9vYmFy/12", "https://r.emails4.alertes.cadremploi.fr/tr/cl/b",
       "Voir l'offre", true},
      {"http://r.emails3.alertes.cadremploi.fr/tr/cl/Zm9vYmFy", "https://r.emails3.alertes.cadremploi.fr/tr/cl/b",
       "Voir l’offre", true},
      {"https://alertes.cadremploi.fr/tr/cl/Zm9vYmFy", "https://alertes.cadremploi.fr/tr/cl/b", "Voir l'offre", true},
      {"https://alertes.cadremploi.fr.evil.example/tr/cl/Zm9vYmFy", "https://x.example/", "Voir l'offre", false},
      {"https://evil.example/alertes.cadremploi.fr/tr/cl/Zm9vYmFy", "https://x.example/", "Voir l'offre", false},
      {"https://xalertes.cadremploi.fr/tr/cl/Zm9vYmFy", "https://x.example/", "Voir l'offre", false},
      {"https://r.xalertes.cadremploi.fr/tr/cl/Zm9vYmFy", "https://x.example/", "Voir l'offre", false},
      {"https://evil.example/r?u=https://r.emails4.alertes.cadremploi.fr/tr/cl/Zm9vYmFy", "https://x.example/",
       "Voir l'offre", false},
      {"https://r.emails4.alertes.cadremploi.fr/tr/op/Zm9vYmFy", "https://x.example/", "Voir l'offre", false},
      // HelloWork's click host, and a mail subdomain of it.
      {"https://emails.hellowork.com/clic/10293/8475/abc", "#", "Voir", true},
      {"https://r.emails.hellowork.com/clic/10293/8475/abc", "#", "Voir", true},
      {"https://xemails.hellowork.com/clic/10293/8475/abc", "#", "Voir", false},
      {"https://emails.hellowork.com.evil.example/clic/abc", "#", "Voir", false},
  };
  for (const auto& c : cases) {
    const std::string html = page(std::string("<table><tr><td><a href=\"") + c.href +
                                  "\">Responsable paie H/F</a><p><b>Omicron</b> · Rouen</p><a href=\"" + c.follower +
                                  "\">" + c.follower_text + "</a></td></tr></table>");
    auto offers = extract_offers(html);
    if (!c.job) {
      EXPECT_TRUE(offers.empty()) << c.href;
      continue;
    }
    ASSERT_EQ(offers.size(), 1u) << c.href;
    // These click links carry no readable offer page, so the address is stored as the mail had it.
    EXPECT_EQ(offers[0].url, c.href);
    EXPECT_EQ(offers[0].title, "Responsable paie H/F");
    EXPECT_EQ(offers[0].company, "Omicron") << c.href;
    EXPECT_EQ(offers[0].location, "Rouen") << c.href;
    // Such a link has no id of the board's own. The prefix marks ids that were computed from the
    // offer and keeps them apart from real ones.
    EXPECT_TRUE(offers[0].source_id.starts_with("alert-")) << c.href;
  }
  // A HelloWork campaign is read on a subdomain's click link too.
  EXPECT_EQ(hellowork_campaign(std::string("https://r.emails.hellowork.com/clic/1/2/") + kInterim), "Interim_Selection");
}

TEST(AlertOffers, RealMailShapes) {
  // Cadremploi: each offer a tracking link on a numbered mail subdomain, then "Voir l'offre".
  auto cadre = [](int n, const char* title, const char* company, const char* place) {
    // Odd cards use "emails4" and even ones "emails3", so one mail mixes two numbered subdomains
    // and neither number can be taken as fixed.
    const std::string track = "https://r.emails" + std::to_string(n % 2 ? 4 : 3) +
                              ".alertes.cadremploi.fr/tr/cl/Q2FkcmU" + std::to_string(n) + "_x-Y";
    // Title and button have different addresses, ending in "/1" and "/2", so they are not grouped
    // as one link. The button does not become an offer itself, because the link after it is the
    // next card's title or "Gérer mes alertes", and neither reads "Voir l’offre".
    return "<tr><td style=\"padding:16px\"><table><tr><td><a href=\"" + track + "/1\" style=\"color:#1a1a1a\">" + title +
           "</a></td></tr><tr><td><b>" + company + "</b> · " + place + "</td></tr><tr><td><a href=\"" + track +
           "/2\" class=\"btn\">Voir l’offre</a></td></tr></table></td></tr>";
  };
  const std::string cadremploi =
      page("<table>" + cadre(1, "Directeur administratif et financier H/F", "Omicron", "Rouen") +
           cadre(2, "Contrôleur de gestion", "Groupe Sigma", "Caen (14)") +
           cadre(3, "Responsable comptable", "Tau Industries", "Le Havre") +
           "</table><p><a href=\"https://r.emails4.alertes.cadremploi.fr/tr/cl/gerer\">Gérer mes alertes</a></p>");
  auto offers = extract_offers(cadremploi);
  // Three cards with six tracking links, plus the one for managing alerts, must give exactly three
  // offers.
  ASSERT_EQ(offers.size(), 3u);
  const char* want[][3] = {{"Directeur administratif et financier H/F", "Omicron", "Rouen"},
                           {"Contrôleur de gestion", "Groupe Sigma", "Caen (14)"},
                           {"Responsable comptable", "Tau Industries", "Le Havre"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(offers[i].title, want[i][0]);
    EXPECT_EQ(offers[i].company, want[i][1]);
    EXPECT_EQ(offers[i].location, want[i][2]);
    EXPECT_EQ(offers[i].via, "gmail:cadremploi");
    EXPECT_THAT(offers[i].url, ::testing::StartsWith("https://r.emails"));
  }

  // JobLeads and Meteojob: a bold company and its place, "Plein temps" and the salary on one line,
  // Meteojob's offer page reached through its mail subdomain.
  expect_offers(
      extract_offers(page(R"(<table><tr><td><a href="https://www.jobleads.com/fr/job/head-of-finance--rouen--a1b2c3d4e5f60718a9b0?utm_source=alert">Head of Finance (H/F)</a>
<p><b>Omicron</b> · Rouen</p><p>Plein temps | EUR 65 000 - 90 000</p><p><a href="https://www.jobleads.com/fr/job/head-of-finance--rouen--a1b2c3d4e5f60718a9b0">Voir l'offre</a></p></td></tr>
<tr><td><a href="https://r.emails.meteojob.com/jobs/23456790?utm_campaign=alert">Chef d'équipe logistique</a><br><b>Kiloutou</b> - Le Havre (76)<br>CDI<br>Temps partiel</td></tr></table>)")),
      {{"jobleads", "a1b2c3d4e5f60718a9b0", "https://www.jobleads.com/job/a1b2c3d4e5f60718a9b0", "Head of Finance (H/F)",
        "Omicron", "Rouen", "Plein temps", "EUR 65 000 - 90 000"},
       {"meteojob", "23456790", "https://www.meteojob.com/jobs/23456790", "Chef d'équipe logistique", "Kiloutou",
        "Le Havre (76)", "CDI", nullptr}},
      "jobleads and meteojob");

  // LinkedIn's newer cards: "Company - City, Region, France" on one line under the title.
  auto linkedin = [](const char* id, const char* title, const char* line) {
    // The logo and the title link to the same job with different parameters. Grouping by job id
    // makes them one offer, and the title comes from the second link, since the first holds only
    // an image without text.
    return std::string("<tr><td><table role=\"presentation\"><tr><td><a href=\"https://www.linkedin.com/comm/jobs/view/") +
           id + "/?trackingId=x&amp;refId=y\"><img src=\"https://media.licdn.com/logo.png\" alt=\"\"></a></td><td>" +
           "<a href=\"https://www.linkedin.com/comm/jobs/view/" + id + "/?trk=title\" style=\"color:#0a66c2\">" + title +
           "</a><p style=\"font-size:12px\">" + line + "</p><p>Candidature simplifiée</p></td></tr></table></td></tr>";
  };
  // The two cards show both outcomes of a line with " - ": "Paris, Île-de-France, France" reads as
  // a place and is cut off, while "Sekurit" does not and the name stays whole.
  expect_offers(extract_offers(page("<table>" + linkedin("4101234567", "C# .Net Web Developer", "Visa - Paris, Île-de-France, France") +
                                    linkedin("4101234568", "Ingénieur support", "Saint-Gobain - Sekurit") + "</table>")),
                {{"linkedin", "4101234567", "https://www.linkedin.com/jobs/view/4101234567/", "C# .Net Web Developer", "Visa",
                  "Paris, Île-de-France, France", nullptr, nullptr},
                 {"linkedin", "4101234568", "https://www.linkedin.com/jobs/view/4101234568/", "Ingénieur support",
                  "Saint-Gobain - Sekurit", nullptr, nullptr, nullptr}},
                "linkedin cards");
}

TEST(AlertHelloWork, CampaignOfAClickLink) {
  struct Case {
    std::string url;
    const char* campaign;
  };
  // The campaign ends at "&" or "#", so "broader_jobs#top" gives "broader_jobs", and slashes after
  // the encoded part are ignored. A part that is not base64 gives nothing: "@" is outside the
  // alphabet, and five characters leave a remainder of one, which no encoding produces. The last
  // two rows hold a valid encoded part on an address that is not a click link, so the host is
  // checked before anything is decoded.
  const Case cases[] = {
      {std::string(kClick) + kInterim, "Interim_Selection"},
      {std::string(kClick) + kWeekly + "//", "weekly_alert"},
      {std::string(kClick) + kBroader, "broader_jobs"},
      {std::string(kClick) + kSecondParam, "yes"},
      {std::string(kClick) + kAccented, "été"},
      {std::string(kClick) + kNoCampaign, nullptr},
      {std::string(kClick) + "not@base64", nullptr},
      {std::string(kClick) + "abcde", nullptr},  // a length base64 never has
      {std::string("https://www.hellowork.com/fr-fr/emplois/1.html?") + kInterim, nullptr},
      {std::string("https://evil.example/emails.hellowork.com/clic/") + kInterim, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(hellowork_campaign(c.url), opt(c.campaign)) << c.url;
}

TEST(AlertHelloWork, UnwantedSelections) {
  // Three configurations cover the choice: a wish for CDI only, a wish that includes interim work
  // among others and is written in capitals with an accent, and no wish at all. The last one is
  // treated like the first, so the extra selections are unwanted unless interim work is asked for.
  config::Config cdi;
  cdi.preferences = json::Json{{"contract", "CDI"}};
  config::Config interim;
  interim.preferences = json::Json{{"contract", "CDI, INTÉRIM"}};
  config::Config none;

  Offer click;
  click.via = "gmail:hellowork";
  click.url = std::string(kClick) + kInterim;
  // The returned text is the name of the campaign that makes the offer unwanted; an empty result
  // means the offer is kept.
  EXPECT_EQ(hellowork_extra(click, cdi), "Interim_Selection");
  EXPECT_EQ(hellowork_extra(click, none), "Interim_Selection");
  EXPECT_EQ(hellowork_extra(click, interim), std::nullopt);
  click.url = std::string(kClick) + kBroader;
  EXPECT_EQ(hellowork_extra(click, cdi), "broader_jobs");
  click.url = std::string(kClick) + kWeekly;
  EXPECT_EQ(hellowork_extra(click, cdi), std::nullopt);
  // The interim link is put back before via changes. Now only the board differs from the first
  // check, so an empty result can only come from via.
  click.url = std::string(kClick) + kInterim;
  click.via = "gmail:cadremploi";
  EXPECT_EQ(hellowork_extra(click, cdi), std::nullopt);
}

// --- tracked links that name their offer -------------------------------------------------------

// APEC's tracked link: the offer only inside "e", with the mail's campaign and the link's position.
std::string apec_track(const std::string& params) {
  // The whole parameter list travels encoded inside "e"; the other two parameters are filler
  // around it. The encoding has no padding, so the result can stand in an address as it is.
  return "https://neomarket.diffusion.apec.fr/r/?id=a8f3c2e1b0d94f7e&e=" + codec::base64url_encode(params) +
         "&s=9c41d27be0";
}

TEST(AlertTrackedOffers, ApecTrackedLinkShapes) {
  struct Case {
    std::string url;
    const char* id;  // nullptr: not an offer
  };
  const std::string params = "p1=www.apec.fr&p2=179473574W&p3=reco_hebdo_2026_11&p4=3";
  const Case cases[] = {
      {apec_track(params), "179473574W"},
      // the "=" of a padded "e", percent-encoded as a link carries it
      {"https://neomarket.diffusion.apec.fr/r?e=" +
           http::url_encode(codec::base64url_encode("p1=www.apec.fr&p2=176600001W", true)),
       "176600001W"},
      {apec_track("p2=179473574W&p1=apec.fr"), "179473574W"},
      {apec_track("p1=https://www.apec.fr/&p2=179473574W"), "179473574W"},
      // an "e" that does not decode, or names no offer of APEC
      {"https://neomarket.diffusion.apec.fr/r/?id=a8f3&e=c3VwZXI%25%25&s=9c", nullptr},
      {"https://neomarket.diffusion.apec.fr/r/?id=a8f3&e=abcde&s=9c", nullptr},
      {"https://neomarket.diffusion.apec.fr/r/?id=a8f3&s=9c", nullptr},
      {apec_track("p1=www.apec.fr&p3=mon_espace"), nullptr},
      {apec_track("p1=www.apec.fr&p2="), nullptr},
      {apec_track("p1=www.apec.fr&p2=accueil"), nullptr},
      {apec_track("p1=www.apec.fr&p2=candidat/mes-offres-2026"), nullptr},
      {apec_track("p1=www.example.com&p2=179473574W"), nullptr},
      {apec_track("p1=www.apec.fr.example.com&p2=179473574W"), nullptr},
      {apec_track("p2=179473574W"), nullptr},
      // not APEC's own tracking address
      {"https://neomarket.diffusion.apec.fr.example.net/r/?e=" + codec::base64url_encode(params), nullptr},
      {"https://example.net/neomarket.diffusion.apec.fr/r/?e=" + codec::base64url_encode(params), nullptr},
      {"https://neomarket.diffusion.apec.fr/o/?e=" + codec::base64url_encode(params), nullptr},
      {"ftp://neomarket.diffusion.apec.fr/r/?e=" + codec::base64url_encode(params), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(apec_tracked_id(c.url), opt(c.id)) << c.url;
}

TEST(AlertTrackedOffers, ApecMailOfTrackedLinks) {
  // A weekly recommendation mail: every link tracked; the title and the button of one offer
  // differ by their position only; one link's "e" was cut, another names no offer.
  auto card = [](const std::string& title_link, const std::string& button, const char* title, const char* lines) {
    // The title and button addresses are separate arguments because in a tracked mail they differ
    // even for one offer, by "p4". Both must resolve to the same id to be grouped.
    return "<table class=\"offre\" width=\"100%\"><tr><td><a href=\"" + title_link +
           "\" style=\"color:#0c2340;font-weight:bold\">" + title + "</a></td></tr>" + lines +
           "<tr><td><a href=\"" + button + "\" class=\"bouton\">Voir l'offre</a></td></tr></table>";
  };
  // Of the three cards only the first and the last can give an offer. The middle one has an "e"
  // that cannot be decoded; it must be left out without harming its neighbours, and its lines must
  // not leak into their blocks. The closing link is APEC's own too, but has no "p2", so it names
  // no offer.
  const std::string html = page(
      "<p>Bonjour Camille, voici les offres qui correspondent à votre profil</p>" +
      card(apec_track("p1=www.apec.fr&p2=179473574W&p3=reco_hebdo&p4=1"),
           apec_track("p1=www.apec.fr&p2=179473574W&p3=reco_hebdo&p4=2"), "Contrôleur de gestion industriel H/F",
           "<tr><td>SAFRAN ELECTRONICS</td></tr><tr><td>CDI</td></tr><tr><td>50 - 60 k€ brut annuel</td></tr>"
           "<tr><td>Montluçon - 03</td></tr>") +
      card("https://neomarket.diffusion.apec.fr/r/?id=b71e&e=cDE9d3d3LmFwZWMuZnImcDI9MTc5%25&s=77",
           "https://neomarket.diffusion.apec.fr/r/?id=b71e&e=cDE9d3d3LmFwZWMuZnImcDI9MTc5%25&s=78",
           "Responsable paie H/F", "<tr><td>GROUPE ORION</td></tr><tr><td>CDI</td></tr>") +
      card(apec_track("p1=www.apec.fr&p2=179480012W&p3=reco_hebdo&p4=5"),
           apec_track("p1=www.apec.fr&p2=179480012W&p3=reco_hebdo&p4=6"), "Chef de projet SI",
           "<tr><td>Banque Zeta · Nantes - 44</td></tr><tr><td>CDI</td></tr>") +
      "<p><a href=\"" + apec_track("p1=www.apec.fr&p3=gerer_alertes") + "\">Gérer mes alertes et recommandations</a></p>");
  const std::vector<Expected> want = {
      {"apec", "179473574W", "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/179473574W",
       "Contrôleur de gestion industriel H/F", "SAFRAN ELECTRONICS", "Montluçon - 03", "CDI",
       "50 - 60 k€ brut annuel"},
      {"apec", "179480012W", "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/179480012W",
       "Chef de projet SI", "Banque Zeta", "Nantes - 44", "CDI", nullptr}};
  expect_offers(extract_offers(html), want, "tracked");

  // The same offer from a direct link is the same row.
  const std::string direct = page(card(
      "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/179473574W?xtor=EPR-14",
      "https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/179473574W?xtor=EPR-15",
      "Contrôleur de gestion industriel H/F",
      "<tr><td>SAFRAN ELECTRONICS</td></tr><tr><td>CDI</td></tr><tr><td>50 - 60 k€ brut annuel</td></tr>"
      "<tr><td>Montluçon - 03</td></tr>"));
  // Only the first expectation is reused: the id and the address are the same whether the mail had
  // a tracked link or a direct one, so an offer seen both ways is recognised as one.
  expect_offers(extract_offers(direct), {want[0]}, "direct");
}

TEST(AlertTrackedOffers, IndeedSponsoredLinkShapes) {
  // The token begins with "-" and has mixed case. It must come back unchanged, as it is the only
  // thing that identifies a sponsored card.
  const std::string token = "-6NYlbfkN0CbvXqT2YzCd7hHh0aPq5sBbVjX8zYw3kRm1Q";
  struct Case {
    std::string url;
    bool sponsored;
  };
  const Case cases[] = {
      {"https://fr.indeed.com/pagead/clk/dl?mo=r&ad=" + token + "&xkcb=SoDq&p=2&fvj=1&vjs=3&tk=1i8f&from=ja", true},
      {"https://www.indeed.fr/pagead/clk?mo=r&ad=" + token, true},
      {"http://indeed.com/pagead/clk/dl?ad=" + token + "&p=1", true},
      // an offer id makes it an ordinary card (the board reads it), and a card needs its token
      {"https://fr.indeed.com/pagead/clk?mo=r&ad=" + token + "&jk=0f9e8d7c6b5a4321", false},
      {"https://fr.indeed.com/pagead/clk/dl?mo=r&ad=&p=2", false},
      {"https://fr.indeed.com/pagead/clk/dl?mo=r&p=2", false},
      {"https://fr.indeed.com/rc/clk/dl?mo=r&ad=" + token, false},
      {"https://fr.indeed.com.example.net/pagead/clk/dl?ad=" + token, false},
      {"https://example.net/fr.indeed.com/pagead/clk/dl?ad=" + token, false},
      {"https://example.net/pagead/clk/dl?u=fr.indeed.com&ad=" + token, false},
  };
  for (const auto& c : cases) {
    // The result is compared with the whole token, not just tested for presence, so a value cut at
    // the wrong place also fails.
    EXPECT_EQ(indeed_sponsored_ad(c.url), c.sponsored ? std::optional<std::string>(token) : std::nullopt) << c.url;
  }
}

TEST(AlertTrackedOffers, IndeedSponsoredCardsBesideOrdinaryOnes) {
  const std::string ad = "-6NYlbfkN0CbvXqT2YzCd7hHh0aPq5sBbVjX8zYw3kRm1Q";
  // The parameter "tk" stands for one click and changes from mail to mail, while "ad" stays. The
  // "&amp;" is needed because the address is placed in an HTML attribute; the parser turns it back
  // into "&".
  auto sponsored = [&](const std::string& tk) {
    return "https://fr.indeed.com/pagead/clk/dl?mo=r&amp;ad=" + ad + "&amp;xkcb=SoDq&amp;p=1&amp;fvj=1&amp;vjs=3&amp;tk=" +
           tk + "&amp;from=ja&amp;alid=64ab2f&amp;utm_campaign=job_alerts";
  };
  auto mail_of = [&](const std::string& tk) {
    // An ordinary card stands on each side of the sponsored one. The sponsored address occurs
    // twice, on the title and on "Postuler", and must still give one offer; "Sponsorisé" is noise
    // and must not end up as its contract or place.
    return page(R"(<table><tr><td class="job">
 <a href="https://fr.indeed.com/rc/clk/dl?jk=1a2b3c4d5e6f7081&amp;from=ja&amp;tk=)" + tk + R"("><h2>Gestionnaire de paie (H/F)</h2></a>
 <div>Cabinet Orion</div><div>Lyon (69)</div><div>30 000 € - 34 000 € par an</div><div>CDI</div>
</td></tr><tr><td class="job">
 <a href=")" + sponsored(tk) + R"("><h2>Comptable unique H/F</h2></a>
 <div>Groupe Vega</div><div>Villeurbanne (69)</div><div>2 800 € - 3 200 € par mois</div><div>Sponsorisé</div>
 <a href=")" + sponsored(tk) + R"(">Postuler</a>
</td></tr><tr><td class="job">
 <a href="https://fr.indeed.com/rc/clk/dl?jk=90817263544536a7&amp;from=ja"><h2>Assistant comptable</h2></a>
 <div>Delta Conseil</div><div>Bron (69)</div><div>Temps partiel</div><div>Il y a 2 jours</div>
</td></tr></table>)");
  };
  // The address as it is after parsing, with plain "&". A sponsored card keeps its full link,
  // since there is no offer id from which a shorter page address could be built.
  const std::string first = "https://fr.indeed.com/pagead/clk/dl?mo=r&ad=" + ad +
                            "&xkcb=SoDq&p=1&fvj=1&vjs=3&tk=1i8f&from=ja&alid=64ab2f&utm_campaign=job_alerts";
  const std::string sponsored_id = "alert-cfff7529711a3347";  // a digest of the card's token
  expect_offers(extract_offers(mail_of("1i8f")),
                {{"indeed", "1a2b3c4d5e6f7081", "https://fr.indeed.com/viewjob?jk=1a2b3c4d5e6f7081",
                  "Gestionnaire de paie (H/F)", "Cabinet Orion", "Lyon (69)", "CDI", "30 000 € - 34 000 € par an"},
                 {"indeed", sponsored_id.c_str(), first.c_str(), "Comptable unique H/F", "Groupe Vega",
                  "Villeurbanne (69)", nullptr, "2 800 € - 3 200 € par mois"},
                 {"indeed", "90817263544536a7", "https://fr.indeed.com/viewjob?jk=90817263544536a7",
                  "Assistant comptable", "Delta Conseil", "Bron (69)", "Temps partiel", nullptr}},
                "sponsored");
  // The same card in a later mail, behind another click: the same row.
  const auto later = extract_offers(mail_of("1k2q"));
  ASSERT_EQ(later.size(), 3u);
  // Only "tk" has changed, so the id, which depends on the card's token, is the same and the later
  // mail does not create a second row.
  EXPECT_EQ(later[1].source_id, sponsored_id);
  // The address does follow the later mail, so the id cannot have been made from the address as a
  // whole.
  EXPECT_THAT(later[1].url, ::testing::HasSubstr("tk=1k2q"));
}

// What a HelloWork click link carries: the recipient's address, a knot, the offer page.
std::string hellowork_carried(const std::string& page_address) {
  // The two parts are joined by one emoji, U+1FAA2, which takes four bytes in UTF-8. The page
  // address therefore has to be found inside the decoded text and cannot be assumed to start it.
  return "camille.martin@example.fr\U0001FAA2" + page_address;
}
std::string hellowork_click_to(const std::string& carried) {
  // Only the last path segment carries content. The segments before it are fixed, so two links
  // built here differ in that segment alone.
  return "https://emails.hellowork.com/clic/0b7f3c1e-5d2a-4c8e-9a61-2f4d8e7c1b90/3/9f8e7d6c5b4a/" +
         codec::base64url_encode(carried);
}

TEST(AlertTrackedOffers, HelloWorkClickLinkGivesItsPage) {
  struct Case {
    std::string url;
    const char* page;  // nullptr: none
  };
  const Case cases[] = {
      {hellowork_click_to(hellowork_carried("https://www.hellowork.com/fr-fr/emplois/78325445.html?utm_source=alerte"
                                            "&utm_medium=email&utm_campaign=alerte_quotidienne")),
       "https://www.hellowork.com/fr-fr/emplois/78325445.html"},
      {hellowork_click_to("https://www.hellowork.com/fr-fr/emplois/78325446.html"),
       "https://www.hellowork.com/fr-fr/emplois/78325446.html"},
      {hellowork_click_to(hellowork_carried("http://hellowork.com/fr-fr/emplois/78325447.html#postuler")),
       "https://www.hellowork.com/fr-fr/emplois/78325447.html"},
      // not an offer page of HelloWork's own site
      {hellowork_click_to(hellowork_carried("https://www.example.net/fr-fr/emplois/78325445.html")), nullptr},
      {hellowork_click_to(hellowork_carried("https://www.hellowork.com.example.net/fr-fr/emplois/78325445.html")),
       nullptr},
      {hellowork_click_to(hellowork_carried("https://www.hellowork.com/fr-fr/entreprises/acme-123.html")), nullptr},
      {hellowork_click_to("camille.martin@example.fr"), nullptr},
      // not a click link that decodes
      {"https://emails.hellowork.com/clic/0b7f3c1e/3/9f8e/abcde", nullptr},
      {"https://emails.hellowork.com.example.net/clic/0b7f/3/9f8e/" +
           codec::base64url_encode("https://www.hellowork.com/fr-fr/emplois/78325445.html"),
       nullptr},
      {"https://www.hellowork.com/fr-fr/emplois/78325445.html", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(hellowork_page(c.url), opt(c.page)) << c.url;
}

// --- the alert source ----------------------------------------------------------------------------

struct Mailbox {
  std::vector<MailMessage> mails;
  // Counts the mails handed out so far and is also the index of the next one, so a test can see
  // exactly how far the reader has gone.
  std::size_t pulled = 0;
  std::optional<std::size_t> fail_at;  // throws instead of giving this mail

  MailStream stream() {
    // The stream keeps a pointer to this object. The Mailbox has to stay in place and outlive the
    // stream.
    return MailStream([this]() -> std::optional<MailMessage> {
      // The failure is tested before the end of the list and does not advance pulled, so asking
      // again fails again.
      if (fail_at && pulled == *fail_at) throw OperationError("Gmail déconnecté (jeton révoqué)");
      if (pulled >= mails.size()) return std::nullopt;
      return mails[pulled++];
    });
  }
};

// The default sender is a HelloWork address, which counts as a known board. A test about unknown
// senders has to pass its own.
MailMessage mail(std::string id, std::optional<std::string> html, std::string subject = "Nouvelles offres",
                 std::string sender = "HelloWork <notification@emails.hellowork.com>") {
  MailMessage m;
  m.id = std::move(id);
  // The parsed date is read without a check; that is fine for this literal, which is a complete
  // date with its offset.
  m.received = *models::DateTime::parse("2026-03-12T08:15:00+00:00");
  m.sender = std::move(sender);
  m.subject = std::move(subject);
  m.html = std::move(html);
  return m;
}

class LogCapture {
 public:
  // The old level is stored before it is changed. Level info is needed because the lines under
  // test are information messages.
  LogCapture() : before_(log::level()) {
    log::set_level(log::Level::info);
    // The text arrives as a view and is copied into a string, so it stays valid after the call.
    log::set_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() {
    // The sink holds a pointer to this object, so it is removed here, while lines_ still exists.
    log::set_sink({});
    log::set_level(before_);
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto at = l.find("veltora.sources.gmail: ");
      // The tag with its colon and space has 23 characters, so substr leaves the bare message
      // without time and level. Changing the logger's name in the search above means changing this
      // number.
      if (at != std::string::npos) out.push_back(l.substr(at + 23));
    }
    return out;
  }

 private:
  log::Level before_;
  std::vector<std::string> lines_;
};

TEST(AlertFetch, LazyFilteredAndLogged) {
  config::Config config;
  config.preferences = json::Json{{"contract", "CDI"}};
  // Three cards with three campaigns: with a wish for CDI, only the weekly alert in the middle is
  // kept. The one kept offer between two dropped ones shows that dropping does not stop the mail.
  const std::string hw = page(hellowork_card(std::string(kClick) + kInterim, "Préparateur de commandes", "Adecco · Lyon", "Intérim") +
                              hellowork_card(std::string(kClick) + kWeekly, "Cariste", "Manpower · Lyon", "CDI") +
                              hellowork_card(std::string(kClick) + kBroader, "Manutentionnaire", "Randstad · Lyon", "CDD"));
  Mailbox box;
  // The two mails in second and third place have no HTML and an empty one. Both must be passed
  // over without an offer and without a log line.
  box.mails = {mail("m1", board_mails()[6].html, "Meteojob : 1 offre", "Meteojob <noreply@meteojob.com>"),
               mail("m2", std::nullopt), mail("m2b", std::string()), mail("m3", hw, "Vos offres HelloWork"),
               mail("m4", "<p>Aucune offre aujourd'hui</p>", "Rien", "alerte@apec.fr")};
  LogCapture logs;
  OfferStream offers = fetch(config, box.stream());
  EXPECT_EQ(box.pulled, 0u);  // nothing is read before the first offer is asked for

  auto first = offers.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, "meteojob");
  EXPECT_EQ(first->raw["gmail_message_id"], "m1");
  EXPECT_EQ(first->published_at->isoformat(), "2026-03-12T08:15:00+00:00");
  // One mail was enough for the first offer, so no second one may have been read yet.
  EXPECT_EQ(box.pulled, 1u);

  auto second = offers.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->title, "Cariste");  // the two interim and broader selections are dropped
  // To reach the second offer the reader passes the two mails without a body and opens the
  // HelloWork mail: 1 + 2 + 1 = 4.
  EXPECT_EQ(box.pulled, 4u);             // the mails without body give no line
  EXPECT_FALSE(offers.next());
  // Asked again after its end, the stream must answer the same and not start over or fail.
  EXPECT_FALSE(offers.next());
  // The dropped selections are reported before the mail's own line, and that line counts only what
  // was kept: 1 of the 3 cards. A mail without offers still gets its line, with a count of 0. A
  // sender with a display name is shown by its address alone.
  EXPECT_THAT(logs.messages(),
              ElementsAre("Gmail : 1 offre(s) dans « Meteojob : 1 offre » (noreply@meteojob.com)",
                          "Gmail : 2 offre(s) de sélections HelloWork intérim ignorée(s) dans « Vos offres HelloWork »",
                          "Gmail : 1 offre(s) dans « Vos offres HelloWork » (notification@emails.hellowork.com)",
                          "Gmail : 0 offre(s) dans « Rien » (alerte@apec.fr)"));

  // Looking for interim work keeps them.
  config.preferences = json::Json{{"contract", "Interim"}};
  Mailbox again;
  again.mails = {mail("m3", hw)};
  OfferStream all = fetch(config, again.stream());
  int n = 0;
  while (all.next()) ++n;
  // "Interim" without an accent is recognised, and it keeps the "broader_jobs" card too, not only
  // the interim one.
  EXPECT_EQ(n, 3);
}

TEST(AlertFetch, KnownSenderWithLinksAndNoOfferIsAWarning) {
  config::Config config;
  config.preferences = json::Json{{"contract", "CDI"}};
  // A layout the reader does not know: tracking links followed by another button.
  const std::string changed = page(
      "<table><tr><td><a href=\"https://r.emails4.alertes.cadremploi.fr/tr/cl/A1\">Responsable paie H/F</a>"
      "<p><b>Omicron</b> · Rouen</p><a href=\"https://r.emails4.alertes.cadremploi.fr/tr/cl/A2\">Découvrir le poste</a>"
      "</td></tr></table>");
  // The mail has links, but neither "#" nor "mailto:" leads to a web page. Without a web link
  // there is no sign of an unread layout, so it must not cause a warning.
  const std::string no_web_link = "<p>Aucune offre aujourd'hui</p><a href=\"#\">Haut</a><a href=\"mailto:a@b.fr\">Écrire</a>";
  // Here the offer is read correctly and then dropped by the filter. An empty result of that kind
  // says nothing about the layout and must not warn either.
  const std::string interim_only =
      page(hellowork_card(std::string(kClick) + kInterim, "Préparateur de commandes", "Adecco · Lyon", "Intérim"));
  Mailbox box;
  // Eight mails, of which c1, c2 and c8 must warn: the sender belongs to a board, there are web
  // links, and no offer was read. c3 has an offer, c4 has no web link, c5 comes from an unknown
  // sender, c6 from a domain that only begins like Cadremploi's, and c7 was emptied by the filter.
  // c8 repeats c1 to show that the warning is given per mail, not once per sender.
  box.mails = {
      mail("c1", changed, "Vos 5 nouvelles offres", "Cadremploi <alertes@alertes.cadremploi.fr>"),
      mail("c2", changed, "Nouvelles offres", "notification@emails.hellowork.com"),
      mail("c3", board_mails()[6].html, "Meteojob : 1 offre", "Meteojob <no-reply@meteojob.com>"),
      mail("c4", no_web_link, "Rien", "alerte@apec.fr"),
      mail("c5", changed, "Lettre d'information", "Actus <news@example.com>"),
      mail("c6", changed, "Offres", "alertes@cadremploi.fr.evil.example"),
      mail("c7", interim_only, "Vos offres HelloWork"),
      mail("c8", changed, "Vos 5 nouvelles offres", "Cadremploi <alertes@alertes.cadremploi.fr>"),
  };
  testing::OutputCapture out(log::Level::info);
  OfferStream offers = fetch(config, box.stream());
  int n = 0;
  while (offers.next()) ++n;
  // Only c3 gives an offer. The warnings must not keep the later mails from being read, as the
  // next check shows.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(box.pulled, box.mails.size());

  // Once per mail, for the boards' own senders only; the fetch line stays as it is.
  const auto warnings = out.lines("WARNING", "veltora.sources.gmail");
  ASSERT_EQ(warnings.size(), 3u);
  // In mail order: c1, c2 and c8. Subject and address are both needed in the message so that the
  // mail can be found in the mailbox.
  const std::pair<const char*, const char*> named[] = {{"« Vos 5 nouvelles offres »", "alertes@alertes.cadremploi.fr"},
                                                       {"« Nouvelles offres »", "notification@emails.hellowork.com"},
                                                       {"« Vos 5 nouvelles offres »", "alertes@alertes.cadremploi.fr"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_THAT(warnings[i], ::testing::HasSubstr("Gmail : "));
    EXPECT_THAT(warnings[i], ::testing::HasSubstr(named[i].first));
    EXPECT_THAT(warnings[i], ::testing::HasSubstr(named[i].second));
    EXPECT_THAT(warnings[i], ::testing::HasSubstr("veltora-server gmail-dump"));
  }
  const auto infos = out.lines("INFO", "veltora.sources.gmail");
  EXPECT_THAT(infos, ::testing::Contains(::testing::EndsWith(
                         "Gmail : 0 offre(s) dans « Vos 5 nouvelles offres » (alertes@alertes.cadremploi.fr)")));
  // Eight mails give eight lines, and c7 adds one for its dropped selection, nine in all.
  EXPECT_EQ(infos.size(), box.mails.size() + 1);  // one line per mail, and the dropped selection
}

TEST(AlertFetch, MailboxFailureAfterSomeOffers) {
  Mailbox box;
  box.mails = {mail("m1", board_mails()[0].html), mail("m2", board_mails()[1].html)};
  // The first mail is given normally and the request for the second one throws.
  box.fail_at = 1;
  OfferStream offers = fetch(config::Config{}, box.stream());
  // The LinkedIn mail holds two offers, so two calls succeed without touching the mailbox again.
  // If the stream read ahead, the error would come too early and an offer already found would be
  // lost.
  EXPECT_TRUE(offers.next());
  EXPECT_TRUE(offers.next());
  try {
    offers.next();
    // FAIL makes the test fail when no exception comes; without it the try block would end quietly
    // and the test would pass.
    FAIL() << "expected the mailbox's error";
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "Gmail déconnecté (jeton révoqué)");
  }
}

TEST(AlertFetch, HelloWorkOfferKeepsNoTraceOfTheRecipient) {
  // Both links carry the recipient's address in their encoded part, and they differ in the offer
  // page and the campaign. The first has to be dropped by its campaign, the second kept.
  const std::string interim = hellowork_click_to(hellowork_carried(
      "https://www.hellowork.com/fr-fr/emplois/78325440.html?utm_source=alerte&utm_campaign=Interim_Selection"));
  const std::string daily = hellowork_click_to(hellowork_carried(
      "https://www.hellowork.com/fr-fr/emplois/78325445.html?utm_source=alerte&utm_campaign=alerte_quotidienne"));
  const std::string html = page(hellowork_card(interim, "Préparateur de commandes H/F", "Adecco · Lyon", "Intérim") +
                                hellowork_card(daily, "Assistant ressources humaines H/F", "Groupe Iris · Lyon 3e", "CDI"));
  config::Config config;
  config.preferences = json::Json{{"contract", "CDI"}};
  Mailbox box;
  box.mails = {mail("18d2f0a1b2c3d4e5", html, "Nouvelles offres pour « assistant RH »")};
  OfferStream offers = fetch(config, box.stream());
  auto kept = offers.next();
  ASSERT_TRUE(kept);
  // The campaign exists only inside the click link, and the stored address is the page without its
  // query. The filter therefore has to look at the link before it is replaced by the page.
  EXPECT_FALSE(offers.next()) << "the interim selection is still read from its click link and dropped";
  EXPECT_EQ(kept->url, "https://www.hellowork.com/fr-fr/emplois/78325445.html");
  EXPECT_EQ(kept->title, "Assistant ressources humaines H/F");
  EXPECT_TRUE(kept->source_id.starts_with("alert-"));
  // The text fields and the dumped raw data are joined, so one search covers them. A new text
  // field that is filled from the link should be added here.
  const std::string everything = kept->source + kept->source_id + kept->title + kept->url + kept->company.value_or("") +
                                 kept->location.value_or("") + kept->contract_type.value_or("") +
                                 kept->via.value_or("") + json::dump(kept->raw);
  EXPECT_EQ(everything.find("camille.martin"), std::string::npos) << everything;
  // The click host is searched for as well: a click link that was kept would still hold the
  // recipient's address in encoded form, where the search for plain text cannot see it.
  EXPECT_EQ(everything.find("emails.hellowork.com"), std::string::npos) << everything;
}

// A mail as Gmail's messages.get?format=full gives it: multipart/alternative with its text
// part, and its HTML part when it has one.
json::Json gmail_full(const std::string& id, const std::string& from, const std::string& subject,
                      const std::optional<std::string>& html, const std::string& text) {
  using json::Json;
  // The lambda's id is the part's number and hides the message id of the enclosing function.
  // "size" is the length of the body before it is encoded, while "data" holds the base64 form.
  auto part = [](const char* id, const char* type, const std::string& body) {
    return Json{{"partId", id},
                {"mimeType", type},
                {"filename", ""},
                {"headers", Json::array({{{"name", "Content-Type"}, {"value", std::string(type) + "; charset=UTF-8"}},
                                         {{"name", "Content-Transfer-Encoding"}, {"value", "quoted-printable"}}})},
                {"body", {{"size", body.size()}, {"data", codec::base64url_encode(body)}}}};
  };
  Json parts = Json::array({part("0", "text/plain", text)});
  // The HTML part is added only when there is one and follows the plain text, as in
  // multipart/alternative, where the richer version comes last.
  if (html) parts.push_back(part("1", "text/html", *html));
  const Json headers = Json::array({{{"name", "Delivered-To"}, {"value", "camille.martin@example.fr"}},
                                    {{"name", "From"}, {"value", from}},
                                    {{"name", "Subject"}, {"value", subject}},
                                    {{"name", "MIME-Version"}, {"value", "1.0"}},
                                    {{"name", "Content-Type"}, {"value", "multipart/alternative; boundary=\"b1_7f\""}}});
  // Gmail gives "internalDate" as text, in milliseconds since 1970: 1773303300 seconds is
  // 2026-03-12 08:15 UTC, the same moment as "receivedDateTime" in the Graph message below.
  return Json{{"id", id},
              {"threadId", id},
              {"labelIds", Json::array({"CATEGORY_UPDATES", "INBOX"})},
              {"snippet", "Vos nouvelles offres"},
              {"sizeEstimate", 48213},
              {"historyId", "5123987"},
              {"internalDate", "1773303300000"},
              {"payload",
               {{"partId", ""}, {"mimeType", "multipart/alternative"}, {"filename", ""}, {"headers", headers},
                {"body", {{"size", 0}}}, {"parts", parts}}}};
}

// The same mail as Graph's message gives it; its body is either kind.
json::Json graph_message(const std::string& id, const std::string& name, const std::string& address,
                         const std::string& subject, const std::string& body, const char* content_type) {
  using json::Json;
  // Unlike Gmail, Graph gives one body, sent as plain text and not base64, and "contentType" says
  // which kind it is. The sender comes as separate name and address instead of one header line.
  return Json{{"id", id},
              {"receivedDateTime", "2026-03-12T08:15:00Z"},
              {"from", {{"emailAddress", {{"name", name}, {"address", address}}}}},
              {"subject", subject},
              {"body", {{"contentType", content_type}, {"content", body}}},
              {"webLink", "https://outlook.live.com/owa/?ItemID=" + id + "&exvsurl=1&viewmodel=ReadMessageItem"},
              {"parentFolderId", "AQMkADAwATM0MDAAMS1iNTcwLWI2NTEtMDACLTAwCgAuAAAD"}};
}

MailStream given(std::vector<MailMessage> mails) {
  // The mails and the position live behind shared pointers that the lambda captures. The stream
  // thus owns what it needs after this function returns, and copies of the lambda would advance
  // the same position.
  auto left = std::make_shared<std::vector<MailMessage>>(std::move(mails));
  auto at = std::make_shared<std::size_t>(0);
  return MailStream([left, at]() -> std::optional<MailMessage> {
    if (*at >= left->size()) return std::nullopt;
    return (*left)[(*at)++];
  });
}

TEST(AlertFetch, TrackedApecDigestFromBothProviders) {
  // The function argument rewrites each offer link, so one template gives both the untouched mail
  // and the one with wrapped links, and the expected ids are the same.
  auto digest = [](const std::function<std::string(const std::string&)>& link) {
    return page("<table><tr><td><a href=\"" + link(apec_track("p1=www.apec.fr&p2=179473574W&p3=alerte&p4=1")) +
                "\">Contrôleur de gestion industriel H/F</a></td></tr><tr><td>SAFRAN ELECTRONICS</td></tr>"
                "<tr><td>CDI</td></tr><tr><td>Montluçon - 03</td></tr></table>"
                "<table><tr><td><a href=\"" + link(apec_track("p1=www.apec.fr&p2=179480012W&p3=alerte&p4=2")) +
                "\">Chef de projet SI</a></td></tr><tr><td>Banque Zeta · Nantes - 44</td></tr></table>");
  };
  const std::string html = digest([](const std::string& a) { return a; });
  // Outlook's protection wraps every link of the mail.
  const std::string wrapped = digest([](const std::string& a) {
    // The tracked address is encoded whole; its own "&" would otherwise end the "url" parameter
    // early and cut the offer off. The "&amp;" after it belongs to the wrapper and is written for
    // HTML.
    return "https://eur02.safelinks.protection.outlook.com/?url=" + http::url_encode(a) +
           "&amp;data=05%7C02%7C%7Cc3f1%7C84df9e7f&amp;sdata=Zm9v&amp;reserved=0";
  });
  // The text part names only the first offer. Two ids, each once, therefore show that the offers
  // come from the HTML part.
  const std::string text = "Contrôleur de gestion industriel H/F\nSAFRAN ELECTRONICS\n" +
                           apec_track("p1=www.apec.fr&p2=179473574W&p3=alerte&p4=1") + "\n";
  struct Case {
    const char* provider;
    MailMessage message;
  };
  // The wrapped mail passes through two layers: the protection link is opened first, and only then
  // is the offer read from the tracked address inside it.
  const Case cases[] = {
      {"gmail", mailbox::from_gmail(gmail_full("18d2f0a1b2c3d4e5", "Apec <alerte@diffusion.apec.fr>",
                                               "2 nouvelles offres pour votre alerte « contrôle de gestion »", html, text))},
      {"outlook", mailbox::from_outlook(graph_message("AAMkADk0Zjc3=", "Apec", "alerte@diffusion.apec.fr",
                                                      "2 nouvelles offres pour votre alerte « contrôle de gestion »",
                                                      html, "html"))},
      {"outlook", mailbox::from_outlook(graph_message("AAMkADk0Zjc4=", "Apec", "alerte@diffusion.apec.fr",
                                                      "2 nouvelles offres pour votre alerte « contrôle de gestion »",
                                                      wrapped, "html"))},
  };
  for (const auto& c : cases) {
    config::Config config;
    // The provider is set for each case, as fetch does not learn it from the stream it is given.
    config.gmail = json::Json{{"provider", c.provider}};
    testing::OutputCapture out(log::Level::info);
    OfferStream offers = fetch(config, given({c.message}));
    std::vector<std::string> ids;
    while (auto o = offers.next()) ids.push_back(o->source_id);
    EXPECT_THAT(ids, ElementsAre("179473574W", "179480012W")) << c.provider;
    // Offers were found in each mail, so a warning about an unread layout would be wrong here.
    EXPECT_TRUE(out.lines("WARNING", "veltora.sources.gmail").empty()) << c.provider;
  }
}

TEST(AlertFetch, TextOnlyAlertOfAKnownBoardIsAWarning) {
  // The text contains two complete LinkedIn offer links, enough to read offers from if plain text
  // were searched. The test fixes that it is not, and that the user is told.
  const std::string text =
      "Votre alerte emploi pour « data analyst » à Lyon\n\nData Analyst H/F\nAcme · Lyon, Auvergne-Rhône-Alpes, France\n"
      "Voir l'offre : https://www.linkedin.com/comm/jobs/view/4012345678/?trackingId=abc\n\n"
      "Analyste de données junior\nBeta SAS · Villeurbanne\n"
      "Voir l'offre : https://www.linkedin.com/comm/jobs/view/4098765432/\n";
  const std::string subject = "« data analyst » : 2 nouvelles offres à Lyon";
  struct Case {
    const char* provider;
    MailMessage message;
    bool warned;
  };
  // A warning needs both a known board as the sender and the absence of an HTML part. The last two
  // cases remove one condition each: the same text from another sender, and an HTML body without
  // links from the right one.
  const Case cases[] = {
      {"gmail",
       mailbox::from_gmail(gmail_full("18d2f0a1b2c3d4e6", "LinkedIn Job Alerts <jobalerts-noreply@linkedin.com>",
                                      subject, std::nullopt, text)),
       true},
      {"outlook",
       mailbox::from_outlook(graph_message("AAMkADk0Zjc4=", "LinkedIn Job Alerts", "jobalerts-noreply@linkedin.com",
                                           subject, text, "text")),
       true},
      // a sender that is no board: its mail is not ours to judge
      {"gmail",
       mailbox::from_gmail(gmail_full("18d2f0a1b2c3d4e7", "Camille <camille.martin@example.fr>", subject,
                                      std::nullopt, text)),
       false},
      // with an HTML part that holds no link at all, the mail just has no offer today
      {"outlook",
       mailbox::from_outlook(graph_message("AAMkADk0Zjc5=", "LinkedIn Job Alerts", "jobalerts-noreply@linkedin.com",
                                           subject, "<p>Aucune nouvelle offre aujourd'hui</p>", "html")),
       false},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.gmail = json::Json{{"provider", c.provider}};
    testing::OutputCapture out(log::Level::info);
    OfferStream offers = fetch(config, given({c.message}));
    // No offer comes from the text in any of the four cases, whether or not a warning follows.
    EXPECT_FALSE(offers.next()) << "plain text is not read for offers";
    const auto warnings = out.lines("WARNING", "veltora.sources.gmail");
    if (!c.warned) {
      EXPECT_TRUE(warnings.empty()) << c.message.sender;
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << c.provider;
    // The message begins with the mail service's name, taken from the configured provider, so the
    // same warning reads differently for the two services.
    EXPECT_THAT(warnings[0], ::testing::HasSubstr(std::string(c.provider) == "gmail" ? "Gmail : " : "Outlook : "));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("« " + subject + " »"));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("jobalerts-noreply@linkedin.com"));
    // This wording sets the case apart from an HTML mail whose layout could not be read, since the
    // user has to do something else about it.
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("sans partie HTML"));
    EXPECT_THAT(warnings[0], ::testing::HasSubstr("veltora-server gmail-dump"));
  }
}

// This suite is separate because its test calls fetch without a stream, so the mailbox is chosen
// from the configuration and not supplied by the test.
class AlertFetchMailbox : public testing::HomeTest {};

TEST_F(AlertFetchMailbox, FailsOnlyWhenRead) {
  // The mailbox is asked for its mails at the first next(), so its failure belongs to the run.
  std::optional<OfferStream> offers;
  // The optional lets the stream be built inside the macro and still exist afterwards; a variable
  // declared within the macro's statement would end with it.
  ASSERT_NO_THROW(offers.emplace(fetch(config::Config{})));
  EXPECT_THROW(offers->next(), OperationError);
}

// --- raw samples -----------------------------------------------------------------------------------

TEST(AlertDump, FileNames) {
  struct Case {
    const char* sender;
    const char* id;
    const char* name;
  };
  // The name is the sender's address, with "@" written as "_at_", followed by 12 hex digits that
  // depend on the message id alone: the rows that share an id share "666665961c49". A leading dot
  // and unsuitable characters become "_", one for each byte, so "é " gives three. "../../x" turns
  // into "_._.._x", which holds no separator and stays one plain file name. Without a sender only
  // the digits remain, after their "_".
  const Case cases[] = {
      {"LinkedIn <jobalerts-noreply@linkedin.com>", "18c0a1b2c3d4e5f6", "jobalerts-noreply_at_linkedin.com_666665961c49.html"},
      {"alerte+emploi@apec.fr", "AAkALgAAAAAAHYQDEapmEc2byACqAC-EWg0A-é", "alerte+emploi_at_apec.fr_341b81b33ea8.html"},
      {"\"Indeed\" <../../x@indeed.com>", "18c0a1b2c3d4e5f6", "_._.._x_at_indeed.com_666665961c49.html"},
      {".hidden@example.com", "18c0a1b2c3d4e5f6", "_hidden_at_example.com_666665961c49.html"},
      {"Émile <é mile@exa mple.fr>", "18c0a1b2c3d4e5f6", "___mile_at_exa_mple.fr_666665961c49.html"},
      {"", "18c0a1b2c3d4e5f6", "_666665961c49.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_name(c.sender, c.id), c.name) << c.sender;
}

TEST(AlertDump, LimitSkipsAndStaysInsideTheFolder) {
  testing::TempDir tmp;
  const auto folder = tmp.path() / "data" / "samples";
  Mailbox box;
  for (int i = 0; i < 15; ++i)
    box.mails.push_back(mail("id" + std::to_string(i), i == 2 ? std::nullopt : std::optional<std::string>(i == 5 ? "" : "<p>" + std::to_string(i) + "</p>"),
                             "s", "Jobs <../../../evil" + std::to_string(i) + "@x.fr>"));
  auto paths = dump(box.stream(), folder, 10);
  ASSERT_EQ(paths.size(), 10u);
  // Mails 2 and 5 have no content and are skipped, so the ten files come from mails 0 to 11. The
  // thirteenth mail is taken from the stream before the limit is noticed.
  EXPECT_EQ(box.pulled, 13u);  // stops at the first mail after the tenth file
  for (const auto& p : paths) {
    // The senders' names contain "../../../", so the parent folder is checked for each file and
    // not only the number of files.
    EXPECT_EQ(p.parent_path(), folder);
    EXPECT_TRUE(std::filesystem::is_regular_file(p));
  }
  EXPECT_EQ(paths[0].filename(), dump_name("<../../../evil0@x.fr>", "id0"));
  // The third file belongs to mail 3, because mail 2 was skipped without leaving a gap in the
  // list.
  EXPECT_EQ(testing::read_text(paths[2]), "<p>3</p>");
  std::size_t files = 0;
  // The count starts from the temporary folder itself, two levels above the target, and would
  // include a file that landed beside it.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 10u);

  // A file of the same name is replaced; a limit of 0 writes nothing.
  Mailbox again;
  again.mails = {mail("id0", "<p>nouveau</p>", "s", "Jobs <../../../evil0@x.fr>")};
  // The same sender and message id give the same name, so a second run replaces the sample and
  // returns the same path.
  EXPECT_EQ(dump(again.stream(), folder, 10), std::vector<std::filesystem::path>{paths[0]});
  EXPECT_EQ(testing::read_text(paths[0]), "<p>nouveau</p>");
  Mailbox zero;
  zero.mails = {mail("z", "<p>z</p>")};
  EXPECT_TRUE(dump(zero.stream(), tmp.path() / "empty", 0).empty());
  // The folder is created even when nothing is written into it.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "empty"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "empty"));
}

// --- bounds on outside markup ------------------------------------------------------------------------

TEST(AlertBounds, RealMailsAreReadWhole) {
  // readable_prefix gives the number of bytes that may be parsed, so a result equal to the size
  // means that nothing is cut. Ordinary mails must never lose an offer to the bound.
  for (const auto& c : board_mails()) EXPECT_EQ(readable_prefix(c.html), c.html.size()) << c.label;
  // Sloppy markup whose elements close each other is not deep.
  std::string sloppy = "<table>";
  // These rows leave most tags open. Read by the rules of HTML, a new row ends the one before it,
  // so the real depth stays small; a simple count of tags opened and not closed would reach
  // thousands and cut the mail.
  for (int i = 0; i < 600; ++i) sloppy += "<tr><td><font face=Arial><p><span>ligne " + std::to_string(i) + "<li><b>x";
  sloppy += "</table><ul>";
  for (int i = 0; i < 600; ++i) sloppy += "<li><b>y</b><p>z";
  EXPECT_EQ(readable_prefix(sloppy), sloppy.size());
  std::string svg = "<svg>";
  // Inside SVG a tag ending in "/>" is complete in itself. Counting it as open would make this
  // flat drawing look 600 levels deep.
  for (int i = 0; i < 600; ++i) svg += "<path d=\"M0 0\"/>";
  // The 6 is the length of the closing "</svg>".
  EXPECT_EQ(readable_prefix(svg + "</svg>"), svg.size() + 6);
}

TEST(AlertBounds, DeepMarkupIsCut) {
  const std::string offer = board_mails()[6].html;  // one Meteojob offer
  auto repeated = [](const std::string& unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::string deep[] = {
      repeated("<div>", 100000),
      repeated("<span><div></span>", 50000),               // end tags that a block ignores
      [] {
        // Each "b" has its own id because an HTML parser keeps at most three identical formatting
        // elements for reopening. With different attributes the whole series stays pending, and
        // the text at the end would reopen them nested in each other.
        std::string s;  // formatting elements closed by a block stay to be opened again
        for (int i = 0; i < 5000; ++i) s += "<div><b id=" + std::to_string(i) + "></div>";
        return s + "texte";
      }(),
      repeated("<table><tr><td><div>", 20000),
      repeated("<i><b><u><s>x</i>", 20000),  // the three left open are opened again each time
      repeated("<p>x", 150000),              // flat, but too many elements
      repeated("<li><b>x", 100000),
  };
  for (const auto& d : deep) {
    // The real offer stands in front of the excessive markup, so the checks cover both halves of
    // the rule: the tail is cut, and what came before the cut is still read.
    const std::string html = offer + d;
    // The label is limited to 40 characters, as the inputs themselves are hundreds of thousands of
    // characters long.
    ASSERT_LT(readable_prefix(html), html.size()) << d.substr(0, 40);
    auto offers = extract_offers(html);
    ASSERT_EQ(offers.size(), 1u) << d.substr(0, 40);
    EXPECT_EQ(offers[0].source_id, "23456789");
  }
  // A long address repeating a board's start is read once, not again from every repetition.
  std::string indeed = "https://x.example/", apec = indeed;
  while (indeed.size() < 300000) indeed += "indeed.fr/?jk=x&", apec += "apec.fr/detail-offre/-";
  // The value "x" is no valid id, so none of the repeated pieces may match. Nothing here measures
  // time: a search that restarts at each repetition would show as a very slow run, not as a failed
  // check.
  EXPECT_FALSE(match_board(indeed));
  // After a space a new address begins, and a valid one must still be found behind the long run of
  // failures.
  EXPECT_EQ(match_board(indeed + " https://fr.indeed.com/viewjob?jk=abcdef0123")->ids, std::vector<std::string>{"abcdef0123"});
  // The quotation mark ends the long address in the same way, and "Z9" comes from the short one
  // after it.
  EXPECT_EQ(match_board(apec + "\"apec.fr/x/detail-offre/Z9")->ids, std::vector<std::string>{"Z9"});

  // Beyond the size bound nothing is read.
  std::string big = offer + std::string(MAX_MAIL_BYTES, ' ') +
                    "<a href=\"https://www.meteojob.com/jobs/99999999\">Trop loin</a>";
  // The spaces alone fill the bound, so the second link lies beyond it, and the prefix stops
  // exactly at the limit.
  EXPECT_EQ(readable_prefix(big), MAX_MAIL_BYTES);
  // Only the offer at the start is found. Being too large shortens a mail; it does not reject it.
  EXPECT_EQ(extract_offers(big).size(), 1u);
}

}  // namespace
}  // namespace veltora::sources::alerts

// Job-alert mails into offers, beside a bare HTML5 parse of the same mails.
//
// The mails are generated here in the shapes the nine boards send: presentation tables,
// inline styles, long tracking parameters, hidden preheaders and link-heavy footers; one
// HelloWork mail of click links and one LinkedIn mail rewritten by Outlook's Safe Links.
#include "bench/ratio.hpp"
#include "veltora/http.hpp"
#include "veltora/sources/gmail_alerts.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltora::bench {
namespace {

// One invented offer, as the card functions print it. An empty salary means the offer states none,
// and each card decides how to show that.
struct Job {
  std::string title, company, city, contract, salary;
  int days;
};

// The lists below differ in length so that their combinations vary from card to card. The accents,
// slashes, dashes and middle dots are there to give the text handling non-ASCII input.
const char* const kAlertTitles[] = {
    "Développeur Java Senior H/F",         "Ingénieur DevOps confirmé",        "Comptable fournisseurs (H/F)",
    "Chef de projet SI - CDI",             "Data analyst – télétravail partiel", "Responsable contrôle de gestion F/H",
    "Technicien de maintenance industrielle", "Assistant(e) de direction bilingue", "Commercial terrain B2B H/F",
    "Infirmier diplômé d'État (IDE)",      "Product Designer senior",          "Directeur administratif et financier",
    "Préparateur de commandes",            "Cariste CACES 3 et 5",             "Ingénieur·e logiciel embarqué C++",
    "Juriste droit social",                "Chargé(e) de recrutement",         "Responsable d'agence bancaire",
};
const char* const kAlertCompanies[] = {"Acme Industries", "Groupe Delta", "Beta SAS", "OCTO Technology", "Banque Zeta",
                                  "Sodexo",          "Kiloutou",     "Doctolib", "Centre hospitalier Lyon Sud",
                                  "Eiffage Énergie", "Manpower",     "Adecco",   "Capgemini", "L'Oréal"};
const char* const kCities[] = {"Lyon (69)",      "Paris 8e (75)", "Villeurbanne (69)", "Nantes (44)",
                               "Bordeaux (33)",  "Grenoble (38)", "Toulouse (31)",     "Lille (59)",
                               "Saint-Priest (69)", "Marseille (13)", "Rennes (35)",   "Vénissieux (69)"};
const char* const kContracts[] = {"CDI", "CDD 6 mois", "Intérim", "CDI", "Alternance", "CDI", "Stage", "Freelance"};
// Every second entry is empty, so half of any eight successive jobs carry no salary.
const char* const kSalaries[] = {"45 k€ - 55 k€ par an", "", "32 000 € - 36 000 € par an", "", "14 € / heure",
                                 "", "60k/an", ""};

// Picks the fields by arithmetic alone, so each run builds the same mails. Board 1, job 2 gives k
// = 45: title 45 % 18 = 9, company 15 % 14 = 1, city 9 % 12 = 9, contract 2, salary 3 (empty), 3
// days.
Job job(int board, int i) {
  // 7 shares no factor with the 18 titles, so the first 18 jobs of a mail all have different ones.
  int k = board * 31 + i * 7;
  return {kAlertTitles[k % std::size(kAlertTitles)], kAlertCompanies[(k / 3) % std::size(kAlertCompanies)],
          kCities[(k / 5) % std::size(kCities)], kContracts[i % std::size(kContracts)],
          kSalaries[(i + board) % std::size(kSalaries)], 1 + i % 9};
}

// Deterministic filler that looks like the tokens boards put in their links.
std::string token(int seed, std::size_t n) {
  static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  // Unsigned arithmetic wraps, which keeps the sequence defined and repeatable. It depends on the
  // seed alone, so a shorter token is the beginning of a longer one with the same seed.
  unsigned x = 2166136261u ^ static_cast<unsigned>(seed);
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 16777619u + 0x9E3779B9u;
    // The lowest bits of such a generator repeat after a few steps, hence the shift. 62 leaves out
    // the array's closing NUL.
    s.push_back(chars[(x >> 11) % 62]);
  }
  return s;
}

// The same idea as token() with sixteen digits, for the identifiers that are hexadecimal in the
// links.
std::string hex(int seed, std::size_t n) {
  static constexpr char chars[] = "0123456789abcdef";
  std::string s;
  unsigned x = 0x811C9DC5u ^ static_cast<unsigned>(seed * 2654435761u);
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s.push_back(chars[(x >> 16) & 15]);
  }
  return s;
}

// Base64 with "-" and "_" and without the closing "=", so that the result can stand in a URL path
// as it is.
std::string b64url(const std::string& text) {
  // EVP_EncodeBlock() writes four characters for each started group of three bytes, then a NUL
  // that its result does not count: 5 bytes need 9 places and return 8, and one "=" is dropped
  // afterwards, leaving 7.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Whole attributes, pasted into opening tags. They are repeated on every cell and link, as mail
// markup does, and make up a good part of the bytes to parse.
constexpr const char* kTd = R"(style="padding:0 24px 0 24px;font-family:-apple-system,system-ui,Roboto,'Helvetica Neue',Arial,sans-serif;font-size:14px;line-height:1.4;color:#1f1f1f")";
constexpr const char* kLink = R"(style="color:#0a66c2;text-decoration:none;font-weight:600;font-size:16px" target="_blank" rel="noopener")";
constexpr const char* kButton = R"(style="display:inline-block;padding:8px 16px;border-radius:16px;background:#0a66c2;color:#ffffff;text-decoration:none" target="_blank")";

// Wraps the cards in a complete mail. Around them stand 15 links that are not offers: the logo,
// "Voir toutes les offres", twelve in the footer and the unsubscribe link. The extraction has to
// pass over them for the counts checked in mails() to hold.
std::string shell(const std::string& brand, const std::string& cards, int seed) {
  std::string footer;
  for (int i = 0; i < 12; ++i)
    footer += fmt::format(R"(<td style="padding:4px 8px"><a href="https://www.{}.example/footer/{}?utm_source=email&amp;utm_medium=footer&amp;utm_content={}" style="color:#666;font-size:12px">{}</a></td>)",
                          brand, i, token(seed + i, 24), i % 2 ? "Paramètres" : "Aide");
  // The arguments fill the "{}" in order, so a placeholder added to the markup needs its argument
  // at the same place. Braces of the style sheet are doubled because fmt would read single ones as
  // placeholders.
  return fmt::format(R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" lang="fr"><head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><title>Vos nouvelles offres</title>
<style type="text/css">@media only screen and (max-width:600px){{.card{{width:100% !important}} .hide{{display:none !important}}}}
body{{margin:0;padding:0;-webkit-text-size-adjust:100%}} table,td{{border-collapse:collapse;mso-table-lspace:0pt;mso-table-rspace:0pt}}</style>
<!--[if mso]><xml><o:OfficeDocumentSettings><o:PixelsPerInch>96</o:PixelsPerInch></o:OfficeDocumentSettings></xml><![endif]-->
</head><body style="margin:0;padding:0;background-color:#f3f2ef">
<div style="display:none;max-height:0;overflow:hidden">Nouvelles offres correspondant à votre alerte {}&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;</div>
<table role="presentation" width="100%" cellpadding="0" cellspacing="0" border="0" style="background-color:#f3f2ef"><tr><td align="center">
<table role="presentation" class="card" width="600" cellpadding="0" cellspacing="0" border="0" style="background:#ffffff;border-radius:8px">
<tr><td {} align="left"><a href="https://www.{}.example/?utm_source=email&amp;utm_campaign=alert"><img src="https://static.{}.example/logo.png" width="84" alt="{}" style="display:block;border:0"></a></td></tr>
<tr><td {}><h1 style="font-size:20px;margin:16px 0">Votre alerte : « développeur » à Lyon</h1><p>Voici les offres publiées depuis votre dernière visite.</p></td></tr>
{}
<tr><td {} align="center"><a href="https://www.{}.example/alerts?utm_source=email" {}>Voir toutes les offres</a></td></tr>
</table>
<table role="presentation" width="600" style="margin-top:16px"><tr>{}</tr></table>
<p style="font-size:11px;color:#888">Vous recevez cet e-mail car vous avez créé une alerte. <a href="https://www.{}.example/unsubscribe?u={}">Se désabonner</a></p>
</td></tr></table></body></html>)",
                     brand, kTd, brand, brand, brand, kTd, cards, kTd, brand, kButton, footer, brand, token(seed, 40));
}

// Cards go straight into the table of shell(), where an HTML5 parser moves content outside a row
// and cell to before the table; this wrapper keeps it in place.
std::string row(const std::string& inner) { return fmt::format("<tr><td {}>{}</td></tr>\n", kTd, inner); }

// With `dot`, company and city share one paragraph, "Groupe Delta · Marseille (13)"; without it
// each has its own. A job without a salary gets no salary line at all.
std::string meta_lines(const Job& j, bool dot) {
  std::string s = dot ? fmt::format(R"(<p style="margin:2px 0;color:#404040">{} · {}</p>)", j.company, j.city)
                      : fmt::format(R"(<p style="margin:2px 0">{}</p><p style="margin:2px 0;color:#666">{}</p>)", j.company, j.city);
  s += fmt::format(R"(<p style="margin:2px 0">{}</p>)", j.contract);
  if (!j.salary.empty()) s += fmt::format(R"(<p style="margin:2px 0;color:#057642">{}</p>)", j.salary);
  s += fmt::format(R"(<p style="margin:2px 0;color:#999;font-size:12px">Il y a {} jours</p>)", j.days);
  return s;
}

// A card with three links to one address: logo, title and button. They must come out as a single
// offer, since 25 cards are expected to give 25.
std::string linkedin_card(int i, const Job& j, bool safelinks) {
  // The base does not fit a 32-bit int, hence the LL. Card 1 gets 4012353597.
  std::string id = std::to_string(4012345678LL + i * 7919);
  std::string href = fmt::format(
      "https://www.linkedin.com/comm/jobs/view/{}/?trackingId={}%3D%3D&amp;refId={}%3D%3D&amp;lipi=urn%3Ali%3Apage%3Aemail_email_job_alert_digest_01%3B{}%3D%3D&amp;midToken=AQ{}&amp;midSig={}&amp;trk=eml-email_job_alert_digest_01-job_card-0-view_job&amp;trkEmail=eml-email_job_alert_digest_01-job_card-0-view_job-null-{}",
      id, token(i, 22), token(i + 1, 22), token(i + 2, 22), token(i + 3, 40), token(i + 4, 28), token(i + 5, 12));
  // The address was written for an HTML attribute, with "&amp;". It has to be plain before it is
  // encoded into the "url" parameter, or "amp;" would become part of the wrapped address.
  if (safelinks) {
    std::string plain;  // the address as the mail's reader sees it
    for (std::size_t p = 0; p < href.size(); ++p) {
      plain.push_back(href[p]);
      // Only the "&" was copied; this steps over "amp;", and the loop's own ++p moves on to the
      // character after it.
      if (href.compare(p, 5, "&amp;") == 0) p += 4;
    }
    href = fmt::format("https://eur02.safelinks.protection.outlook.com/?url={}&amp;data=05%7C02%7C%7C{}%7C84df9e7fe9f640afb435aaaaaaaaaaaa%7C1%7C0%7C638{}%7CUnknown%7CTWFpbGZsb3d8eyJWIjoiMC4wLjAwMDAiLCJQIjoiV2luMzIiLCJBTiI6Ik1haWwiLCJXVCI6Mn0%3D%7C0%7C%7C%7C&amp;sdata={}%3D&amp;reserved=0",
                       http::url_encode(plain), hex(i, 32), hex(i + 9, 15), token(i + 6, 43));
  }
  // Numbered placeholders let the one href serve all three links.
  return row(fmt::format(
      R"(<table role="presentation" width="100%"><tr><td width="56" valign="top"><a href="{0}"><img src="https://media.licdn.com/dms/image/{1}/company-logo_100_100/0/{2}" width="48" height="48" alt="{3}"></a></td>
<td valign="top"><a href="{0}" {4}>{5}</a>{6}<table role="presentation"><tr><td style="padding-top:8px"><a href="{0}" {7}>Voir l'offre</a></td></tr></table></td></tr></table>)",
      href, token(i, 16), hex(i, 13), j.company, kLink, j.title, meta_lines(j, true), kButton));
}

// Company and city sit in a nested table here, and the description and reply-time lines are text
// that belongs to no field of the job.
std::string indeed_card(int i, const Job& j) {
  std::string href = fmt::format("https://fr.indeed.com/rc/clk/dl?jk={}&amp;from=ja&amp;qd={}&amp;rd={}&amp;tk=1h{}&amp;alid={}&amp;bb={}",
                                 hex(i, 16), token(i, 60), token(i + 1, 40), token(i + 2, 10), hex(i + 3, 24), token(i + 4, 30));
  return row(fmt::format(
      R"(<table role="presentation" width="100%" style="border-bottom:1px solid #eee"><tr><td style="padding:12px 0"><a href="{}" {}><h2 style="font-size:16px;margin:0">{}</h2></a>
<table role="presentation"><tr><td>{}</td></tr><tr><td>{}</td></tr></table>{}{}<div style="color:#595959">Vous rejoindrez une équipe dynamique. Maîtrise des outils bureautiques.</div>
<div style="color:#767676">Répond généralement dans un délai de 3 jours</div><div style="color:#767676">Il y a {} jours</div></td></tr></table>)",
      href, kLink, j.title, j.company, j.city, j.salary.empty() ? "" : "<div>" + j.salary + "</div>",
      "<div>" + j.contract + "</div>", j.days));
}

// The first link holds just an image with an empty alt, so the title can be had only from the
// second link to the same address.
std::string wttj_card(int i, const Job& j) {
  std::string href = fmt::format("https://www.welcometothejungle.com/fr/companies/{}/jobs/{}_{}?utm_source=alert&amp;utm_medium=email&amp;utm_campaign=job_alert&amp;o={}",
                                 token(i, 10), token(i + 1, 18), token(i + 2, 8), hex(i, 12));
  return row(fmt::format(R"(<div style="padding:12px;border:1px solid #e6e6e6;border-radius:4px"><a href="{}"><img src="https://cdn.wttj.example/{}.png" width="40" alt=""></a>
<a href="{}" {}>{}</a>{}<p>Télétravail occasionnel</p></div>)",
                         href, token(i, 8), href, kLink, j.title, meta_lines(j, false)));
}

// The offer's page appears only inside the "url" parameter of a tracking link. The card makes its
// own row instead of calling row(), and its city comes last, after contract and salary.
std::string apec_card(int i, const Job& j) {
  std::string target = fmt::format("https://www.apec.fr/candidat/recherche-emploi.html/emploi/detail-offre/{}W?xtor=EPR-14-[{}]", 176552437 + i, token(i, 12));
  std::string href = fmt::format("https://t.apec.fr/r/?id=h{}&amp;p1={}&amp;url={}", token(i, 8), hex(i, 12), http::url_encode(target));
  // A missing salary is spelled out here, so the cell holds words that are not an amount.
  return fmt::format(R"(<tr><td {}><table role="presentation" width="100%"><tr><td><a href="{}" {}>{}</a></td></tr><tr><td>{}</td></tr><tr><td>{}</td></tr><tr><td>{}</td></tr><tr><td>{}</td></tr>
<tr><td><a href="{}" {}>Voir l'offre</a></td></tr></table></td></tr>
)",
                     kTd, href, kLink, j.title, j.company, j.contract, j.salary.empty() ? "Salaire non communiqué" : j.salary,
                     j.city, href, kButton);
}

// Two forms of one board's mail: links straight to the offer's page, or, with `click`, links whose
// last path segment is the page's address in URL-safe base64.
std::string hellowork_card(int i, const Job& j, bool click) {
  std::string page = fmt::format("https://www.hellowork.com/fr-fr/emplois/{}.html", 51234567 + i);
  // The encoded address takes a bare "&" because no HTML parser sees it; the direct one stands in
  // an attribute and needs "&amp;". Every fourth click link names another campaign.
  std::string href =
      click ? fmt::format("https://emails.hellowork.com/clic/{}/{}/{}", 10000 + i, hex(i, 8),
                          b64url(page + "?utm_source=alerte&utm_medium=email&utm_campaign=" +
                                 (i % 4 == 0 ? "Interim_Selection" : "daily_alert")))
            : page + "?utm_source=alerte&amp;utm_medium=email&amp;utm_campaign=daily";
  // A button whose link leads nowhere, so the title's link alone carries the address.
  std::string after = click ? fmt::format(R"(<a href="#" {}>Voir l'offre</a>)", kButton) : "";
  // The day stays within 1 to 28 and is padded to two digits: card 9005 reads "Publiée le 18/03".
  return row(fmt::format(R"(<a href="{}" {}>{}</a><br>{} · {}<br>{}<br>Publiée le {:02d}/03{})", href, kLink, j.title,
                         j.company, j.city, j.contract, 1 + i % 28, after));
}

// Title and button have different opaque addresses for the same offer. Nothing in the addresses
// ties them together, yet 15 cards must give 15 offers, not 30.
std::string cadremploi_card(int i, const Job& j) {
  std::string a = fmt::format("https://alertes.cadremploi.fr/tr/cl/{}", token(i, 48));
  std::string b = fmt::format("https://alertes.cadremploi.fr/tr/cl/{}", token(i + 100, 48));
  // The button's text is in capitals with a typographic apostrophe, unlike the "Voir l'offre" of
  // other cards.
  return row(fmt::format(R"(<a href="{}" {}>{}</a><p>{}</p><p>{}</p><p>{}</p><a href="{}" {}>VOIR L’OFFRE</a>)", a, kLink,
                         j.title, j.company, j.city, j.contract, b, kButton));
}

// For boards whose cards differ only in their address. `href` goes into the attribute unchanged,
// so the caller writes "&amp;" where it wants an escaped "&".
std::string simple_card(const std::string& href, const Job& j) {
  return row(fmt::format(R"(<a href="{}" {}>{}</a>{}<a href="{}" {}>Postuler</a>)", href, kLink, j.title, meta_lines(j, true), href,
                         kButton));
}

// Builds the eleven mails. Their order and card counts are matched by position with the `expected`
// table in mails(), so the two have to change together.
std::vector<std::string> alert_mails() {
  std::vector<std::string> mails;
  auto build = [&](int board, const char* brand, int n, auto card) {
    std::string cards;
    // The card gets a number offset by 1000 per board, which keeps identifiers from repeating
    // between the two mails of one brand; job() gets the plain index.
    for (int i = 0; i < n; ++i) cards += card(board * 1000 + i, job(board, i));
    mails.push_back(shell(brand, cards, board));
  };
  build(0, "linkedin", 25, [](int i, const Job& j) { return linkedin_card(i, j, false); });
  build(1, "indeed", 20, [](int i, const Job& j) { return indeed_card(i, j); });
  build(2, "welcometothejungle", 15, [](int i, const Job& j) { return wttj_card(i, j); });
  build(3, "apec", 15, [](int i, const Job& j) { return apec_card(i, j); });
  build(4, "hellowork", 20, [](int i, const Job& j) { return hellowork_card(i, j, false); });
  build(5, "cadremploi", 15, [](int i, const Job& j) { return cadremploi_card(i, j); });
  build(6, "meteojob", 15, [](int i, const Job& j) {
    return simple_card(fmt::format("https://www.meteojob.com/jobs/{}?utm_source=alert&amp;utm_medium=email", 23456789 + i), j);
  });
  build(7, "jobleads", 15, [](int i, const Job& j) {
    return simple_card(fmt::format("https://www.jobleads.com/fr/job/{}--lyon--{}?utm_source=alert", token(i, 20), hex(i, 24)), j);
  });
  // The offset is already in `i`, so the first offer here is numbered 8186XKWN.
  build(8, "francetravail", 20, [](int i, const Job& j) {
    return simple_card(fmt::format("https://candidat.francetravail.fr/offres/recherche/detail/{}{}?at_medium=email", 186 + i, "XKWN"), j);
  });
  // The last two mails reuse brands from above with rewritten links, so the cost of unwrapping
  // addresses is part of the measurement.
  build(9, "hellowork", 20, [](int i, const Job& j) { return hellowork_card(i, j, true); });
  build(10, "linkedin", 25, [](int i, const Job& j) { return linkedin_card(i, j, true); });
  return mails;
}

// Built and checked once, on the first call. Both benchmarks call it ahead of their timed loop, so
// generating the mails is not measured.
const std::vector<std::string>& mails() {
  static const std::vector<std::string> m = [] {
    auto all = alert_mails();
    // Each mail must give the offers it holds, or the comparison means nothing.
    const std::size_t expected[] = {25, 20, 15, 15, 20, 15, 15, 15, 20, 20, 25};
    // Each mail needs its entry in the table above, which is read by the same index.
    for (std::size_t k = 0; k < all.size(); ++k) {
      std::size_t got = sources::alerts::extract_offers(all[k]).size();
      // The exception leaves the static uninitialized, so a later call builds and checks the mails
      // again.
      if (got != expected[k]) throw std::logic_error(fmt::format("courriel {} : {} offres au lieu de {}", k, got, expected[k]));
    }
    return all;
  }();
  return m;
}

// Size of one pass over all the mails; multiplied by the iterations it gives the bytes a benchmark
// has read.
std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& m : mails()) n += m.size();
  return n;
}

// One iteration covers the whole set of mails, so the reported time is for all eleven together,
// not for one.
void BM_AlertMailsToOffers(benchmark::State& state) {
  const auto& all = mails();
  std::size_t offers = 0;
  for (auto _ : state)
    for (const auto& m : all) {
      auto o = sources::alerts::extract_offers(m, std::nullopt, std::string("18c0a1b2c3d4e5f6"));
      offers += o.size();
      // Keeps the compiler from dropping an extraction whose offers are otherwise only counted.
      benchmark::DoNotOptimize(o.data());
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
  // `offers` has summed over all iterations already, so unlike the bytes it is not multiplied.
  state.SetItemsProcessed(static_cast<int64_t>(offers));
  state.counters["mails_kB"] = static_cast<double>(total_bytes()) / 1024.0;
}
BENCHMARK(BM_AlertMailsToOffers)->Unit(benchmark::kMillisecond);

// The baseline: the same mails in the same loop, but only building and freeing Gumbo's tree.
void BM_GumboParseOnly(benchmark::State& state) {
  const auto& all = mails();
  for (auto _ : state)
    for (const auto& m : all) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, m.data(), m.size());
      benchmark::DoNotOptimize(out);
      // Freed inside the loop, so the baseline's time includes it. The options must be those of
      // the parse, since they hold the deallocator.
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_GumboParseOnly)->Unit(benchmark::kMillisecond);
// The initializer runs at program start. The names are plain strings that must follow any renaming
// of the two functions above.
const bool kAlertsRatio = add_ratio("BM_AlertMailsToOffers", "BM_GumboParseOnly", 2.0);

}  // namespace
}  // namespace veltora::bench

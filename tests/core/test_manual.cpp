#include "veltora/manual.hpp"

#include "support/fixtures.hpp"
#include "support/http_stub.hpp"
#include "support/model_answer.hpp"
#include "support/pdf.hpp"
#include "veltora/config.hpp"
#include "veltora/db.hpp"
#include "veltora/enrich.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/llm.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/text.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltora::manual {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::HttpStub;
using test::StubRequest;
using test::StubResponse;
using veltora::testing::make_pdf;
using veltora::testing::model_json;
using veltora::testing::write_text;

const std::string CV = "Jeanne Martin developpeuse Python";
const std::string AUTH = "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)";

Json facts(const std::string& title, const std::string& company = "", bool is_offer = true) {
  return Json{{"is_job_offer", is_offer}, {"title", title},      {"company", company},
              {"location", " Lyon "},     {"contract_type", ""}, {"salary", "45 k€"}};
}

Json score(int value) {
  return Json{{"score", value},       {"verdict", "postuler"}, {"language", "fr"},   {"seniority", "confirme"},
              {"salary", "acceptable"}, {"reasons", Json::array({"Python"})}, {"concerns", Json::array()}};
}

std::string page(const std::string& head, const std::string& body) {
  return "<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

std::string ld_json(const Json& value) {
  return "<script type=\"application/ld+json\">" + value.dump() + "</script>";
}

bool is_extraction(const StubRequest& r) {
  return r.json()["output_config"]["format"]["schema"]["properties"].contains("is_job_offer");
}

class ManualTest : public veltora::testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // The offer pages are stubs on 127.0.0.1.
    veltora::testing::set_env("VELTORA_ALLOW_LOCAL_FETCH", "1");
    model_ = std::make_unique<HttpStub>();
    site_ = std::make_unique<HttpStub>();
    use_dotenv({{"ANTHROPIC_BASE_URL", model_->url()},
                {"ANTHROPIC_API_KEY", "sk-ant-test"},
                {"VELTORA_FT_SITE_URL", site_->url()}});
    write_text(home_ / "cv.pdf", make_pdf({CV}));
    write_config("[profile]\ncv_fr = \"" + (home_ / "cv.pdf").string() + "\"\n");
    // The extraction and the scoring are told apart by their schema.
    model_->on("POST", "/v1/messages", [this](const StubRequest& r) {
      return StubResponse::json(model_json(is_extraction(r) ? extraction_ : scoring_));
    });
  }
  void TearDown() override {
    model_.reset();
    site_.reset();
    HomeTest::TearDown();
  }

  void write_config(const std::string& text) {
    write_text(home_ / "config.toml", "[scoring]\nmodel = \"claude-haiku-5-5\"\neffort = \"medium\"\n\n" + text);
    cfg_ = config::load_config();
  }

  std::vector<Json> model_requests(bool extraction) {
    std::vector<Json> out;
    for (const auto& r : model_->requests("POST", "/v1/messages"))
      if (is_extraction(r) == extraction) out.push_back(r.json());
    return out;
  }
  std::optional<db::Row> offer(long long id) {
    db::Db db = db::connect(cfg_.db_path);
    return db.query_one("SELECT * FROM offers WHERE id = ?", {id});
  }
  std::vector<db::Row> offers() {
    db::Db db = db::connect(cfg_.db_path);
    return db.query("SELECT * FROM offers ORDER BY id");
  }
  std::vector<db::Row> usage() {
    db::Db db = db::connect(cfg_.db_path);
    return db.query("SELECT task, offer_id, model FROM llm_usage ORDER BY id");
  }
  std::string link(const std::string& path) { return site_->url(path); }

  void expect_error(const std::function<void()>& f, const std::string& message) {
    veltora::testing::expect_error<OperationError>(f, message);
  }

  std::unique_ptr<HttpStub> model_;
  std::unique_ptr<HttpStub> site_;
  config::Config cfg_;
  Json extraction_ = facts("Développeur Python", "Acme");
  Json scoring_ = score(77);
};

// --- page reading ----------------------------------------------------------------------

TEST(ManualPage, SourceIdIsTheHeadOfTheSha256) {
  EXPECT_EQ(source_id("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(source_id(""), "e3b0c44298fc1c14");
}

TEST(ManualPage, PageTextTable) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"main wins, page furniture goes",
       page("<style>p{}</style>",
            "<header>Menu</header><nav>Accueil</nav><article>Autre</article>"
            "<main><h1>Développeur</h1><script>var x;</script><noscript>JS</noscript><svg><text>logo</text></svg>"
            "<p>Nous cherchons</p><form><button>Postuler</button></form><ul><li>Python</li><li>SQL</li></ul></main>"
            "<footer>Mentions</footer>"),
       "Développeur\nNous cherchons\n• Python\n• SQL"},
      {"article without main", page("", "<div>Bandeau</div><article><p>Le poste</p></article>"), "Le poste"},
      {"a main inside removed furniture is not taken",
       page("", "<nav><main>Lien</main></nav><article>Offre</article>"), "Offre"},
      {"body without main or article", page("", "<div>Un</div><div>Deux</div><footer>Pied</footer>"), "Un\nDeux"},
      {"escaped markup stays text", page("", "<main><p>a &lt;b&gt; c &amp; d</p></main>"), "a <b> c & d"},
      {"comments and templates are no text", page("", "<main><!-- note -->Texte<template>Gabarit</template></main>"),
       "Texte"},
      {"unknown elements keep their text", page("", "<main><job-card>Carte</job-card></main>"), "Carte"},
      {"only furniture", page("", "<header>Menu</header><form><label>E-mail</label><input><button>Connexion</button></form>  \n "), ""},
      {"not even a document", "texte seul", "texte seul"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text(c.html), c.text) << c.name;
}

TEST(ManualPage, DeepPageIsRefusedWithoutCrashing) {
  std::string html;
  for (int i = 0; i < 200000; ++i) html += "<div>";
  EXPECT_THROW(page_text(html), InputError);
}

TEST_F(ManualTest, FetchReadsThePostingWithItsFacts) {
  const Json posting = {{"@type", "JobPosting"},
                        {"title", "Développeuse Python"},
                        {"hiringOrganization", {{"@type", "Organization"}, {"name", "Acme"}}},
                        {"jobLocation", {{"@type", "Place"}, {"address", {{"addressLocality", "Lyon"}}}}},
                        {"employmentType", Json::array({"FULL_TIME", "CONTRACTOR"})},
                        {"description", "<p>Nous cherchons</p><ul><li>Python</li></ul>"}};
  site_->on("GET", "/offre", StubResponse::text(page(ld_json(Json{{"@graph", Json::array({posting})}}), "<main>Ignoré</main>"), 200,
                                                "text/html; charset=utf-8"));
  EXPECT_EQ(fetch(link("/offre")),
            "Intitulé : Développeuse Python\n"
            "Entreprise : Acme\n"
            "Lieu : {\"@type\": \"Place\", \"address\": {\"addressLocality\": \"Lyon\"}}\n"
            "Contrat : ['FULL_TIME', 'CONTRACTOR']\n"
            "\n"
            "Nous cherchons\n• Python");
  const auto sent = site_->requests("GET", "/offre");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].header("User-Agent").value_or(""), HasSubstr("Chrome/129"));
  EXPECT_EQ(sent[0].header("Accept-Language"), "fr-FR,fr;q=0.9");
}

TEST_F(ManualTest, FetchHeadTable) {
  struct Case {
    const char* name;
    Json posting;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"organisation given as a text, one contract, a salary",
       {{"hiringOrganization", "Acme"},
        {"employmentType", "CDI"},
        {"baseSalary", {{"currency", "EUR"}, {"value", 45000}}}},
       "Entreprise : Acme\nContrat : CDI\nSalaire : {\"currency\": \"EUR\", \"value\": 45000}"},
      {"empty values write no line, and no head means no empty line",
       {{"title", ""}, {"hiringOrganization", {{"name", ""}}}, {"employmentType", Json::array()}, {"jobLocation", Json()}},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    Json posting = c.posting;
    posting["@type"] = "JobPosting";
    posting["description"] = "Texte";
    const std::string path = "/p" + std::to_string(++n);
    site_->on("GET", path, StubResponse::text(page(ld_json(posting), "")));
    EXPECT_EQ(fetch(link(path)), c.head.empty() ? "Texte" : c.head + "\n\nTexte") << c.name;
  }
}

TEST_F(ManualTest, FetchFallsBackAndRefuses) {
  // A posting whose description is empty: the page's readable text.
  site_->on("GET", "/vide",
            StubResponse::text(page(ld_json({{"@type", "JobPosting"}, {"description", ""}}),
                                    "<nav>Menu</nav><main><p>Le vrai texte</p></main>")));
  EXPECT_EQ(fetch(link("/vide")), "Le vrai texte");

  site_->on("GET", "/absente", StubResponse::status_only(404));
  expect_error([&] { fetch(link("/absente")); }, "Page inaccessible (HTTP 404) : colle plutôt le texte de l'offre");
  site_->on("GET", "/blanche", StubResponse::text(page("", "<header>Connexion</header>  <div> \u00a0 </div>")));
  expect_error([&] { fetch(link("/blanche")); },
               "Aucune description trouvée sur la page : colle plutôt le texte de l'offre");
  // Followed redirects end on the page.
  site_->on("GET", "/ancienne", StubResponse::redirect(link("/vide")));
  EXPECT_EQ(fetch(link("/ancienne")), "Le vrai texte");
}

TEST_F(ManualTest, FranceTravailLinkAsksTheDescriptionService) {
  site_->on("GET", "/api-descriptifoffre/offre/123ABC",
            StubResponse::json({{"descriptif", "Poste de développeur"}, {"syntheseContrat", "CDI"}}));
  const std::string ft = "https://candidat.francetravail.fr/offres/recherche/detail/123ABC";
  EXPECT_EQ(fetch(ft), "Contrat : CDI\n\nPoste de développeur");
  expect_error([&] { fetch("https://candidat.francetravail.fr/offres/recherche/detail/404X"); },
               "Aucune description trouvée sur la page : colle plutôt le texte de l'offre");
}

// --- adding ------------------------------------------------------------------------------

TEST_F(ManualTest, AddFromALinkStoresAndScoresTheOffer) {
  site_->on("GET", "/offre",
            StubResponse::text(page(ld_json({{"@type", "JobPosting"}, {"title", "Dev"}, {"description", "<p>Go</p>"}}),
                                    "")));
  const std::string url = link("/offre");
  const Added added = add(cfg_, "  " + url + " ", std::nullopt);
  // Two answers of 10000 input and 1000 output tokens on claude-haiku-5-5.
  EXPECT_DOUBLE_EQ(added.cost_usd, 0.003);

  const auto extraction = model_requests(true);
  ASSERT_EQ(extraction.size(), 1u);
  EXPECT_EQ(extraction[0]["model"], "claude-haiku-5-5");
  EXPECT_EQ(extraction[0]["output_config"]["effort"], "low");
  EXPECT_EQ(extraction[0]["system"].dump(), Json::array({Json{{"type", "text"}, {"text", std::string(SYSTEM)}}}).dump());
  EXPECT_EQ(extraction[0]["messages"][0]["content"], "Intitulé : Dev\n\nGo");
  EXPECT_EQ(extraction[0]["output_config"]["format"]["schema"].dump(),
            R"({"type":"object","properties":{)"
            R"("is_job_offer":{"type":"boolean","description":"Le texte contient-il bien une offre d'emploi ?"},)"
            R"("title":{"type":"string","description":"Intitulé du poste, sans « H/F »"},)"
            R"("company":{"type":"string","description":"Entreprise qui recrute, vide si inconnue"},)"
            R"("location":{"type":"string","description":"Ville ou lieu de travail, vide si inconnu"},)"
            R"("contract_type":{"type":"string","description":"CDI, CDD, freelance, alternance…, vide si inconnu"},)"
            R"("salary":{"type":"string","description":"Salaire tel qu'annoncé, vide s'il n'est pas indiqué"}},)"
            R"("required":["is_job_offer","title","company","location","contract_type","salary"],)"
            R"("additionalProperties":false})");
  const auto scoring = model_requests(false);
  ASSERT_EQ(scoring.size(), 1u);
  EXPECT_EQ(scoring[0]["output_config"]["effort"], "medium");
  EXPECT_EQ(scoring[0]["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_THAT(scoring[0]["system"][0]["text"].get<std::string>(), HasSubstr(CV));
  EXPECT_EQ(scoring[0]["messages"][0]["content"],
            "Intitulé : Développeur Python\nEntreprise : Acme\nLieu : Lyon\nContrat : non précisé\n"
            "Salaire : 45 k€\nVue sur : manuel\n\nDescription :\nIntitulé : Dev\n\nGo");

  const auto row = offer(added.id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("source"), "manuel");
  EXPECT_EQ(row->str("source_id"), source_id(url));
  EXPECT_EQ(row->str("title"), "Développeur Python");
  EXPECT_EQ(row->str("url"), url);
  EXPECT_EQ(row->str("company"), "Acme");
  EXPECT_EQ(row->str("location"), "Lyon");
  EXPECT_TRUE(row->is_null("contract_type"));
  EXPECT_EQ(row->str("salary"), "45 k€");
  EXPECT_EQ(row->str("description"), "Intitulé : Dev\n\nGo");
  EXPECT_TRUE(row->is_null("published_at"));
  EXPECT_TRUE(row->is_null("via"));
  EXPECT_EQ(row->str("raw"), "{}");
  EXPECT_EQ(row->str("status"), "new");
  EXPECT_EQ(row->integer("score"), 77);
  EXPECT_EQ(row->str("verdict"), "postuler");

  const auto rows = usage();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].str("task"), "extract");
  EXPECT_EQ(rows[0].integer("offer_id"), added.id);
  EXPECT_EQ(rows[1].str("task"), "score");
  EXPECT_EQ(rows[1].integer("offer_id"), added.id);
}

TEST_F(ManualTest, PastedTextWinsAndIsCut) {
  extraction_ = facts("Dev", "");  // no company: no fingerprint, no duplicate
  std::string long_text;
  for (int i = 0; i < 30000; ++i) long_text += i % 3 ? "a" : "é";
  const std::string cut = text::cut(long_text, MAX_TEXT);

  // A link and a text: the text, no request for the page, the identifier from the link.
  const Added with_link = add(cfg_, link("/jamais"), "  Texte collé de l'offre  ");
  EXPECT_EQ(site_->count(), 0u);
  EXPECT_EQ(offer(with_link.id)->str("source_id"), source_id(link("/jamais")));
  EXPECT_EQ(offer(with_link.id)->str("description"), "Texte collé de l'offre");

  const Added alone = add(cfg_, std::nullopt, long_text);
  EXPECT_EQ(offer(alone.id)->str("source_id"), source_id(cut));
  EXPECT_EQ(offer(alone.id)->str("description"), cut);
  EXPECT_EQ(offer(alone.id)->str("url"), "");
  EXPECT_EQ(model_requests(true).back()["messages"][0]["content"], cut);
  // The same text again finds the same offer.
  EXPECT_EQ(add(cfg_, "", long_text).id, alone.id);
  EXPECT_EQ(offers().size(), 2u);
}

TEST_F(ManualTest, SameLinkTwiceCompletesTheOfferAndScoresAgain) {
  site_->on("GET", "/offre", StubResponse::text(page("", "<main>Première version</main>")));
  site_->on("GET", "/offre", StubResponse::text(page("", "<main>Seconde version</main>")));
  extraction_ = facts("Dev", "");
  const Added first = add(cfg_, link("/offre"), std::nullopt);
  EXPECT_TRUE(offer(first.id)->is_null("company"));

  extraction_ = facts("Autre titre", "Acme");
  scoring_ = score(42);
  const Added second = add(cfg_, link("/offre"), std::nullopt);
  EXPECT_EQ(second.id, first.id);
  ASSERT_EQ(offers().size(), 1u);
  const auto row = offer(first.id);
  EXPECT_EQ(row->str("description"), "Seconde version");
  EXPECT_EQ(row->str("company"), "Acme");  // an empty field filled
  EXPECT_EQ(row->str("title"), "Dev");     // the rest kept
  EXPECT_EQ(row->integer("score"), 42);
  EXPECT_EQ(model_requests(false).size(), 2u);
}

TEST_F(ManualTest, DuplicateOfADismissedOfferRevivesIt) {
  long long earlier = 0;
  {
    db::Db db = db::connect(cfg_.db_path);
    models::Offer o;
    o.source = "adzuna";
    o.source_id = "a1";
    o.title = "Développeur Python H/F";
    o.url = "https://adzuna.example/1";
    o.company = "ACME";
    o.description = "Une description plus longue que le texte collé, venue d'Adzuna.";
    store::offers::upsert(db, o);
    earlier = db.last_insert_rowid();
    db.execute("UPDATE offers SET status = 'dismissed', status_updated_at = '2020-01-01 00:00:00', score = 10, "
               "verdict = 'ecarter' WHERE id = ?",
               {earlier});
    db.commit();
  }
  const Added added = add(cfg_, std::nullopt, "Développeur Python chez Acme");
  EXPECT_EQ(added.id, earlier);
  const auto row = offer(earlier);
  EXPECT_EQ(row->str("status"), "new");
  EXPECT_NE(row->str("status_updated_at"), "2020-01-01 00:00:00");
  EXPECT_EQ(row->integer("score"), 77);
  const auto all = offers();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].str("source"), "manuel");
  EXPECT_EQ(all[1].integer("duplicate_of"), earlier);
  // The canonical offer is scored on its best description and every origin.
  EXPECT_THAT(model_requests(false).at(0)["messages"][0]["content"].get<std::string>(),
              HasSubstr("Vue sur : adzuna,manuel\n\nDescription :\nUne description plus longue"));
  for (const auto& u : usage()) EXPECT_EQ(u.integer("offer_id"), earlier);
}

TEST_F(ManualTest, StatusOtherThanDismissedIsKept) {
  const Added first = add(cfg_, std::nullopt, "Texte A");
  {
    db::Db db = db::connect(cfg_.db_path);
    db.execute("UPDATE offers SET status = 'applied', status_updated_at = 'x' WHERE id = ?", {first.id});
    db.commit();
  }
  add(cfg_, std::nullopt, "Texte A");
  EXPECT_EQ(offer(first.id)->str("status"), "applied");
  EXPECT_EQ(offer(first.id)->str("status_updated_at"), "x");
}

TEST_F(ManualTest, InputRefusalsAskNothing) {
  struct Case {
    std::optional<std::string> link, text;
    std::string message;
  };
  const std::string need = "Indique le lien de l'offre ou colle son texte";
  const std::string scheme = "Le lien doit commencer par http:// ou https://";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, need},
      {"  ", " \n ", need},
      {"HTTPS://acme.fr/offre", std::nullopt, scheme},
      {"ftp://acme.fr/offre", "du texte", scheme},
      {"javascript:alert(1)", std::nullopt, scheme},
      {"file:///etc/passwd", std::nullopt, scheme},
      {"acme.fr/offre", std::nullopt, scheme},
  };
  for (const auto& c : cases) expect_error([&] { add(cfg_, c.link, c.text); }, c.message);
  EXPECT_EQ(model_->count(), 0u);
  EXPECT_EQ(site_->count(), 0u);
  EXPECT_TRUE(offers().empty());
}

TEST_F(ManualTest, NotAnOfferIsRefusedButItsUsageKept) {
  site_->on("GET", "/connexion", StubResponse::text(page("", "<main>Connectez-vous</main>")));
  extraction_ = facts("Connexion", "", false);
  expect_error([&] { add(cfg_, link("/connexion"), std::nullopt); },
               "Ce texte ne ressemble pas à une offre d'emploi (connexion requise ?) : colle plutôt le texte de l'offre");
  extraction_ = facts("   ", "Acme", true);
  expect_error([&] { add(cfg_, std::nullopt, "Bonjour"); }, "Ce texte ne ressemble pas à une offre d'emploi");
  EXPECT_TRUE(offers().empty());
  const auto rows = usage();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& u : rows) {
    EXPECT_EQ(u.str("task"), "extract");
    EXPECT_TRUE(u.is_null("offer_id"));
  }
  EXPECT_TRUE(model_requests(false).empty());
}

TEST_F(ManualTest, ModelFailures) {
  const Json auth_error = Json{{"type", "error"}, {"error", {{"type", "authentication_error"}}}};
  model_->reset();
  model_->on("POST", "/v1/messages", StubResponse::json(auth_error, 401));
  expect_error([&] { add(cfg_, std::nullopt, "Texte"); }, AUTH);
  EXPECT_TRUE(offers().empty());
  EXPECT_TRUE(usage().empty());

  // Refused at the scoring: the offer and the extraction's usage stay.
  model_->reset();
  model_->on("POST", "/v1/messages", [&](const StubRequest& r) {
    return is_extraction(r) ? StubResponse::json(model_json(extraction_)) : StubResponse::json(auth_error, 401);
  });
  expect_error([&] { add(cfg_, std::nullopt, "Texte"); }, AUTH);
  ASSERT_EQ(offers().size(), 1u);
  EXPECT_TRUE(offers()[0].is_null("score"));
  ASSERT_EQ(usage().size(), 1u);

  // An answer that is not JSON is the model's fault.
  model_->reset();
  model_->on("POST", "/v1/messages", StubResponse::json(Json{
                                          {"content", Json::array({Json{{"type", "text"}, {"text", "pas du JSON"}}})},
                                          {"stop_reason", "end_turn"},
                                          {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}));
  EXPECT_THROW(add(cfg_, std::nullopt, "Autre texte"), LLMError);
  EXPECT_EQ(offers().size(), 1u);
}

TEST_F(ManualTest, MissingCvKeepsTheOfferUnscored) {
  write_config("");
  expect_error([&] { add(cfg_, std::nullopt, "Texte"); }, "CV introuvable : renseigne [profile] cv_fr dans config.toml");
  ASSERT_EQ(offers().size(), 1u);
  EXPECT_TRUE(offers()[0].is_null("score"));
  ASSERT_EQ(usage().size(), 1u);
  EXPECT_EQ(usage()[0].str("task"), "extract");
}

TEST_F(ManualTest, RelativeCvPathLiesInTheDataFolder) {
  write_config("[profile]\ncv_fr = \"cv.pdf\"\n");
  const Added r = add(cfg_, std::nullopt, "Texte");
  EXPECT_EQ(offer(r.id)->integer("score"), 77);
  const auto scoring = model_requests(false);
  ASSERT_EQ(scoring.size(), 1u);
  EXPECT_THAT(scoring[0].dump(), HasSubstr(CV));
}

TEST_F(ManualTest, OneClientServesBothRequests) {
  const llm::Client client(model_->url(), "sk-ant-test", std::nullopt, {{"X-Veltora-Task", "extract"}});
  add(cfg_, std::nullopt, "Texte", &client);
  const auto sent = model_->requests("POST", "/v1/messages");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_EQ(r.header("X-Veltora-Task"), "extract");
}

// Without the test setting, links to this machine or its network are refused before any
// connection; the configured France Travail service stays reachable.
class ManualLocalTest : public ManualTest {
 protected:
  void SetUp() override {
    ManualTest::SetUp();
    veltora::testing::unset_env("VELTORA_ALLOW_LOCAL_FETCH");
  }
};

TEST_F(ManualLocalTest, LinksToLocalAddressesAreRefused) {
  site_->on("GET", "/offre", StubResponse::text(page("", "<main><p>Poste interne</p></main>")));
  const std::string port = std::to_string(site_->port());
  const std::string refused = "Page inaccessible (adresse locale refusée) : colle plutôt le texte de l'offre";
  for (const std::string& url : std::vector<std::string>{link("/offre"), "http://localhost:" + port + "/offre", "http://10.0.0.1/offre",
                                "http://[::1]:" + port + "/offre"})
    expect_error([&] { add(cfg_, url, std::nullopt); }, refused);
  // In .env the setting is not read.
  use_dotenv({{"ANTHROPIC_BASE_URL", model_->url()},
              {"ANTHROPIC_API_KEY", "sk-ant-test"},
              {"VELTORA_FT_SITE_URL", site_->url()},
              {"VELTORA_ALLOW_LOCAL_FETCH", "1"}});
  expect_error([&] { add(cfg_, link("/offre"), std::nullopt); }, refused);
  EXPECT_EQ(site_->count("GET", "/offre"), 0u);
  EXPECT_EQ(model_->count(), 0u);
  EXPECT_TRUE(offers().empty());

  site_->on("GET", "/api-descriptifoffre/offre/123ABC", StubResponse::json({{"descriptif", "Poste de développeur"}}));
  EXPECT_EQ(fetch("https://candidat.francetravail.fr/offres/recherche/detail/123ABC"), "Poste de développeur");
}

TEST_F(ManualTest, TransportFailuresPassUnchanged) {
  site_->on("GET", "/coupe", StubResponse::drop());
  EXPECT_THROW(add(cfg_, link("/coupe"), std::nullopt), http::TransportError);
  // A page above the enrichment's size bound is not read.
  site_->on("GET", "/enorme", StubResponse::text(std::string(enrich::PAGE_MAX_BODY + 1, 'x')));
  EXPECT_THROW(add(cfg_, link("/enorme"), std::nullopt), http::TooLargeError);
  EXPECT_EQ(model_->count(), 0u);
  EXPECT_TRUE(offers().empty());
}

}  // namespace
}  // namespace veltora::manual

// Reply reading on a store of two months of offers: the index of the offers beside the same
// rows read through the C API and normalised, candidate ranking per mail beside the
// normalisation of the mail's own words, and the text of a heavy newsletter body beside
// gumbo's parse of it alone.
#include "bench/ratio.hpp"
#include "veltora/db.hpp"
#include "veltora/models.hpp"
#include "veltora/replies.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <gumbo.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

namespace veltora::bench {
namespace {

namespace fs = std::filesystem;

const char* const kReplyTitles[] = {"Développeur Java H/F", "Chef de projet digital", "Comptable fournisseurs",
                               "Data analyst", "Technicien de maintenance", "Assistant de direction",
                               "Ingénieur logiciel embarqué", "Responsable d'agence"};
const char* const kReplyCompanies[] = {"Acme", "Globex", "Initech", "Hooli", "Umbrella", "Stark Industries",
                                  "Wayne Enterprises", "Cyberdyne", "Soylent", "Tyrell"};

struct Store {
  fs::path folder;
  db::Db db;
  ~Store() {
    db.close();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// 15,000 canonical offers, one in ten an application.
Store& store() {
  static Store s;
  if (s.db.is_open()) return s;
  std::string tmpl = (fs::temp_directory_path() / "veltora-bench-replies-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  s.folder = tmpl;
  s.db = db::connect(s.folder / "veltora.db");
  for (int i = 0; i < 15000; ++i)
    s.db.execute(
        "INSERT INTO offers (source, source_id, title, company, url, fetched_at, status) "
        "VALUES ('adzuna', ?, ?, ?, 'https://x', datetime('now', '-10 days'), ?)",
        {std::to_string(i), fmt::format("{} {}", kReplyTitles[i % 8], i), fmt::format("{} {}", kReplyCompanies[i % 10], i % 700),
         i % 10 == 0 ? "applied" : "new"});
  s.db.commit();
  return s;
}

replies::Mail mail() {
  std::string text;
  while (text.size() < 5500) text += "Merci pour votre candidature au poste de développeur Java chez Globex. ";
  return {"1", "2026-03-01 10:00:00", "Globex Recrutement <jobs@globex.com>", "Votre candidature : Data analyst",
          text, ""};
}

void BM_IndexOf15000Offers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(replies::OfferIndex(store().db));
}
BENCHMARK(BM_IndexOf15000Offers)->Unit(benchmark::kMillisecond);

// The floor: the rows the index considers, stepped through the C API, their title, company
// and employer normalised (the words the index keeps come from those).
void BM_IndexRowsNormalizedCApi15000(benchmark::State& state) {
  sqlite3* db = store().db.handle();
  std::size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, title, company, employer, status, applied_at FROM offers WHERE duplicate_of IS NULL "
                       "AND (status IN ('applied', 'interview', 'offer', 'rejected') OR fetched_at >= "
                       "datetime('now', '-60 days')) ORDER BY id DESC",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW)
      for (int column : {1, 2, 3})
        if (const auto* v = sqlite3_column_text(stmt, column))
          bytes += models::normalize(std::string_view(reinterpret_cast<const char*>(v),
                                                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))))
                       .size();
    sqlite3_finalize(stmt);
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_IndexRowsNormalizedCApi15000)->Unit(benchmark::kMillisecond);
const bool kIndexRatio = add_ratio("BM_IndexOf15000Offers", "BM_IndexRowsNormalizedCApi15000", 3.5);

void BM_CandidatesOfOneMail(benchmark::State& state) {
  const replies::OfferIndex index(store().db);
  const replies::Mail m = mail();
  for (auto _ : state) benchmark::DoNotOptimize(index.candidates(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CandidatesOfOneMail)->Unit(benchmark::kMicrosecond);

// The floor: the mail's sender, subject and text normalised, as its words come from them.
void BM_MailNormalized(benchmark::State& state) {
  const replies::Mail m = mail();
  for (auto _ : state) {
    benchmark::DoNotOptimize(models::normalize(m.sender));
    benchmark::DoNotOptimize(models::normalize(m.subject));
    benchmark::DoNotOptimize(models::normalize(m.text));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MailNormalized)->Unit(benchmark::kMicrosecond);
const bool kCandidatesRatio = add_ratio("BM_CandidatesOfOneMail", "BM_MailNormalized", 4.0);

std::string newsletter() {
  std::string html = "<html><head><style>td{padding:0}</style></head><body><table>";
  for (int i = 0; i < 1500; ++i)
    html += fmt::format("<tr><td class=\"c\"><a href=\"https://x/{}\"><b>Offre {}</b></a>&nbsp;·&nbsp;Lyon</td></tr>\n",
                        i, i);
  html += "</table></body></html>";
  return html;
}

void BM_NewsletterText(benchmark::State& state) {
  const std::string html = newsletter();
  for (auto _ : state) benchmark::DoNotOptimize(replies::mail_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_NewsletterText)->Unit(benchmark::kMillisecond);

// The floor: gumbo's parse of the same body alone, as the reader asks for it.
void BM_NewsletterGumboParseOnly(benchmark::State& state) {
  const std::string html = newsletter();
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    benchmark::DoNotOptimize(output);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_NewsletterGumboParseOnly)->Unit(benchmark::kMillisecond);
const bool kNewsletterRatio = add_ratio("BM_NewsletterText", "BM_NewsletterGumboParseOnly", 1.5);

}  // namespace
}  // namespace veltora::bench

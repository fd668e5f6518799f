// Reply reading on a store of two months of offers: candidate ranking per mail, and the text
// of a heavy newsletter body.
#include "veltora/db.hpp"
#include "veltora/replies.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>

namespace veltora::bench {
namespace {

namespace fs = std::filesystem;

const char* const kTitles[] = {"Développeur Java H/F", "Chef de projet digital", "Comptable fournisseurs",
                               "Data analyst", "Technicien de maintenance", "Assistant de direction",
                               "Ingénieur logiciel embarqué", "Responsable d'agence"};
const char* const kCompanies[] = {"Acme", "Globex", "Initech", "Hooli", "Umbrella", "Stark Industries",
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
        {std::to_string(i), fmt::format("{} {}", kTitles[i % 8], i), fmt::format("{} {}", kCompanies[i % 10], i % 700),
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

void BM_CandidatesOfOneMail(benchmark::State& state) {
  const replies::OfferIndex index(store().db);
  const replies::Mail m = mail();
  for (auto _ : state) benchmark::DoNotOptimize(index.candidates(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CandidatesOfOneMail)->Unit(benchmark::kMicrosecond);

void BM_NewsletterText(benchmark::State& state) {
  std::string html = "<html><head><style>td{padding:0}</style></head><body><table>";
  for (int i = 0; i < 1500; ++i)
    html += fmt::format("<tr><td class=\"c\"><a href=\"https://x/{}\"><b>Offre {}</b></a>&nbsp;·&nbsp;Lyon</td></tr>\n",
                        i, i);
  html += "</table></body></html>";
  for (auto _ : state) benchmark::DoNotOptimize(replies::mail_text(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_NewsletterText)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltora::bench

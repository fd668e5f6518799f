/*
 * Builds deterministic benchmark rows from an integer: the same n gives the same title,
 * description and item on every run, so two measured paths can be fed equal data. The item calls
 * the title and description builders with its own n, and the store benchmark's make_offer then
 * reads the title, link, company and description out of it and keeps the whole item as raw.
 * Nothing is shared between calls except constant sentence tables. The folder helper stands apart
 * and is the one part here that touches the disk.
 */
#pragma once
// Offers shaped as a year of searches leaves them: titles of about 40 characters,
// descriptions of about 1 500 (accents, punctuation, a line break), varied from one offer to
// the next, and the whole item of the service as `raw`.
#include "veltora/json.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>

namespace veltora::bench {

// A fresh folder under the system's temporary one, for a benchmark's stores and data folders.
inline std::filesystem::path temp_folder(const char* name) {
  // mkdtemp overwrites the six X's in place, so the template has to be a mutable string, and
  // afterwards tmpl holds the real path. The parent follows TMPDIR, which main sets before running
  // the benchmarks, so these folders land inside the run's folder and go when it is removed.
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Expects n of zero or more.
inline std::string realistic_title(long long n) {
  static const char* const titles[] = {
      "Développeur Java / Spring H/F",
      "Chargé(e) de mission RSE F/H/NB",
      "Comptable fournisseurs (H/F) - CDI - Lyon",
      "Ingénieur·e logiciel embarqué C++ – Toulouse",
      "Responsable d'agence bancaire H/F",
      "Assistant(e) de direction bilingue anglais",
      "Technicien de maintenance industrielle H/F",
      "Chef de projet œuvres sociales – Paris 11e",
      "Data analyst – Île-de-France (télétravail)",
      "Infirmier / Infirmière diplômé(e) d'État",
      "Vendeur conseil en magasin de sport H-F",
      "Directeur·rice des ressources humaines",
  };
  // The 12 titles and the prime 997 share no factor, so a title comes back only after 12 × 997 =
  // 11964 offers. For n = 1000, 1000 % 12 = 4 and 1000 % 997 = 3 give "Responsable d'agence
  // bancaire H/F 3".
  return fmt::format("{} {}", titles[n % std::size(titles)], n % 997);
}

inline std::string realistic_description(long long n) {
  static const char* const sentences[] = {
      "Rejoignez une équipe produit « à taille humaine » au sein d'un groupe reconnu dans son secteur. ",
      "Vous participez à la conception, au développement et à la maintenance de nos services en ligne. ",
      "Vous travaillez au quotidien avec les équipes métier, le support et la direction technique. ",
      "Vous prenez part aux revues de code, aux ateliers d'architecture et à l'amélioration continue. ",
      "Profil recherché : bac+5 ou équivalent, au moins trois ans d'expérience sur un poste similaire. ",
      "Vous avez le goût de la qualité, du travail bien fait et savez expliquer vos choix simplement. ",
      "Un anglais technique est demandé ; l'allemand ou l'espagnol serait apprécié sans être exigé. ",
      "Avantages : télétravail partiel, tickets restaurant, mutuelle prise en charge à 60 %, RTT. ",
      "Le poste est basé à Lyon 3e, à deux pas des transports, avec des déplacements ponctuels. ",
      "Processus de recrutement : un échange téléphonique, un entretien RH puis un entretien technique. ",
      "Rémunération selon profil et expérience, de 42 000 à 50 000 € brut annuel, prime de vacances. ",
      "Nous nous engageons pour l'égalité des chances : tous nos postes sont ouverts aux personnes handicapées. ",
      "Vous serez accompagné(e) par un référent pendant votre intégration et formé(e) à nos outils. ",
      "L'entreprise compte 250 collaborateurs répartis sur quatre sites en France et en Belgique. ",
      "Vous assurez la veille sur les évolutions réglementaires et techniques de votre domaine. ",
      "Vous rédigez la documentation et partagez vos connaissances lors de nos rencontres internes. ",
  };
  std::string out = fmt::format("Référence {} – ", n);
  // size() counts UTF-8 bytes, so accented letters weigh more than one; the text ends with the
  // first whole sentence that reaches 1500.
  for (std::size_t k = 0; out.size() < 1500; ++k) {
    // A step of 7 shares no factor with the 16 sentences, so none repeats within 16 picks: n = 0
    // takes 0, 7, 14, 5, 12 and so on.
    out += sentences[(static_cast<std::size_t>(n) + k * 7) % std::size(sentences)];
    if (k == 7) out += "\n";
  }
  return out;
}

// An Adzuna search result as the service gives it.
inline json::Json realistic_adzuna_item(long long n) {
  // The offset gives ids nine digits; the same id goes into the link, keeping it distinct for each
  // n.
  const long long id = 700000000 + n;
  return {{"__CLASS__", "Adzuna::API::Response::Job"},
          {"id", std::to_string(id)},
          {"adref", fmt::format("eyJhbGciOiJIUzI1NiJ9.eyJzIjoi{}In0", id)},
          {"title", realistic_title(n)},
          {"description", realistic_description(n)},
          {"created", "2026-03-02T08:15:00Z"},
          {"redirect_url", fmt::format("https://www.adzuna.fr/land/ad/{}?se=abc&utm_medium=api&v=D1", id)},
          {"company", {{"__CLASS__", "Adzuna::API::Response::Company"}, {"display_name", fmt::format("Entreprise {}", n % 7000)}}},
          {"location",
           {{"__CLASS__", "Adzuna::API::Response::Location"},
            {"display_name", "Lyon, Rhône"},
            {"area", {"France", "Auvergne-Rhône-Alpes", "Rhône", "Lyon"}}}},
          {"category",
           {{"__CLASS__", "Adzuna::API::Response::Category"}, {"tag", "it-jobs"}, {"label", "Emplois Informatique"}}},
          {"latitude", 45.7578},
          {"longitude", 4.8351},
          {"contract_type", "permanent"},
          {"contract_time", "full_time"},
          {"salary_min", 42000},
          {"salary_max", 50000},
          {"salary_is_predicted", "0"}};
}

}  // namespace veltora::bench

#pragma once
// The user's letter template (one Markdown-like file of "## " sections), cover letters and
// short application messages written from it, the analysis of a pasted letter, the trial of
// an unsaved template section, and the helpers the chat and the printable page share:
// the offer row, the CV choice and the French date.
#include "veltora/config.hpp"
#include "veltora/json.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::db {
class Db;
class Row;
}  // namespace veltora::db
namespace veltora::llm {
class Client;
}

namespace veltora::letters {

using Json = json::Json;
namespace fs = std::filesystem;

// --- template file -------------------------------------------------------------------

struct TemplateSection {
  std::string_view key;
  std::string_view title;
};
// The five known sections, in file order.
inline constexpr std::array<TemplateSection, 5> TEMPLATE_SECTIONS{{
    {"lettre", "Lettre type"},
    {"spontanee", "Lettre type spontanée"},
    {"court", "Message court"},
    {"consignes", "Consignes"},
    {"entete", "En-tête"},
}};
inline constexpr std::string_view TEMPLATE_HEADING = "# Modèle de lettre de motivation\n";
inline constexpr std::size_t SECTION_LIMIT = 30000;  // characters of one saved body
extern const std::string_view DEFAULT_TEMPLATE;
extern const std::array<std::string_view, 12> MONTHS;

// Section key → new body. Keys outside TEMPLATE_SECTIONS are ignored.
using Values = std::map<std::string, std::string, std::less<>>;

// [letters] template (default "modeles/lettre.md"), relative to the data folder.
fs::path template_path(const config::Config& config);
// The file's whole text; none when there is no file.
std::optional<std::string> read_template(const config::Config& config);
// Title → trimmed body of every "## " section; the later of two equal titles wins.
std::map<std::string, std::string, std::less<>> sections(std::string_view text);
// The five keys in table order, each with its section's body or "".
Json read_templates(const config::Config& config);
// The text with the given sections replaced (first occurrence) or appended.
std::string replace_sections(std::string_view text, const Values& values);
// Rewrites the file (under the settings write lock, atomically, keeping its mode) and
// gives read_templates of the result.
Json write_templates(const config::Config& config, const Values& values);
// Lines of the "En-tête" body, blank lines included; empty without file or section.
std::vector<std::string> header_lines(const config::Config& config);
// Encloses each passage found (in order, from the end of the previous match on, blanks
// matching any run of blanks) in "{{" "}}"; gives the text and how many were marked.
std::pair<std::string, int> mark_passages(std::string_view text, const std::vector<std::string>& passages);
// "1er mai 2026", "14 juillet 2026".
std::string french_date(std::chrono::year_month_day date);
// Today's date in the local time zone.
std::chrono::year_month_day local_today();
// The text without gender marks (H/F, (F/H), h / f, H/F/X, F/H/NB) and the blanks before them.
std::string clean(std::string_view text);

// --- offers and CVs ------------------------------------------------------------------

// One offer row by id (parameter 1), with `best_description` (the longest description among
// the offer and its duplicates) and `sources` (their distinct `via`, else `source`, joined
// by ",").
std::optional<db::Row> load_offer(db::Db& db, long long offer_id);

// The English CV for an offer in English when one is set, else the French one, else the
// English one; OperationError "CV introuvable : ..." when none is set.
fs::path cv_path(const config::Config& config, const std::optional<std::string>& language);
// pdf_text of cv_path; the PDF reader's error when the file cannot be read.
std::string cv_text(const config::Config& config, const std::optional<std::string>& language);

// --- letters and short messages ------------------------------------------------------

inline constexpr std::size_t SHORT_LIMIT = 500;  // characters
inline constexpr int SHORT_ATTEMPTS = 3;
inline constexpr std::size_t PASTE_LIMIT = 30000;
inline constexpr std::array<std::string_view, 3> EDITABLE{"court", "lettre", "spontanee"};

extern const Json SCHEMA;
extern const Json SHORT_SCHEMA;
extern const Json ANALYSIS_SCHEMA;
extern const std::string_view ANALYSIS_SYSTEM;

// The letter's and the short message's system texts for a template and a CV.
std::string letter_system(std::string_view template_text, std::string_view cv);
std::string short_system(std::string_view template_text, std::string_view cv);

struct LetterOptions {
  const llm::Client* client = nullptr;           // else llm::client("letter" / "template_test")
  std::optional<bool> spontaneous;               // the user's choice; none: from the verdict
  std::optional<std::string> template_text;      // else the file, else DEFAULT_TEMPLATE
  bool store = true;                             // save on the offer (task "letter")
  std::optional<std::chrono::year_month_day> today;  // else local_today()
};
// {"subject", "body", "cost_usd"}.
Json generate(const config::Config& config, long long offer_id, const LetterOptions& options = {});

struct ShortOptions {
  const llm::Client* client = nullptr;
  int attempts = SHORT_ATTEMPTS;
  std::optional<std::string> template_text;
  bool store = true;  // save on the offer (task "short_message")
};
// {"message", "length", "cost_usd"}.
Json generate_short(const config::Config& config, long long offer_id, const ShortOptions& options = {});

// {"template", "marked", "cost_usd"}; InputError "Colle d'abord une lettre".
Json analyze(const config::Config& config, std::string_view text, const llm::Client* client = nullptr);

// generate_short (key "court") or generate (keys "lettre", "spontanee") on the template
// file with the trial text in that section, nothing stored; InputError "modèle inconnu".
Json try_template(const config::Config& config, long long offer_id, std::string_view key, std::string_view text,
                  const llm::Client* client = nullptr);

// {"title", "company", "location", "letter_subject", "letter", "letter_generated_at"};
// none when no offer has that id.
std::optional<Json> offer_for_print(const config::Config& config, long long offer_id);

}  // namespace veltora::letters

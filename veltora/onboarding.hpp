#pragma once
// The first-run wizard: CV import, the model's suggestion of name, job titles and city, the
// final write of [profile], [preferences] and [[searches]], and the mailbox switch. Also
// the section-wise rewrite of config.toml every settings change goes through.
#include "veltora/config.hpp"
#include "veltora/json.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::llm {
class Client;
}

namespace veltora::onboarding {

using Json = json::Json;

inline constexpr std::size_t MAX_CV_BYTES = 15728640;  // 15 MiB
inline constexpr std::size_t MIN_CV_CHARS = 200;
inline constexpr std::size_t MAX_TITLES = 4;
inline constexpr std::size_t MAX_SEARCHES = 8;
inline constexpr std::string_view SUGGEST_MODEL = "claude-haiku-5-5";
extern const Json SUGGEST_SCHEMA;
extern const std::string_view SUGGEST_SYSTEM;

// The wizard is still to be done: not [profile] onboarded, and not filled by hand (a name,
// a CV and at least one search).
bool needed(const config::Config& config);
// {"needed", "name", "cvs", "titles", "preferences", "gmail_enabled", "gmail_available",
//  "mail_available", "mail_provider"}.
Json status(const config::Config& config);

// Rewrites section `section` (one of config::SECTIONS) of config.toml with `changes` applied
// (an object; a null value removes its key), under the settings write lock, checked by
// reading the whole new file back, written atomically; then publishes the section in the
// live configuration. Gives the section's new table. InputError "config.toml introuvable",
// the TOML reader's message, "config.toml n'a pas pu être mis à jour proprement : ...",
// "valeur non gérée : ...".
Json update_section(config::LiveConfig& live, std::string_view section, const Json& changes);

// Checks and stores a CV PDF under cv/<lang>/ and records it in [profile] cv_<lang>; a
// refused or failed import leaves the previous CV and config.toml as they were.
// {"lang", "name", "exists", "chars"}.
Json save_cv(config::LiveConfig& live, std::string_view lang, std::string_view bytes, std::string_view file_name);
// At start: an import stopped midway is finished or undone, so that the CV folder of each
// language holds the one file [profile] names (taken back from where older versions put it
// aside when it is missing). A CV named outside cv/<lang>/ leaves that folder alone.
void settle_cvs(const config::Config& config);

// {"name", "titles", "city"} read from the CV by the model (task "cv_analysis").
Json suggest(const config::Config& config, const llm::Client* client = nullptr);

// One search per title and place (a place meaning all of France gives a search without
// location), titles first; at most MAX_SEARCHES.
Json searches_for(const std::vector<std::string>& titles, const std::vector<std::string>& places,
                  std::optional<long long> radius_km);

// Writes [preferences], then [profile] (name, onboarded) and the [[searches]]; gives status.
Json finish(config::LiveConfig& live, const Json& data);

// Switches alert and reply reading on for a provider key ("gmail" or "outlook").
void enable_mailbox(config::LiveConfig& live, std::string_view provider = "gmail");

// --- pieces ----------------------------------------------------------------------------

// One TOML value; InputError "valeur non gérée : ..." for tables and nulls.
std::string toml_value(const Json& value);

// Byte offsets of a block of config.toml's text, end excluded.
struct Span {
  std::size_t begin;
  std::size_t end;
};
// The one section rule of every settings rewrite: a block starts at a line that is exactly
// `header` (spaces or tabs may follow) and runs up to the next line that begins with "["
// (the last line included, with or without its line break), or to the end of the text.
// Every block in order, or the first one alone.
std::vector<Span> section_spans(std::string_view text, std::string_view header, bool first_only = true);
// The text with section `name` replaced (first occurrence) by a block of `values`, or
// the block appended; `replaced`, when given, receives the span of `text` that made way
// for the block (for an append: the trailing white space that was cut).
std::string with_section(std::string_view text, std::string_view name, const Json& values, Span* replaced = nullptr);
// The read-back check, then the atomic write, of config.toml rewritten from `before` to
// `next`: the new text parses, holds each top-level value of `expected` as given, holds
// every other top-level entry of `before` unchanged (none gained, none lost) and, when
// `block` names the span of `before` that was rewritten, every byte outside it. Else
// InputError (the TOML reader's message, or "config.toml n'a pas pu être mis à jour
// proprement : ...") and nothing is written. Gives the parsed new text.
Json write_checked(const std::filesystem::path& file, std::string_view before, const std::string& next,
                   const Json& expected, std::optional<Span> block = std::nullopt);
// The text without its [[searches]] entries, followed by one block per entry.
std::string with_searches(std::string_view text, const Json& entries);
// The stored file name of an imported CV: a cleaned stem (80 characters at most) + ".pdf".
std::string safe_name(std::string_view file_name);
// The search location of a place: "Lyon (69)" gives "Lyon"; all of France gives none.
std::optional<std::string> search_location(std::string_view place);

}  // namespace veltora::onboarding

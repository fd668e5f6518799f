#pragma once
// The first-run wizard: CV import, the model's suggestion of name, job titles and city, the
// final write of [profile], [preferences] and [[searches]], and the mailbox switch. They
// write config.toml through settings_file.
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

// The stored file name of an imported CV: a cleaned stem (80 characters at most) + ".pdf".
std::string safe_name(std::string_view file_name);
// The search location of a place: "Lyon (69)" gives "Lyon"; all of France gives none.
std::optional<std::string> search_location(std::string_view place);

}  // namespace veltora::onboarding

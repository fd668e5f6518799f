#pragma once
// The profile page: activity statistics from the store, the search preferences with their
// checks, and the rewrite of the [preferences] section of config.toml.
#include "veltora/config.hpp"
#include "veltora/json.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::db {
class Db;
}

namespace veltora::profile {

using Json = json::Json;

inline constexpr long long AMOUNT_LIMIT = 10'000'000;  // amounts lie strictly between 0 and this

// --- statistics ----------------------------------------------------------------------

// {"totals", "weekly", "daily", "ai", "since"} over canonical offers; weeks and days end
// with the one holding `today` (default: the local date).
Json stats(db::Db& db, int weeks = 8, std::optional<std::chrono::year_month_day> today = std::nullopt);

// {"name", "cvs", "preferences", "templates", "template_file", "stats"}.
Json overview(const config::Config& config, db::Db& db);
// The eight preference keys in fixed order; absent values null, `places` [] and `rules`
// from rules_of.
Json overview_preferences(const config::Config& config);
// `rules` when present, else the legacy `notes` text one rule per line without bullets.
std::vector<std::string> rules_of(const Json& preferences);

// --- checks --------------------------------------------------------------------------

// A text: CR LF made LF, trimmed, cut to `limit`; null counts as "";
// InputError "{name} : texte attendu".
std::string text_field(const Json& value, std::string_view name, std::size_t limit);
// A whole amount, none for null or ""; InputError "{name} : montant invalide".
std::optional<long long> amount_field(const Json& value, std::string_view name);
// A list of texts (each through text_field, blanks squeezed), empty items and repeats
// dropped; InputError "{name} : liste attendue".
std::vector<std::string> list_field(const Json& value, std::string_view name, std::size_t max_items,
                                    std::size_t item_limit);

// Runs of white space made single spaces, ends trimmed.
std::string collapse_spaces(std::string_view text);

// The cleaned preferences (only keys with a value, in the section's order); InputError.
Json clean_preferences(const Json& data);

// --- writing -------------------------------------------------------------------------

// The [preferences] section for cleaned preferences, ending with a line break.
std::string preferences_toml(const Json& cleaned);
// Cleans the input, rewrites [preferences] in config.toml (checked by reading the whole new
// file back; nothing is written on a refusal) and publishes it in the live configuration.
// InputError "config.toml introuvable", the checks' refusals, the TOML reader's message,
// "config.toml n'a pas pu être mis à jour proprement : modifie-le à la main".
Json write_preferences(config::LiveConfig& live, const Json& data);

}  // namespace veltora::profile

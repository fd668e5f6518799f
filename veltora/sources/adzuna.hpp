#pragma once
// Adzuna's job search for France: directly with the user's application id and key, or
// through the account server's relay with the session token.
#include "veltora/config.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/sources.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltora::sources::adzuna {

using Json = json::Json;

// Adzuna's API host; VELTORA_ADZUNA_URL replaces it.
inline constexpr std::string_view DEFAULT_HOST = "https://api.adzuna.com";
inline constexpr std::string_view SEARCH_PATH = "/v1/api/jobs/fr/search/{page}";
inline constexpr std::string_view RELAY_PATH = "/adzuna/search/{page}";
inline constexpr int PAGE_SIZE = 50;
inline constexpr double PAGE_PAUSE = 0.5;

// Where the searches go and how they are authenticated.
struct Endpoint {
  std::string url;    // with a "{page}" place
  http::Fields auth;  // app_id and app_key (direct), none (relay)
  http::Fields headers;  // Authorization with the session token (relay), none (direct)
};
// Relay when an account server is configured (OperationError "Session expirée :
// reconnecte-toi" without a session), else direct (OperationError naming ADZUNA_APP_ID or
// ADZUNA_APP_KEY when missing).
Endpoint endpoint();
// VELTORA_ADZUNA_URL + SEARCH_PATH.
std::string search_url();

// One element of "results"; AnswerError for an item without "id" or "redirect_url", or
// whose "created" is not an ISO 8601 date.
models::Offer parse_offer(const Json& item);
// The same, the item moved into the offer's raw instead of copied.
models::Offer parse_offer(Json&& item);
// "35000 – 45000 €/an", "40000 €/an (estimé par Adzuna)", or none.
std::optional<std::string> salary_text(const Json& item);
// "CDI, temps partiel", or none.
std::optional<std::string> contract_text(const Json& item);

// The offers of every saved search, page by page (read ahead, paged.hpp), at most [adzuna]
// max_results a search.
OfferStream fetch(const config::Config& config);

}  // namespace veltora::sources::adzuna

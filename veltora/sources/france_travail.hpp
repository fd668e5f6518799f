#pragma once
// France Travail's job-offers API (version 2), with a client-credentials token.
#include "veltora/config.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/sources.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::sources::france_travail {

using Json = json::Json;

// Hosts: sign-in (token) and API (search) are settings, VELTORA_FT_LOGIN_URL and
// VELTORA_FT_API_URL; the candidate site only names the offer pages stored with the offers.
inline constexpr std::string_view DEFAULT_LOGIN_HOST = "https://entreprise.francetravail.fr";
inline constexpr std::string_view DEFAULT_API_HOST = "https://api.francetravail.io";
inline constexpr std::string_view CANDIDATE_HOST = "https://candidat.francetravail.fr";
inline constexpr std::string_view TOKEN_PATH = "/connexion/oauth2/access_token";
inline constexpr std::string_view SEARCH_PATH = "/partenaire/offresdemploi/v2/offres/search";
inline constexpr std::string_view OFFER_PATH = "/offres/recherche/detail/{id}";
inline constexpr std::string_view SCOPE = "api_offresdemploiv2 o2dsoffre";
inline constexpr long long PAGE_SIZE = 150;
inline constexpr long long MAX_START = 3000;
inline constexpr std::array<long long, 5> PUBLIEE_DEPUIS = {1, 3, 7, 14, 31};
inline constexpr double RANGE_PAUSE = 0.4;

std::string token_url();
std::string search_url();
// The candidate site's page of an offer.
std::string offer_url(std::string_view id);

// The access token (one POST through the retrying request); OperationError naming
// FRANCE_TRAVAIL_CLIENT_ID or FRANCE_TRAVAIL_CLIENT_SECRET when missing, AnswerError when
// the answer holds no "access_token".
std::string get_token(const http::Client& client);

// The query of one saved search, in the order sent.
http::Fields search_params(const config::Search& search, long long max_days_old,
                           const std::optional<std::vector<std::string>>& contract_types);
// [france_travail] contract_types: a list of codes (a single text is one code); none when
// absent.
std::optional<std::vector<std::string>> contract_types(const config::Config& config);

// One element of "resultats"; AnswerError for an item without "id" or whose "dateCreation"
// is not an ISO 8601 date.
models::Offer parse_offer(const Json& item);

// The total of a "Content-Range" value ("0-149/1234"); none when absent or unreadable.
std::optional<long long> total(const std::optional<std::string>& content_range);

// The offers of every saved search, range by range (read ahead, paged.hpp), at most
// [france_travail] max_results a search (capped at MAX_START + PAGE_SIZE); the token is
// taken at the first next().
OfferStream fetch(const config::Config& config);

}  // namespace veltora::sources::france_travail

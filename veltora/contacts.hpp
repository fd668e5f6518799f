#pragma once
// Contact search: the real employer behind an offer (job boards, agencies and recruitment
// firms often stand in its place), its website, careers page and a public contact address
// read on a web page, found by the model with the server-side web search and fetch tools.
// Results are kept per company in `companies`, so a company is searched once and its later
// offers are attached without a new search.
#include "veltora/config.hpp"
#include "veltora/json.hpp"
#include "veltora/llm.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::db {
class Db;
class Row;
}  // namespace veltora::db

namespace veltora::contacts {

using Json = json::Json;

// The keys of one search's result, in this order.
inline constexpr std::array<std::string_view, 7> FIELDS = {"employer",     "intermediary", "website", "careers_url",
                                                           "email",        "email_source", "note"};

// The system prompt, identical for every offer (so that it is read from the cache).
extern const std::string INSTRUCTIONS;

inline constexpr long long MAX_TOKENS = 4000;
inline constexpr int MAX_REQUESTS = 4;              // first request and its "pause_turn" continuations
inline constexpr std::size_t DESCRIPTION_CUT = 5000;  // code points of description sent
inline constexpr long long FETCH_CONTENT_TOKENS = 8000;
inline constexpr std::string_view AUTH_MESSAGE = "Clé API Anthropic invalide ou absente (ANTHROPIC_API_KEY dans .env)";

// One search's answer; every value trimmed, empty when absent.
struct Result {
  std::string employer;
  std::string intermediary;
  std::string website;
  std::string careers_url;
  std::string email;
  std::string email_source;
  std::string note;

  // The value of one of FIELDS.
  const std::string& operator[](std::string_view field) const;
  std::string& operator[](std::string_view field);
  Json to_json() const;
  bool operator==(const Result&) const = default;
};

struct SearchOutcome {
  Result result;
  std::vector<llm::Usage> usages;  // one per request sent, in order
};

struct LookupResult {
  Json company;     // company_of() of the offer
  double cost_usd;  // rounded to 4 decimals
};

struct ContactsSummary {
  long long checked = 0;  // offers settled by reuse or search
  long long found = 0;    // searched offers whose result has an e-mail address
  double cost_usd = 0;    // not rounded
  std::vector<std::string> errors;  // "{company} : {error}", one per failed offer
};

// The offer text sent to the model.
std::string format_offer(const db::Row& offer);

// The request parameters of the first request (with the [contacts] settings of `cfg`).
Json search_request(std::string_view model, std::string_view effort, std::string_view offer_text,
                    const config::Config& cfg);

// One search, continued while the service pauses (at most MAX_REQUESTS requests).
// LLMError "refus du modèle" / "réponse sans JSON", InputError for invalid JSON, and the
// client's own errors (llm::AuthenticationError, llm::ApiError) unchanged.
SearchOutcome search(const llm::Client& client, std::string_view model, std::string_view effort,
                     std::string_view offer_text, const config::Config& cfg);

// The answer's text to a result: the JSON object from the first "{" to the last "}";
// e-mail addresses without their form or without a web page as source are dropped, and
// only http(s) addresses are kept as links.
Result parse_result(std::string_view text);

// True for a text that begins with "http://" or "https://" (any case).
bool is_web_address(std::string_view text);

// Writes the result to `companies` and the offer (no commit).
void save(db::Db& db, const db::Row& offer, const Result& result);
// Attaches the offer to the known, non-intermediary company of its name (no commit).
bool reuse_known(db::Db& db, const db::Row& offer);

// The offer's employer, intermediary, contact_checked_at and its company row's name,
// website, careers_url, email, email_source, note, is_intermediary (null without a row); an
// empty object for an id that matches no offer.
Json company_of(db::Db& db, long long offer_id);

// One offer at the user's request: reuse of a known company unless `force`, else a search.
// InputError "offre introuvable"; OperationError AUTH_MESSAGE; other failures of the search
// reach the caller with nothing written. `client` null: llm::client("contact").
LookupResult lookup(const config::Config& cfg, long long offer_id, const llm::Client* client = nullptr,
                    bool force = false);

// The batch over ongoing applications and recent well-scored offers. `limit` absent or 0:
// [contacts] max_per_run. OperationError AUTH_MESSAGE stops it (what was committed stays).
ContactsSummary run(const config::Config& cfg, const llm::Client* client = nullptr,
                    std::optional<long long> limit = std::nullopt);

}  // namespace veltora::contacts

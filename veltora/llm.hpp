#pragma once
// The model gateway: Messages API clients for a task (the user's own key, or relayed by the
// account server), the two request shapes, prices and the usage log, message batches, and
// the text of PDF files.
#include "veltora/http.hpp"
#include "veltora/json.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::db {
class Db;
}

namespace veltora::llm {

using Json = json::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view DEFAULT_MODEL = "claude-sonnet-5-5";
inline constexpr std::string_view DEFAULT_BASE_URL = "https://api.anthropic.com";
inline constexpr std::string_view API_VERSION = "2023-06-01";
inline constexpr std::string_view FALLBACK_BETA = "server-side-fallback-2026-07-01";
inline constexpr std::string_view RELAY_API_KEY = "proxy";
inline constexpr std::string_view TASK_HEADER = "X-Veltora-Task";
inline constexpr double WEB_SEARCH_PRICE = 0.01;
inline constexpr long long DEFAULT_MAX_TOKENS = 8000;
// A direct request that meets an overloaded or failing service (429, 500, 502, 503, 504,
// 529) or a transport failure is sent again at most this many times.
inline constexpr int MAX_RETRIES = 3;
inline constexpr double FIRST_RETRY_PAUSE = 1.0;  // seconds, doubled at each retry
inline constexpr double MAX_RETRY_AFTER = 60.0;   // seconds of the service's "retry-after" honoured
// The longest the user waits for one interactive answer (chat, letter, short message, offer
// added by hand), retries and pauses included; the contact search runs web searches and
// page reads on the service's side, so it gets more.
inline constexpr double INTERACTIVE_DEADLINE = 120.0;  // seconds
inline constexpr double CONTACT_DEADLINE = 180.0;      // seconds

struct Price {
  double input;  // US dollars per million tokens
  double output;
};
extern const std::map<std::string, Price, std::less<>> PRICES;
extern const std::set<std::string, std::less<>> NO_EFFORT_MODELS;
extern const std::set<std::string, std::less<>> FALLBACK_MODELS;

// What the service reports with each answer; a missing or empty count is 0.
struct Usage {
  long long input_tokens = 0;
  long long output_tokens = 0;
  long long cache_read_input_tokens = 0;
  long long cache_creation_input_tokens = 0;
  long long web_search_requests = 0;  // server_tool_use.web_search_requests

  static Usage from_json(const Json& usage);
};

// --- errors of the Messages API client ------------------------------------------------
// Every failure of a request to the service. The message names the status and the
// service's own error text; never the key or the token.
struct ApiError : std::runtime_error {
  ApiError(const std::string& message, int status, std::string type)
      : std::runtime_error(message), status(status), type(std::move(type)) {}
  int status;        // 0 when no answer came
  std::string type;  // the service's error type ("overloaded_error"), or "connection", "timeout"
};
// No key, or the key (or the relay's session) refused: callers stop their step on it.
struct AuthenticationError : ApiError {
  using ApiError::ApiError;
};
// No answer: connection failed, time-out, broken connection, answer too large.
struct ConnectionError : ApiError {
  using ApiError::ApiError;
};

// An interactive request still without an answer at its deadline (Client::bounded).
struct DeadlineError : ConnectionError {
  using ConnectionError::ConnectionError;
};

// A PDF the extractor cannot read.
struct PdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- client ----------------------------------------------------------------------------
// One client serves one operation or run, all of its worker threads included: it is
// immutable and its calls may run concurrently. Connect time-out 30 s. The message requests
// are retried as MAX_RETRIES says, each retry logged as a WARNING and its pause taken
// through sources::sleep; the batch requests are not.
class Client {
 public:
  Client(std::string base_url, std::string api_key, std::optional<std::string> bearer_token = std::nullopt,
         http::Fields default_headers = {});

  const std::string& base_url() const { return base_url_; }
  const http::Fields& default_headers() const { return default_headers_; }

  // The same client, whose requests all end by `seconds` from now (an earlier deadline
  // already set stays): each attempt's time-out is cut to what is left, no retry waits past
  // it, and a request still running then fails with DeadlineError "Le modèle n'a pas
  // répondu en {seconds} s : réessaie dans un moment".
  Client bounded(double seconds) const;

  // POST /v1/messages: the service's answer as it came (for callers that shape their own
  // conversation, with tools and "pause_turn" continuations).
  Json messages(const Json& params) const;
  // The beta form: POST /v1/messages?beta=true with "anthropic-beta" listing the flags.
  Json beta_messages(const Json& params, const std::vector<std::string>& betas) const;

  // Message batches. `requests`: an array of {"custom_id", "params"}.
  Json create_batch(const Json& requests) const;
  // The batch record ("id", "processing_status", ...).
  Json batch(std::string_view batch_id) const;
  // The result items, one JSON object per line of the results, read from this client's own
  // base address (never from an address an answer names).
  std::vector<Json> batch_results(std::string_view batch_id) const;

 private:
  Json call(std::string_view method, const std::string& path, const std::optional<Json>& body,
            const http::Fields& extra_headers, std::string* raw_body = nullptr, bool retry = false) const;
  std::string redact(std::string text) const;

  [[noreturn]] void late() const;

  std::string base_url_;
  std::string api_key_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  double budget_ = 0;  // seconds, for the message
  std::optional<std::string> bearer_;
  http::Fields default_headers_;
  std::shared_ptr<const http::Client> http_;
};

// The client for a task: relayed through the account server when one is configured
// (OperationError "Session expirée : reconnecte-toi" without a session, before any
// request), else direct with ANTHROPIC_API_KEY at ANTHROPIC_BASE_URL.
Client client(std::string_view task);
// ANTHROPIC_BASE_URL without its trailing "/", else the service's own address.
std::string base_url();
// The deadline of an interactive request: VELTORA_MODEL_DEADLINE (seconds, above 0) when
// set, else `fallback`.
double interactive_deadline(double fallback = INTERACTIVE_DEADLINE);

// --- requests --------------------------------------------------------------------------
struct TextAnswer {
  std::string text;
  Usage usage;
};
struct JsonAnswer {
  Json value;
  Usage usage;
};

// Parameters of a JSON-schema answer (also the params of a batch item, unchanged).
Json json_request(std::string_view model, std::string_view effort, const Json& system, std::string_view user_text,
                  const Json& schema, long long max_tokens = DEFAULT_MAX_TOKENS);
// A JSON-schema object whose properties are all required and the only ones allowed.
Json strict_object(Json properties);
// Parameters of a free conversation.
Json text_request(std::string_view model, std::string_view effort, const Json& system, const Json& messages,
                  long long max_tokens = DEFAULT_MAX_TOKENS);

// The text blocks of an answer joined without separator; other blocks are left out.
std::string answer_text(const Json& message);

// Sends the parameters (beta form with the server-side fallback for FALLBACK_MODELS);
// LLMError "refus du modèle" / "réponse tronquée (max_tokens)".
TextAnswer create(const Client& client, const Json& params);
// An answer that is not JSON raises the JSON reader's InputError.
JsonAnswer ask_json(const Client& client, std::string_view model, std::string_view effort, const Json& system,
                    std::string_view user_text, const Json& schema, long long max_tokens = DEFAULT_MAX_TOKENS);
TextAnswer ask_text(const Client& client, std::string_view model, std::string_view effort, const Json& system,
                    const Json& messages, long long max_tokens = DEFAULT_MAX_TOKENS);

// --- prices and usage ------------------------------------------------------------------
// US dollars, not rounded; a model missing from PRICES is priced as DEFAULT_MODEL.
double cost(std::string_view model, const Usage& usage);
// A cost as it is shown, rounded to `decimals`: costs are stored unrounded.
double rounded_cost(double usd, int decimals);
// Inserts one llm_usage row (no commit) and gives the recorded cost (cost × discount).
double record_usage(db::Db& db, std::string_view task, std::optional<long long> offer_id, std::string_view model,
                    const Usage& usage, double discount = 1.0);

// --- PDF -------------------------------------------------------------------------------
// Page texts in order joined by "\n", trimmed; PdfError when the file cannot be read.
std::string pdf_text(const fs::path& path);

}  // namespace veltora::llm

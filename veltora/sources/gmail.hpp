#pragma once
// The Gmail connection: the OAuth client file, the user's token (keychain, else an owner-only
// file), the interactive consent in the browser, and reads through the Gmail API (v1).
#include "veltora/config.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/sources/stream.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::sources::gmail {

using Json = json::Json;
namespace fs = std::filesystem;

// First words of every error that means Gmail must be authorised again.
inline constexpr std::string_view DISCONNECTED = "Gmail déconnecté";
inline constexpr std::string_view SCOPE = "https://www.googleapis.com/auth/gmail.readonly";
// The Gmail API's host; VELTORA_GMAIL_API_URL replaces it.
inline constexpr std::string_view API_HOST = "https://gmail.googleapis.com";
// What the reconnection messages tell the user to run.
inline constexpr std::string_view AUTH_COMMAND = "veltora-server gmail-auth";
// The client file that ships with the engine, in the folder of the engine's program.
inline constexpr std::string_view SHIPPED_CLIENT = "gmail_client.json";
inline constexpr double REQUEST_TIMEOUT = 30;

// [gmail] credentials_path, then VELTORA_GMAIL_CLIENT, then the shipped file: the first that
// is a regular file. None: Gmail cannot be offered by this build.
std::optional<fs::path> client_file(const config::Config& config);
// [gmail] token_path (default secrets/gmail_token.json) under the data folder.
fs::path token_path(const config::Config& config);
// "gmail:" and the token file's absolute path, links resolved: the keychain item's account.
std::string keychain_account(const config::Config& config);
// The stored token (keychain first, moving an older token file into it), else the file.
std::optional<std::string> load_token(const config::Config& config);
void save_token(const config::Config& config, const std::string& token);
void delete_token(const config::Config& config);
bool is_disconnected(const std::optional<std::string>& error);

// An authorised Gmail API client (user "me"); cheap to copy.
class Service {
 public:
  Service(std::string access_token, std::string api_base, http::Options options = {});
  // users.messages.list; the answer's JSON.
  Json list(const std::string& query, long long max_results, const std::optional<std::string>& page_token) const;
  // users.messages.get in format "full".
  Json message(const std::string& id) const;
  const std::string& api_base() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// The API base: VELTORA_GMAIL_API_URL (else API_HOST) + "/gmail/v1".
std::string api_base();

// Loads, refreshes when expired and saves the credentials; with `interactive`, runs the
// consent flow when they cannot be used (waiting at most `timeout_seconds`; none or 0: no
// limit). OperationError beginning with DISCONNECTED when a call without interaction
// cannot go on.
Service get_service(const config::Config& config, bool interactive = false,
                    std::optional<double> timeout_seconds = std::nullopt);

// Full messages matching the query, in Gmail's order, read one by one as asked for; pages
// never ask for more than what is left of `limit`. A message above the body bound is
// skipped with a warning naming it (it counts towards `limit`).
Stream<Json> list_messages(const Service& service, std::string query, long long limit = 500);

// The first text/html body of the MIME tree (depth first), else the first text/plain, else
// none; each read in the charset its part's Content-Type declares (UTF-8 by default).
// `plain`, when given, tells whether the body returned is a text/plain one.
std::optional<std::string> message_html(const Json& message, bool* plain = nullptr);
// The first header of that name (without case) of the payload, or "".
std::string header(const Json& message, std::string_view name);

}  // namespace veltora::sources::gmail

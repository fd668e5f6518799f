#pragma once
// The Outlook connection: the application id, the user's token (keychain, else an
// owner-only file), the authorisation code flow with PKCE on a one-shot localhost listener,
// refreshes, and a small Microsoft Graph mail client.
#include "veltora/config.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/stream.hpp"
#include "veltora/sources/oauth.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::sources::outlook {

using Json = json::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view DISCONNECTED = "Outlook déconnecté";
// Hosts; VELTORA_MS_LOGIN_URL and VELTORA_GRAPH_URL replace them.
inline constexpr std::string_view LOGIN_HOST = "https://login.microsoftonline.com";
inline constexpr std::string_view GRAPH_HOST = "https://graph.microsoft.com";
inline constexpr std::string_view SCOPE = "offline_access https://graph.microsoft.com/Mail.Read";
inline constexpr std::array<std::string_view, 3> SKIPPED_FOLDERS{"sentitems", "drafts", "deleteditems"};
inline constexpr std::string_view SHIPPED_CLIENT = "outlook_client.json";
inline constexpr double REQUEST_TIMEOUT = 30;

// The identity platform's endpoint for every kind of account: host + "/common/oauth2/v2.0".
std::string authority();
// Graph's base: host + "/v1.0".
std::string graph_base();
// The page shown in the browser after the redirect.
std::string page(std::string_view message);

// [gmail] outlook_client_id, VELTORA_OUTLOOK_CLIENT_ID, then the client_id of
// secrets/outlook_client.json and of the shipped file. None: Outlook cannot be offered.
std::optional<std::string> client_id(const config::Config& config);
fs::path token_path(const config::Config& config);
std::string keychain_account(const config::Config& config);
// Keychain usable: only its item (the file is never read); else the file.
std::optional<std::string> load_token(const config::Config& config);
void save_token(const config::Config& config, const std::string& token);
void delete_token(const config::Config& config);
bool is_disconnected(const std::optional<std::string>& error);

// The authorisation in the browser; the new token object {refresh_token, access_token,
// expires_at}. A time-out of none or 0 waits without limit.
Json authorize(const std::string& client_id, std::optional<double> timeout_seconds,
               const http::Client* client = nullptr, oauth::Opener opener = {});
// A refresh-token grant; OperationError "Outlook déconnecté (jeton expiré) …" when refused.
Json refresh(const std::string& client_id, const Json& token, const http::Client* client = nullptr);
// A live access token, refreshed and saved as needed; with `interactive`, authorises in
// the browser when there is none.
std::string access_token(const config::Config& config, bool interactive = false,
                         std::optional<double> timeout_seconds = std::nullopt);

// A Graph client bound to one access token; copies share the skipped-folder cache.
class Graph {
 public:
  explicit Graph(std::string access_token, const http::Client* client = nullptr);
  // A path under graph_base(), or an address under it (next-page links).
  Json get(std::string_view path, const http::Fields& params = {}) const;
  // Every item of every page, following @odata.nextLink while it stays under graph_base().
  Stream<Json> pages(std::string path, http::Fields params) const;
  // The ids of the folders whose mails are never handed out; looked up once.
  const std::set<std::string>& skipped_folders() const;
  Json message(std::string_view id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A Graph client with the token of access_token(config) without interaction.
Graph service(const config::Config& config);

// receivedDateTime in UTC (the epoch when it cannot be read).
models::DateTime received_at(const Json& message);
// "Name <address>", or the address alone.
std::string sender(const Json& message);
// Gmail's from: semantics: an address pattern equals the address; a bare domain matches
// that domain and its subdomains.
bool sender_matches(std::string_view address, const std::vector<std::string>& patterns);

// Summaries of the mails of the last `days` days, newest first, without the skipped folders;
// at most `limit` examined.
Stream<Json> recent(const Graph& graph, long long days, long long limit = 2000);
// Summaries matching a full-text query within `days` days, newest first, without the
// skipped folders; stops at `limit` examined or at the first one older than the window.
Stream<Json> search(const Graph& graph, std::string_view query, long long days, long long limit = 500);

}  // namespace veltora::sources::outlook

#pragma once
// The account server session: login by a code sent by e-mail, the session file, the sign-in
// status the interface reads (cached one minute), and Google token revocation.
#include "veltora/http.hpp"
#include "veltora/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltora::account {

using Json = json::Json;
namespace fs = std::filesystem;

inline constexpr double CACHE_SECONDS = 60.0;
inline constexpr double REQUEST_TIMEOUT = 20.0;
// GET /me: the sign-in state is checked apart from the pages, but a server that hangs or
// drips still must not hold it long.
inline constexpr double ME_TIMEOUT = 5.0;
inline constexpr double REVOKE_TIMEOUT = 15.0;
inline constexpr std::size_t EMAIL_MAX_LENGTH = 254;
// Google's OAuth host; VELTORA_GOOGLE_REVOKE_URL replaces it (tests point it at a stub).
inline constexpr std::string_view GOOGLE_OAUTH_HOST = "https://oauth2.googleapis.com";
inline constexpr std::string_view GOOGLE_REVOKE_PATH = "/revoke";

struct Session {
  std::string token;
  std::string email;
  // The account server the session was opened with (empty when not known).
  std::string server;
};

// VELTORA_API_URL without its trailing "/" when it is set (an empty value: no account
// server, the user's own keys); else the server the stored session was opened with, so that
// the command line on a folder signed in through the window uses the same account.
std::string api_url();
bool enabled();
// secrets/session.json under the data folder.
fs::path session_path();
// The Google revocation endpoint: VELTORA_GOOGLE_REVOKE_URL (else Google's host) + "/revoke".
std::string google_revoke_url();

// The stored session; none when the file is missing, unreadable or not a session.
std::optional<Session> load();
// Writes the session file (created 0600 in a 0700 folder, then renamed into place).
Session save(const std::string& token, const std::string& email, const std::string& server = "");

// One request to the account server; AuthError on every failure. A 401 to a request that
// carried `token` deletes the session file when it still holds that token.
Json request(std::string_view method, std::string_view path, const std::optional<Json>& body = std::nullopt,
             const std::optional<std::string>& token = std::nullopt, const http::Client* client = nullptr);

// Trimmed and lower-cased; InputError "Entre une adresse e-mail valide".
std::string clean_email(std::string_view address);

// Asks the server to mail a login code; the server's reply unchanged.
Json start(std::string_view address, const http::Client* client = nullptr);
// Exchanges the code for a session, stores it; the public view {"email": ...}.
// OperationError "Impossible d'enregistrer la session : …" when the file cannot be written.
Json verify(std::string_view address, const std::optional<std::string>& code, const http::Client* client = nullptr);
// The stored token; OperationError "Session expirée : reconnecte-toi" without a session.
std::string token();
// The account as the server sees it (renewing the stored token when it hands out a new
// one), the offline record when the server cannot be asked, none without a valid session.
// A renewed token that cannot be saved is logged and the stored session kept. Texts taken
// from the server's answers never show the session token.
std::optional<Json> me(const http::Client* client = nullptr);
// Deletes the session file and empties the status cache; the server is not told.
void logout();
// {"email": ...} of a session.
std::optional<Json> public_view(const std::optional<Session>& session);
// {"required", "user"[, "offline"]}; never fails for server or network reasons.
Json status(bool fresh = false, const http::Client* client = nullptr);
// The last known sign-in state at once, without waiting for the server: the cached record,
// online or offline; before any answer, what the session file says with "checking" true.
// When the record is missing or older than CACHE_SECONDS, check_apart() renews it.
Json known_status(const http::Client* client = nullptr);
// status(true) on a thread of its own, one at a time; a call while one runs does nothing.
void check_apart(const http::Client* client = nullptr);
// Whether such a check is running (tests).
bool checking();
// Revokes the token held in a stored Gmail token JSON; true only on HTTP 200. Never fails.
bool revoke_gmail(const std::optional<std::string>& stored, const http::Client* client = nullptr);

void clear_status_cache();

// The monotonic clock of the status cache, in seconds; an empty function restores the
// steady clock. For tests.
void set_clock(std::function<double()> clock);

}  // namespace veltora::account

#pragma once
// Pieces shared by the two mailbox authorisations: PKCE, the state value, the consent page
// in the browser and the one-shot redirect listener on the loopback address.
#include "veltora/http.hpp"
#include "veltora/net.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace veltora::sources::oauth {

struct Pkce {
  std::string verifier;   // 64 random bytes, URL-safe base64 without "=" (86 characters)
  std::string challenge;  // URL-safe base64 without "=" of SHA-256(verifier) (43 characters)
};
Pkce make_pkce();
// 16 random bytes, URL-safe base64 without "=" (22 characters).
std::string make_state();

using Opener = std::function<void(const std::string& url)>;
// Writes the address on standard error (for a user whose browser does not open), then hands
// it to the opener (default: the system browser) on a thread of its own, so that a slow
// opener never delays the listener. The flow keeps the thread for as long as it waits and
// joins it when the thread is destroyed (the default opener only starts the browser).
[[nodiscard]] std::jthread open_consent(std::string_view provider, const std::string& url, Opener opener = {});

// The address handed to the browser: the listener's own page that sends the user's browser
// on to the consent page. A program's command line is readable by every account, and the
// consent address carries the state; this page is served to the user's programs alone.
inline constexpr std::string_view START_PATH = "/autorisation";
// The listeners' queue of connections not yet accepted: room for the user's browser while
// other programs' connections are being refused.
inline constexpr int CONSENT_BACKLOG = 128;
std::string start_address(const net::Listener& listener);

// The small HTML page shown in the browser after the redirect.
std::string page(std::string_view message);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
// None or 0: no deadline.
Deadline deadline_after(std::optional<double> timeout_seconds);

// What the listener answers for the redirect: the page's message, from its parameters.
using PageFor = std::function<std::string(const http::Fields& params)>;

// Serves the listener until a GET request (on `path` when it is given) carries `code` or
// `error` and the `state` sent; its parameters (first value of each) are returned and
// answered with page(page_for(params)). A redirect with another state, or none, is answered
// 400 with page(page_for(params)): a stray or forged request never ends the user's
// authorisation. GET START_PATH is sent on to `consent_url`; other requests get 404 (405 for
// another method), and the wait goes on. A program of another user is answered 403 and
// dropped at once, before anything of its request is waited for; the user's connections are
// served side by side, at most MAX_CONSENT_CONNECTIONS at a time, so that neither a flood nor
// a slow client holds the redirect back. None once the deadline passed.
inline constexpr std::size_t MAX_CONSENT_CONNECTIONS = 16;
std::optional<http::Fields> wait_for_redirect(net::Listener& listener, const std::optional<std::string>& path,
                                              const std::string& state, const Deadline& deadline,
                                              const PageFor& page_for, const std::string& consent_url);

// First value of a parameter.
std::optional<std::string> field(const http::Fields& fields, std::string_view name);

// The error detail of a token endpoint or API answer: its JSON `error_description` (or, for
// Graph, `error.message`), else the raw body; at most 200 code points.
std::string error_detail(const http::Response& response);

}  // namespace veltora::sources::oauth

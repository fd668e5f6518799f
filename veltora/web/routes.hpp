#pragma once
// The groups of routes of the local API, one register function per file
// (veltora/web/routes_<name>.cpp); register_routes() in routes.cpp calls each of them.
// What else is declared here belongs to the routes alone, not to the server's frame.
#include "veltora/try_lock.hpp"
#include "veltora/web/server.hpp"

#include <array>

namespace veltora::web {

// The body as JSON; InputError "JSON invalide", rather than the reader's message, when it is
// not JSON.
Json json_body_or_invalid(Context& ctx);

// The page, the static files, the offer list and edit, the header data, outside links and
// the refresh button.
void register_offer_routes(Router& router);

inline constexpr std::size_t MAX_TEXT = 20000;  // code points kept of an edited text
inline constexpr long long DEFAULT_DAYS = 30;
inline constexpr std::array<std::string_view, 6> STATUSES{"new", "applied", "interview", "offer", "rejected",
                                                          "dismissed"};
// Canonical offers for the list, best first (see the route GET /api/offers): the JSON array
// of the items, written into `out` as the rows are read.
void list_offers(db::Db& conn, long long days, BodyWriter& out);
// The page's header data, a JSON object written at the end of `out`.
void write_meta(std::string& out, db::Db& conn, const config::Config& config);
// `days` of a raw request target: the first "days=" right after "?" or "&" and followed by
// digits; DEFAULT_DAYS without one or when the number is out of range.
long long days_param(std::string_view target);
// Opens a link in the system browser; InputError "lien refusé" unless it begins (any case)
// with "http://", "https://" or "mailto:" and holds no control character; a "mailto:" link
// may carry only the parameters subject, body, cc and bcc.
void open_external(const std::string& url);

// Letters, short messages, chat, contact search and offers added by hand.
void register_offer_help_routes(Router& router);
// Sign-in, sign-out, account deletion and the first-run wizard.
void register_account_routes(Router& router);
// The CV upload's X-Filename as a plain file name: percent-decoded, without folder part or
// control characters, at most MAX_UPLOAD_NAME code points; "cv.pdf" without the header.
inline constexpr std::size_t MAX_UPLOAD_NAME = 200;
std::string upload_name(const std::optional<std::string>& header);

// The profile page: overview, template sections, preferences, letter analysis and trial.
void register_profile_routes(Router& router);

// The mailbox connection and the reply events' decisions. A connection waits for the user's
// consent at most MAIL_AUTH_TIMEOUT seconds.
inline constexpr double MAIL_AUTH_TIMEOUT = 300;
void register_mail_routes(Router& router);
// One mailbox authorisation at a time.
extern TryLock GMAIL_AUTH_LOCK;
void set_mail_auth_timeout(double seconds);  // tests

// The page's state between visits, in PAGE_STATE_FILE of the data folder (0600):
// GET /api/state gives the stored object ({} without one); POST /api/state with an object
// replaces each member it names, a null removing it, and answers {"ok": true}; 400 for a
// body that is not an object or a whole above MAX_PAGE_STATE bytes. A write stamped with a
// number "_at" leaves alone each member that a write of a later stamp already set.
inline constexpr std::string_view PAGE_STATE_FILE = "data/page_state.json";
inline constexpr std::size_t MAX_PAGE_STATE = 1024 * 1024;
void register_state_routes(Router& router);
// The printable letter page, GET /lettre/<id>.
void register_letter_routes(Router& router);

}  // namespace veltora::web

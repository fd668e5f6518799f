#pragma once
// The groups of routes of the local API, one register function per file
// (veltora/web/routes_<name>.cpp); register_routes() in routes.cpp calls each of them.
#include "veltora/web/server.hpp"

namespace veltora::web {

// The page, the static files, the offer list and edit, the header data, outside links and
// the refresh button.
void register_offer_routes(Router& router);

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

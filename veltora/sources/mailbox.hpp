#pragma once
// The one door to the user's mailbox, whatever its provider (Gmail or Outlook). Alert and
// reply reading see only MailMessage records.
#include "veltora/config.hpp"
#include "veltora/json.hpp"
#include "veltora/models.hpp"
#include "veltora/sources/stream.hpp"

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::sources::mailbox {

// One mail, the same record for both providers.
struct MailMessage {
  std::string id;            // the provider's message id
  models::DateTime received;  // UTC (offset_minutes 0)
  std::string sender;
  std::string subject;
  std::optional<std::string> html;  // the HTML body, else the plain one; none without a body
  bool plain_text = false;          // html holds the plain body: the mail has no HTML part
  std::string link;                 // the message in the provider's web mail
};

// The messages of a provider, read one at a time; failures (a missing authorisation
// included) surface from next().
using MailStream = Stream<MailMessage>;

// Provider key to display name, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> PROVIDERS{
    {{"gmail", "Gmail"}, {"outlook", "Outlook"}}};

// [gmail] provider in lower case when it is a key of PROVIDERS, else "gmail".
std::string provider(const config::Config& config);
// Display name of provider(config).
std::string name(const config::Config& config);
// {"gmail": bool, "outlook": bool}, in that order: whether this build can offer each one.
json::Json available(const config::Config& config);
// True when the text begins with "Gmail déconnecté" or "Outlook déconnecté".
bool is_disconnected(const std::optional<std::string>& error);
// Such a text for a mailbox that was never authorised ("… déconnecté (jamais autorisé) …").
bool never_connected(const std::optional<std::string>& error);
// Interactive authorisation in the system browser; blocks until answered or the time-out
// (seconds; none: no limit). Errors of the flows pass through unchanged.
void connect(const config::Config& config, std::string_view provider, std::optional<double> timeout_seconds);
// Deletes the stored Gmail token, then the stored Outlook token.
void delete_tokens(const config::Config& config);
// Revokes (Gmail) and deletes the provider's token; true when the provider confirmed a revocation.
bool forget(const config::Config& config, std::string_view provider);
// The job-alert mails of the last [general] max_days_old days, read lazily.
MailStream alerts(const config::Config& config);
// The reply mails matching the queries within `days` days whose id is not in `known`, at most
// `limit` of them, newest first.
std::vector<MailMessage> replies(const config::Config& config, const std::vector<std::string>& queries, long long days,
                                 const std::set<std::string>& known, long long limit);
// The Gmail alert query: [gmail] query (default DEFAULT_QUERY) + " newer_than:<days>d".
std::string build_query(const config::Config& config);

// The job boards' alert senders: seven addresses (HelloWork sends its notifications and its
// saved-search alerts from two), then four whole domains (a domain also matches its
// subdomains).
inline constexpr std::array<std::string_view, 11> ALERT_SENDERS{
    "no-reply@meteojob.com",          "notification@emails.hellowork.com", "alerte@emails.hellowork.com",
    "mailer@jobleads.com",            "jobalerts-noreply@linkedin.com",    "alert@indeed.com",
    "donotreply@jobalert.indeed.com", "welcometothejungle.com",            "apec.fr",
    "cadremploi.fr",                  "francetravail.fr"};
// "from:(" + ALERT_SENDERS joined by " OR " + ") -subject:candidature".
extern const std::string DEFAULT_QUERY;

// Web-mail hosts of the message links; VELTORA_GMAIL_WEB_URL and VELTORA_OUTLOOK_WEB_URL
// replace them.
inline constexpr std::string_view GMAIL_WEB_HOST = "https://mail.google.com";
inline constexpr std::string_view OUTLOOK_WEB_HOST = "https://outlook.live.com";
// The link to one Gmail message in the web mail.
std::string gmail_link(std::string_view id);

// Internal readers, public for the tests and the dump command.
MailMessage from_gmail(const json::Json& message);
MailMessage from_outlook(const json::Json& message);
std::vector<MailMessage> gmail_replies(const config::Config& config, const std::vector<std::string>& queries,
                                       long long days, const std::set<std::string>& known, long long limit);
std::vector<MailMessage> outlook_replies(const config::Config& config, const std::vector<std::string>& queries,
                                         long long days, const std::set<std::string>& known, long long limit);
MailStream outlook_alerts(const config::Config& config);
// Gmail ids compared as hexadecimal numbers of any length (no machine integer).
bool hex_less(std::string_view a, std::string_view b);

}  // namespace veltora::sources::mailbox

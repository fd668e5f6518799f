// Placeholder until the Gmail and Outlook connections exist: every mailbox is unavailable.
#include "veltora/sources/mailbox.hpp"

#include "veltora/errors.hpp"

namespace veltora::sources::mailbox {

namespace {
[[noreturn]] void unavailable() { throw OperationError("Gmail déconnecté (messagerie indisponible dans cette version)"); }
}  // namespace

std::string provider(const config::Config&) { return "gmail"; }
std::string name(const config::Config&) { return "Gmail"; }
json::Json available(const config::Config&) { return json::Json{{"gmail", false}, {"outlook", false}}; }
bool is_disconnected(const std::optional<std::string>& error) {
  return error && (error->rfind("Gmail déconnecté", 0) == 0 || error->rfind("Outlook déconnecté", 0) == 0);
}
void connect(const config::Config&, std::string_view, std::optional<double>) { unavailable(); }
void delete_tokens(const config::Config&) {}
bool forget(const config::Config&, std::string_view) { return false; }
MailStream alerts(const config::Config&) { unavailable(); }
std::vector<MailMessage> replies(const config::Config&, const std::vector<std::string>&, long long,
                                 const std::set<std::string>&, long long) {
  unavailable();
}
std::string build_query(const config::Config&) { return {}; }

}  // namespace veltora::sources::mailbox

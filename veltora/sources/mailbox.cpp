/*
 * Puts Gmail and Outlook behind one set of calls and turns the JSON of both into MailMessage
 * records. provider() reads the configured key and picks the branch in alerts() and replies(),
 * while connect() and forget() take the key from their caller. Alert streams are lazy: a shared
 * Walk keeps the position, and the mailbox is opened by the first next(). Replies are read at once
 * in two passes: ids are gathered over the queries without duplicates and sorted newest first,
 * then full messages are fetched until the limit is reached.
 */
#include "veltora/sources/mailbox.hpp"

#include "veltora/account.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/json.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/gmail.hpp"
#include "veltora/sources/mail_time.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/sources/outlook.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

namespace veltora::sources::mailbox {
namespace {

constexpr log::Logger LOG("veltora.sources.mailbox");
// Tested after a whole page of up to 100 references, so five full pages end a Gmail reply query
// even when more remain.
constexpr long long REPLY_COUNT_STOP = 500;

std::string join_default_query() {
  std::string q = "from:(";
  for (std::size_t i = 0; i < ALERT_SENDERS.size(); ++i) {
    if (i) q += " OR ";
    q += ALERT_SENDERS[i];
  }
  return q + ") -subject:candidature";
}

// Runs of white space as one blank, trimmed.
std::string squeeze(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t from = pos;
    char32_t cp = text::next_code_point(s, pos);
    if (text::is_space(cp)) {
      // A blank is added only after a non-blank, so leading white space vanishes and at most one
      // blank is left at the end for pop_back(). "  a \t b " becomes "a b".
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out.append(s, from, pos - from);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Sender patterns for the Outlook filter; Gmail gets its senders through the search query instead.
// The setting may be an array, whose non-string entries are skipped, or one string. When that
// yields no pattern, ALERT_SENDERS is used.
std::vector<std::string> alert_patterns(const config::Config& config) {
  std::vector<std::string> patterns;
  if (auto it = config.gmail.find("senders"); it != config.gmail.end()) {
    if (it->is_array()) {
      for (const auto& p : *it)
        if (p.is_string()) patterns.push_back(p.get<std::string>());
    } else if (it->is_string() && !it->get<std::string>().empty()) {
      patterns.push_back(it->get<std::string>());
    }
  }
  if (patterns.empty()) patterns.assign(ALERT_SENDERS.begin(), ALERT_SENDERS.end());
  return patterns;
}

// Keeps the last character, so "000" becomes "0" and not an empty string.
std::string_view strip_zeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return s;
}

}  // namespace

// Built during static initialisation from a constexpr array, so it depends on no other file's
// start-up order. Code running in another file's static initialiser must not rely on it yet.
const std::string DEFAULT_QUERY = join_default_query();

std::string provider(const config::Config& config) {
  std::string key = text::lower(*config::text_setting(config, "gmail", "provider"));
  for (const auto& [k, name] : PROVIDERS)
    if (k == key) return key;
  return "gmail";
}

std::string name(const config::Config& config) {
  const std::string key = provider(config);
  for (const auto& [k, display] : PROVIDERS)
    if (k == key) return std::string(display);
  // Not reached in practice: provider() returns a key of PROVIDERS, so the loop above finds its
  // display name.
  return "Gmail";
}

json::Json available(const config::Config& config) {
  // A client file that is refused offers nothing; the connection itself says why.
  const auto offered = [](auto&& find) {
    // Only OperationError counts as "not offered"; another kind of exception leaves available().
    try {
      return find().has_value();
    } catch (const OperationError&) {
      return false;
    }
  };
  json::Json out = json::Json::object();
  out["gmail"] = offered([&] { return gmail::client_file(config); });
  out["outlook"] = offered([&] { return outlook::client_id(config); });
  return out;
}

bool is_disconnected(const std::optional<std::string>& error) {
  return gmail::is_disconnected(error) || outlook::is_disconnected(error);
}

bool never_connected(const std::optional<std::string>& error) {
  // Also stops a missing text here, before error is dereferenced below.
  if (!is_disconnected(error)) return false;
  for (std::string_view provider : {gmail::DISCONNECTED, outlook::DISCONNECTED})
    if (error->starts_with(std::string(provider) + " (jamais autorisé)")) return true;
  return false;
}

// A key other than "outlook" takes the Gmail branch. The returned token or service is dropped,
// because the reading functions obtain their own.
void connect(const config::Config& config, std::string_view provider, std::optional<double> timeout_seconds) {
  if (provider == "outlook") outlook::access_token(config, true, timeout_seconds);
  else gmail::get_service(config, true, timeout_seconds);
}

void delete_tokens(const config::Config& config) {
  gmail::delete_token(config);
  outlook::delete_token(config);
}

// The result is about revocation, not deletion: the Outlook branch deletes the token and still
// returns false.
bool forget(const config::Config& config, std::string_view provider) {
  if (provider == "outlook") {
    outlook::delete_token(config);
    return false;
  }
  // The token must be loaded before delete_token() removes it, since the revocation needs it. If
  // loading throws, stored stays empty, the revocation is called without a token, and the deletion
  // still takes place.
  std::optional<std::string> stored;
  try {
    stored = gmail::load_token(config);
  } catch (const std::exception& e) {
    LOG.warning("Jeton Gmail illisible : {}", e.what());
  }
  bool revoked = account::revoke_gmail(stored);
  gmail::delete_token(config);
  return revoked;
}

std::string build_query(const config::Config& config) {
  std::string query = config::text_setting(config.gmail, "query").value_or(DEFAULT_QUERY);
  // Squeezing lets the setting span several lines. The trim matters for an empty query: with 7
  // days, " newer_than:7d" becomes "newer_than:7d".
  return text::trim(fmt::format("{} newer_than:{}d", squeeze(query), config.max_days_old));
}

// Without leading zeros the longer number is the larger one, and at equal length the character
// order of lower-case hex digits is their numeric order. "0ff" is less than "100" because "ff" is
// shorter. Both arguments must be hexadecimal for the order to mean anything.
bool hex_less(std::string_view a, std::string_view b) {
  std::string x = text::ascii_lower(strip_zeros(a)), y = text::ascii_lower(strip_zeros(b));
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

// --- records -------------------------------------------------------------------------------

std::string gmail_link(std::string_view id) {
  return host_setting("VELTORA_GMAIL_WEB_URL", GMAIL_WEB_HOST) + "/mail/u/0/#all/" + std::string(id);
}

MailMessage from_gmail(const json::Json& message) {
  MailMessage m;
  m.id = json::text_member(message, "id");
  // Stays 0, which gives 1 January 1970, when internalDate is absent or cannot be parsed. The
  // field is accepted as an integer or as a string of digits.
  long long ms = 0;
  if (auto it = message.find("internalDate"); it != message.end()) {
    if (it->is_number_integer()) ms = it->get<long long>();
    else if (it->is_string()) {
      try {
        ms = std::stoll(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  // Rounds down for negative values too, so the remainder is never negative. For -1500 ms, secs is
  // -(2499 / 1000) = -2 and the rest is 500 ms, or 500000 microseconds; plain division would give
  // -1 and a negative fraction.
  long long secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  m.received = from_epoch(secs, static_cast<int>((ms - secs * 1000) * 1000));
  m.sender = gmail::header(message, "From");
  m.subject = gmail::header(message, "Subject");
  m.html = gmail::message_html(message, &m.plain_text);
  m.link = gmail_link(m.id);
  return m;
}

MailMessage from_outlook(const json::Json& message) {
  MailMessage m;
  m.id = json::text_member(message, "id");
  m.received = outlook::received_at(message);
  m.sender = outlook::sender(message);
  m.subject = json::text_member(message, "subject");
  if (auto body = message.find("body"); body != message.end() && body->is_object()) {
    std::string content = json::text_member(*body, "content");
    // Empty content leaves html unset, which is how a MailMessage says it has no body.
    if (!content.empty()) {
      m.html = std::move(content);
      m.plain_text = text::iequals_ascii(json::text_member(*body, "contentType"), "text");
    }
  }
  m.link = json::text_member(message, "webLink");
  // This fallback opens the web mailbox, not the individual message.
  if (m.link.empty()) m.link = host_setting("VELTORA_OUTLOOK_WEB_URL", OUTLOOK_WEB_HOST) + "/mail/";
  return m;
}

// --- alerts ----------------------------------------------------------------------------------

MailStream outlook_alerts(const config::Config& config) {
  struct Walk {
    config::Config config;
    std::vector<std::string> patterns;
    std::optional<outlook::Graph> graph;
    Stream<json::Json> summaries;
  };
  // The lambda holds a shared pointer, so its copies continue from the same position. The Walk has
  // its own copy of config, and the stream can outlive the caller's object.
  auto walk = std::make_shared<Walk>(Walk{config, alert_patterns(config), std::nullopt, {}});
  return MailStream([walk]() -> std::optional<MailMessage> {
    // If service() throws, graph stays empty and the following next() tries to connect again.
    if (!walk->graph) {
      walk->graph = outlook::service(walk->config);
      walk->summaries = outlook::recent(*walk->graph, walk->config.max_days_old);
    }
    // Sender and subject are checked on the summary, so the full message is requested only for
    // mails that pass both filters.
    while (auto summary = walk->summaries.next()) {
      std::string address;
      if (auto from = summary->find("from"); from != summary->end() && from->is_object())
        if (auto e = from->find("emailAddress"); e != from->end() && e->is_object()) address = json::text_member(*e, "address");
      if (!outlook::sender_matches(address, walk->patterns)) continue;
      // Counterpart of the "-subject:candidature" term in DEFAULT_QUERY. Here it applies whatever
      // the configuration says.
      if (models::normalize(json::text_member(*summary, "subject")).find("candidature") != std::string::npos) continue;
      // One mail beyond the body bound (a spoofed alert, say) must not hide the others.
      try {
        return from_outlook(walk->graph->message(json::text_member(*summary, "id")));
      } catch (const http::TooLargeError&) {
        LOG.warning("Outlook : mail « {} » de {} ignoré (réponse trop volumineuse)", json::text_member(*summary, "subject"),
                    address);
      }
    }
    return std::nullopt;
  });
}

MailStream alerts(const config::Config& config) {
  if (provider(config) == "outlook") return outlook_alerts(config);
  struct Walk {
    config::Config config;
    std::optional<Stream<json::Json>> messages;
  };
  auto walk = std::make_shared<Walk>(Walk{config, std::nullopt});
  return MailStream([walk]() -> std::optional<MailMessage> {
    // An empty messages marks a stream not yet opened. A failure in get_service() leaves it empty,
    // so another next() starts over.
    if (!walk->messages) {
      gmail::Service service = gmail::get_service(walk->config);
      std::string query = build_query(walk->config);
      LOG.info("Gmail : {}", query);
      walk->messages = gmail::list_messages(service, query);
    }
    auto message = walk->messages->next();
    if (!message) return std::nullopt;
    return from_gmail(*message);
  });
}

// --- replies ---------------------------------------------------------------------------------

std::vector<MailMessage> gmail_replies(const config::Config& config, const std::vector<std::string>& queries,
                                       long long days, const std::set<std::string>& known, long long limit) {
  gmail::Service service = gmail::get_service(config);
  const std::string suffix = fmt::format("-in:sent -in:chats newer_than:{}d", days);
  std::vector<std::string> ids;
  // Shared by the queries, so a mail that matches two of them is read once.
  std::set<std::string> seen;
  for (const auto& query : queries) {
    const std::string search = squeeze(query) + " " + suffix;
    long long count = 0;
    std::optional<std::string> page_token;
    for (;;) {
      json::Json page = service.list(search, 100, page_token);
      if (auto refs = page.find("messages"); refs != page.end() && refs->is_array()) {
        for (const auto& ref : *refs) {
          // Counted before the filter below: known and repeated mails also bring the query closer
          // to REPLY_COUNT_STOP.
          ++count;
          std::string id = json::text_member(ref, "id");
          // The insertion comes last on purpose: it both records the id and tells whether it was
          // new.
          if (id.empty() || known.count(id) || !seen.insert(id).second) continue;
          ids.push_back(std::move(id));
        }
      }
      auto next = page.find("nextPageToken");
      if (next == page.end() || !next->is_string() || next->get<std::string>().empty() || count >= REPLY_COUNT_STOP) break;
      page_token = next->get<std::string>();
    }
    LOG.info("Gmail (réponses) : {} mail(s) pour « {} »", count, search);
  }
  // The swapped arguments give descending order. Newest first therefore rests on larger Gmail ids
  // belonging to later mails.
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return hex_less(b, a); });
  LOG.info("Gmail (réponses) : {} mail(s) nouveaux à lire", ids.size());
  std::vector<MailMessage> out;
  for (const auto& id : ids) {
    // Tested before the request, so no message is fetched beyond the limit. With a limit of 0 or
    // less the searches still run, but the result is empty.
    if (static_cast<long long>(out.size()) >= limit) break;
    out.push_back(from_gmail(service.message(id)));
  }
  return out;
}

std::vector<MailMessage> outlook_replies(const config::Config& config, const std::vector<std::string>& queries,
                                         long long days, const std::set<std::string>& known, long long limit) {
  outlook::Graph graph = outlook::service(config);
  // Search results already carry a date, so Outlook mails are ordered by time and not by id as for
  // Gmail.
  struct Found {
    std::string id;
    std::int64_t received;
  };
  std::vector<Found> found;
  std::set<std::string> seen;
  for (const auto& query : queries) {
    long long count = 0;
    auto results = outlook::search(graph, query, days);
    while (auto item = results.next()) {
      ++count;
      std::string id = json::text_member(*item, "id");
      if (id.empty() || known.count(id) || !seen.insert(id).second) continue;
      found.push_back({std::move(id), to_epoch(outlook::received_at(*item))});
    }
    LOG.info("Outlook (réponses) : {} mail(s) pour « {} »", count, query);
  }
  // Times are whole seconds; mails of the same second keep the order in which the searches
  // returned them.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.received > b.received; });
  LOG.info("Outlook (réponses) : {} mail(s) nouveaux à lire", found.size());
  std::vector<MailMessage> out;
  for (const auto& f : found) {
    if (static_cast<long long>(out.size()) >= limit) break;
    out.push_back(from_outlook(graph.message(f.id)));
  }
  return out;
}

std::vector<MailMessage> replies(const config::Config& config, const std::vector<std::string>& queries, long long days,
                                 const std::set<std::string>& known, long long limit) {
  if (provider(config) == "outlook") return outlook_replies(config, queries, days, known, limit);
  return gmail_replies(config, queries, days, known, limit);
}

}  // namespace veltora::sources::mailbox

/*
 * Connects to an Outlook mailbox: it gets and renews an OAuth token, then reads mail through
 * Microsoft Graph. access_token is the way in: it loads the stored token, sends an expired one
 * through refresh or, when allowed, runs authorize, and saves the result if its text changed. Both
 * grants go through post_token, and make_token turns their answers into the stored form. A Graph
 * then carries that token, and its requests pass through get, which limits where the token may be
 * sent. recent and search are lazy streams over Graph::pages that drop the mails of the skipped
 * folders.
 */
#include "veltora/sources/outlook.hpp"

#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/json.hpp"
#include "veltora/keychain.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/mail_time.hpp"
#include "veltora/sources/sources.hpp"
#include "veltora/sources/token_store.hpp"
#include "veltora/text.hpp"
#include "veltora/net.hpp"

#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <optional>
#include <system_error>

namespace veltora::sources::outlook {
namespace {

constexpr log::Logger LOG("veltora.sources.outlook");

// NEVER, EXPIRED and REFUSED_ACCESS must go on starting with DISCONNECTED, because is_disconnected
// recognises them by that prefix alone. The other messages deliberately fall outside it.
constexpr std::string_view NEVER = "Outlook déconnecté (jamais autorisé) : connecte Outlook dans l'app";
constexpr std::string_view EXPIRED = "Outlook déconnecté (jeton expiré) : reconnecte Outlook";
constexpr std::string_view REFUSED_ACCESS = "Outlook déconnecté (accès refusé) : reconnecte Outlook";
constexpr std::string_view UNAVAILABLE = "Connexion Outlook indisponible dans cette version de l'app";
constexpr std::string_view TOO_LATE = "Autorisation Outlook non reçue à temps, réessaie";
constexpr std::string_view UNEXPECTED = "Réponse de Microsoft inattendue, réessaie";
constexpr std::string_view PAGE_OK = "Outlook est connecté. Tu peux fermer cet onglet et revenir sur Veltora.";
constexpr std::string_view PAGE_REFUSED = "Connexion à Outlook refusée. Tu peux fermer cet onglet et réessayer.";
// For a single message, body included; the listings in recent and search ask for fewer fields.
constexpr std::string_view MESSAGE_FIELDS = "id,receivedDateTime,from,subject,body,webLink,parentFolderId";

// Wall-clock time, because expires_at is stored and compared again in later runs, where a steady
// clock's value would mean nothing.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing or non-numeric value gives 0, which lies in the past, so access_token treats such a
// token as expired.
double expires_at(const Json& token) {
  auto it = token.find("expires_at");
  return it != token.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Built at the first call and then shared; the language makes the initialisation of a local static
// safe across threads.
const http::Client& own_client() {
  static const http::Client client([] {
    http::Options o;
    o.timeout = REQUEST_TIMEOUT;
    o.headers = {{"Accept", "application/json"}};
    return o;
  }());
  return client;
}

// Used for both grants. A null client means own_client(). The form carries a code with its
// verifier or a refresh token, hence the secret mark on the request.
http::Response post_token(const http::Client* client, const http::Fields& fields) {
  http::Request r;
  r.method = "POST";
  r.url = authority() + "/token";
  r.form(fields);
  r.secret = true;
  r.timeout = REQUEST_TIMEOUT;
  return (client ? *client : own_client()).send(std::move(r));
}

// The stored form of a token endpoint's answer.
Json make_token(const Json& answer, const Json& previous_refresh) {
  // An answer without an access token is rejected here, before access_token can save anything over
  // the stored one.
  std::string access = json::text_member(answer, "access_token");
  if (access.empty()) throw OperationError(std::string(UNEXPECTED));
  // The lifetime may come as a number or as text: 3599 and "3599" both give 3599. When it is
  // missing, or stod throws on it, the 3600 stays.
  double expires_in = 3600;
  if (auto it = answer.find("expires_in"); it != answer.end()) {
    if (it->is_number()) expires_in = it->get<double>();
    else if (it->is_string()) {
      try {
        expires_in = std::stod(it->get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  Json token = Json::object();
  std::string refresh_token = json::text_member(answer, "refresh_token");
  // An answer may leave out the refresh token; the previous one is then kept, otherwise the next
  // expiry would need a new authorisation.
  token["refresh_token"] = refresh_token.empty() ? previous_refresh : Json(refresh_token);
  token["access_token"] = access;
  // The token counts as expired two minutes early, so that a request does not start with one about
  // to lapse. Received at 1,000,000 with a lifetime of 3600, it is stored with 1,003,480.
  token["expires_at"] = now_seconds() + expires_in - 120;
  return token;
}

// A missing, unreadable or malformed file, or one without an id, gives none, and client_id goes on
// to its next place. The ownership check stands outside the try, so whatever it throws ends the
// lookup instead.
std::optional<std::string> id_from_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  // The application id chooses who receives the authorisation code.
  config::require_own_file(file);
  std::optional<Json> data;
  try {
    data = json::try_parse(disk::read_file(file));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!data || !data->is_object()) return std::nullopt;
  auto it = data->find("client_id");
  if (it == data->end() || it->is_null()) return std::nullopt;
  // A string is taken as it is, since dump would put quotes round it; another JSON value, such as
  // the number 42, becomes its text.
  std::string id = it->is_string() ? it->get<std::string>() : json::dump(*it);
  if (id.empty()) return std::nullopt;
  return id;
}

// A prefix alone is not enough: for a base ending in "/v1.0", "/v1.0/me" and "/v1.0?x" pass but
// "/v1.0x" does not. The size test comes first, so the index is read only when a character is
// there. The base must have no trailing slash.
bool under(std::string_view url, std::string_view base) {
  return url.starts_with(base) && (url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?');
}

// No value for a missing or unreadable date, kept apart from the epoch: search lets such a message
// through, while received_at turns it into 0.
std::optional<std::int64_t> received_epoch(const Json& message) {
  auto t = models::DateTime::parse(json::text_member(message, "receivedDateTime"));
  if (!t) return std::nullopt;
  return to_epoch(*t);
}

}  // namespace

std::string authority() { return host_setting("VELTORA_MS_LOGIN_URL", LOGIN_HOST) + "/common/oauth2/v2.0"; }
// Graph calls this once, in its constructor, and keeps the result, whereas authority() is called
// for each token request.
std::string graph_base() { return host_setting("VELTORA_GRAPH_URL", GRAPH_HOST) + "/v1.0"; }
std::string page(std::string_view message) { return oauth::page(message); }

// --- application id and token ----------------------------------------------------------

std::optional<std::string> client_id(const config::Config& config) {
  // An empty setting counts as absent and lets the environment variable decide; that one is
  // trimmed first, so blanks alone count as absent too.
  if (auto v = config::text_setting(config.gmail, "outlook_client_id"); v && !v->empty()) return v;
  if (auto env = config::getenv("VELTORA_OUTLOOK_CLIENT_ID")) {
    std::string v = text::trim(*env);
    if (!v.empty()) return v;
  }
  // Most places are missing: the folder's look says so without a read of each.
  const std::string shipped(SHIPPED_CLIENT);
  // The user's own secrets folder comes before the program's folder, so a file there overrides the
  // shipped one.
  for (const fs::path& file : {config::home() / "secrets" / shipped, config::program_dir() / shipped})
    if (!disk::known_absent(file.native()))
      if (auto v = id_from_file(file)) return v;
  return std::nullopt;
}

fs::path token_path(const config::Config& config) {
  return config.path(*config::text_setting(config, "gmail", "outlook_token_path"));
}

namespace {

// With the keychain usable, a token file written earlier is neither read nor moved.
token_store::Place token_place(const config::Config& config) { return {"outlook", token_path(config)}; }

}  // namespace

// This function and the three below all get their place from token_place, so that loading, saving
// and deleting concern the same item.
std::string keychain_account(const config::Config& config) { return token_store::keychain_account(token_place(config)); }

std::optional<std::string> load_token(const config::Config& config) { return token_store::load(token_place(config)); }

void save_token(const config::Config& config, const std::string& token) {
  token_store::save(token_place(config), token);
}

void delete_token(const config::Config& config) { token_store::remove(token_place(config)); }

bool is_disconnected(const std::optional<std::string>& error) {
  return error && !error->empty() && error->starts_with(DISCONNECTED);
}

// --- authorisation ---------------------------------------------------------------------

Json authorize(const std::string& client_id, std::optional<double> timeout_seconds, const http::Client* client,
               oauth::Opener opener) {
  // The verifier stays in this function until the token request; the consent address carries only
  // the challenge. A code seen by someone else cannot be exchanged without the verifier.
  const oauth::Pkce pkce = oauth::make_pkce();
  const std::string state = oauth::make_state();
  // "localhost" is what the application's registration allows: the listener holds both of
  // its addresses, so that no other account can answer the redirect on ::1.
  std::optional<net::Listener> held;
  // The listener must exist before the consent address is built: port 0 lets the system choose,
  // and the redirect needs the number chosen. The optional lets the construction sit in the try
  // while the listener outlives it.
  try {
    held.emplace(0, true, oauth::CONSENT_BACKLOG);
  } catch (const std::system_error& e) {
    throw OperationError(fmt::format("Connexion Outlook impossible : aucun port libre sur localhost ({})", e.what()));
  }
  net::Listener& listener = *held;
  // The token request below repeats this exact text, because the endpoint compares it with the one
  // in the consent address.
  const std::string redirect = fmt::format("http://localhost:{}", listener.port());
  const std::string url = authority() + "/authorize?" +
                          http::form_encode({{"client_id", client_id},
                                             {"response_type", "code"},
                                             {"redirect_uri", redirect},
                                             {"response_mode", "query"},
                                             {"scope", std::string(SCOPE)},
                                             {"state", state},
                                             {"code_challenge", pkce.challenge},
                                             {"code_challenge_method", "S256"},
                                             {"prompt", "select_account"}});
  // The clock starts before the browser opens, so the time the user takes to sign in counts.
  const auto deadline = oauth::deadline_after(timeout_seconds);
  // The thread needs a name: a temporary would be joined on this line, and a slow opener would
  // then hold up the wait below. The opener gets the listener's start page; the consent address
  // itself goes to wait_for_redirect.
  const std::jthread consent = oauth::open_consent("Outlook", oauth::start_address(listener), std::move(opener));
  auto params = oauth::wait_for_redirect(
      listener, std::nullopt, state, deadline,
      [&](const http::Fields& p) {
        // This also runs for redirects that carry another state, so the state is compared again: a
        // code alone must not bring up the success page.
        return std::string(oauth::field(p, "code") && oauth::field(p, "state") == state ? PAGE_OK : PAGE_REFUSED);
      },
      url);
  // The port is given up as soon as the wait ends, before the token request.
  listener.close();
  if (!params) throw OperationError(std::string(TOO_LATE));
  // An error wins over a code. The description is preferred for the message; when it is missing or
  // empty, the bare error value is shown.
  if (auto error = oauth::field(*params, "error")) {
    auto description = oauth::field(*params, "error_description");
    throw OperationError("Connexion Outlook refusée : " + (description && !description->empty() ? *description : *error));
  }
  http::Response resp = post_token(client, {{"client_id", client_id},
                                            {"grant_type", "authorization_code"},
                                            {"code", oauth::field(*params, "code").value_or("")},
                                            {"redirect_uri", redirect},
                                            {"code_verifier", pkce.verifier},
                                            {"scope", std::string(SCOPE)}});
  if (resp.status != 200) throw OperationError("Connexion Outlook impossible : " + oauth::error_detail(resp));
  LOG.info("Outlook autorisé");
  // There is no earlier refresh token to fall back on, so an answer without one stores null.
  return make_token(resp.json(), nullptr);
}

Json refresh(const std::string& client_id, const Json& token, const http::Client* client) {
  // Kept as a JSON value so that make_token can put it back unchanged when the answer brings no
  // new one.
  Json previous = token.is_object() && token.contains("refresh_token") ? token["refresh_token"] : Json(nullptr);
  http::Response resp = post_token(client, {{"client_id", client_id},
                                            {"grant_type", "refresh_token"},
                                            {"refresh_token", json::text_member(token, "refresh_token")},
                                            {"scope", std::string(SCOPE)}});
  // Any status but 200 ends in the same message, which is_disconnected recognises.
  if (resp.status != 200) throw OperationError(std::string(EXPIRED));
  return make_token(resp.json(), previous);
}

std::string access_token(const config::Config& config, bool interactive, std::optional<double> timeout_seconds) {
  const auto id = client_id(config);
  const auto stored = load_token(config);
  std::optional<Json> token;
  if (stored) {
    Json data = json::parse(*stored);
    if (data.is_object()) token = std::move(data);
  }
  // Only an expired token that has a refresh token is renewed here; a live one skips both this
  // block and the next.
  if (token && expires_at(*token) <= now_seconds() && !json::text_member(*token, "refresh_token").empty()) {
    try {
      token = refresh(id.value_or(""), *token);
    } catch (const OperationError&) {
      // Without interaction the caller gets the refresh's own error. With it, the token is dropped
      // and the next block starts a new authorisation.
      if (!interactive) throw;
      LOG.info("Jeton Outlook refusé par Microsoft : nouvelle autorisation");
      token.reset();
    }
  }
  // Reached with no stored token, with an expired one that has no refresh token, or after a
  // refused refresh.
  if (!token || expires_at(*token) <= now_seconds()) {
    if (!interactive) throw OperationError(std::string(NEVER));
    if (!id) throw OperationError(std::string(UNAVAILABLE));
    token = authorize(*id, timeout_seconds);
  }
  const std::string text = json::dump(*token);
  // A live token whose text is unchanged costs no write to the store.
  if (!stored || text != *stored) save_token(config, text);
  return json::text_member(*token, "access_token");
}

// --- Graph -------------------------------------------------------------------------------

struct Graph::State {
  std::string token;
  std::string base;
  http::Client client;
  // Unset means not looked up yet; an empty set is a valid result and is not looked up again.
  std::optional<std::set<std::string>> skipped;
};

Graph::Graph(std::string access_token, const http::Client* client) {
  http::Options o;
  // The given client's options are copied and a new client is made from them, so the caller's need
  // not outlive this object.
  if (client) o = client->options();
  else o.timeout = REQUEST_TIMEOUT;
  o.headers.emplace_back("Accept", "application/json");
  state_ = std::make_shared<State>(State{std::move(access_token), graph_base(), http::Client(std::move(o)), std::nullopt});
}

Json Graph::get(std::string_view path, const http::Fields& params) const {
  std::string url;
  if (path.starts_with("http")) {
    // The bearer token goes to Graph only.
    if (!under(path, state_->base))
      throw OperationError(fmt::format("Adresse hors de Microsoft Graph refusée : {}", http::display_url(path)));
    url = std::string(path);
  } else {
    url = state_->base + std::string(path);
  }
  // The Prefer header asks Graph for ids that stay the same when a message moves to another folder
  // of the mailbox.
  http::Response resp = state_->client.get(
      url, params, {{"Authorization", "Bearer " + state_->token}, {"Prefer", "IdType=\"ImmutableId\""}});
  // Tested before the general case, so that a refused token gives a message is_disconnected
  // recognises rather than a StatusError.
  if (resp.status == 401) throw OperationError(std::string(REFUSED_ACCESS));
  if (!resp.ok()) {
    try {
      // Called for the exception it builds, which is thrown again with Graph's own explanation
      // added. It stays a StatusError with the same fields, as skipped_folders relies on that
      // type.
      resp.raise_for_status();
    } catch (const http::StatusError& e) {
      std::string detail = oauth::error_detail(resp);
      if (detail.empty()) throw;
      throw http::StatusError(std::string(e.what()) + " : " + detail, e.method, e.url, e.status, e.reason);
    }
  }
  return resp.json();
}

Stream<Json> Graph::pages(std::string path, http::Fields params) const {
  struct Walk {
    Graph graph;
    std::string next;
    http::Fields params;
    std::deque<Json> items;
    bool started = false;
    bool done = false;
  };
  // The walk holds its own copy of the Graph, which shares the State, so the stream stays usable
  // after the original is gone.
  auto walk = std::make_shared<Walk>(Walk{*this, std::move(path), std::move(params), {}, false, false});
  return Stream<Json>([walk]() -> std::optional<Json> {
    // One pull may read several pages, because an empty page with a next link does not end the
    // stream. With 100 items and a link, then 30 items and no link, it gives 130 items and then
    // none.
    for (;;) {
      if (!walk->items.empty()) {
        Json item = std::move(walk->items.front());
        walk->items.pop_front();
        return item;
      }
      if (walk->done) return std::nullopt;
      // The parameters go with the first request only; a next link already contains its query.
      Json page = walk->started ? walk->graph.get(walk->next) : walk->graph.get(walk->next, walk->params);
      walk->started = true;
      if (auto v = page.find("value"); v != page.end() && v->is_array())
        for (auto& item : *v) walk->items.push_back(std::move(item));
      std::string link = json::text_member(page, "@odata.nextLink");
      // The walk is taken as finished unless a usable link follows. The loop still hands out the
      // items just queued, since it looks at them before this flag.
      walk->done = true;
      if (link.empty()) continue;
      // get would throw on such a link; testing it here ends the walk with a warning and keeps the
      // items already read.
      if (!under(link, walk->graph.state_->base)) {
        LOG.warning("Lien de page ignoré : hors de Microsoft Graph ({})", http::display_url(link));
        continue;
      }
      walk->next = std::move(link);
      walk->done = false;
    }
  });
}

const std::set<std::string>& Graph::skipped_folders() const {
  if (!state_->skipped) {
    // Filled apart and stored only when complete: if an error leaves the loop, the cache stays
    // unset and the next call starts again. Ids are needed because messages name their folder by
    // parentFolderId.
    std::set<std::string> ids;
    for (std::string_view name : SKIPPED_FOLDERS) {
      try {
        std::string id = json::text_member(get("/me/mailFolders/" + std::string(name), {{"$select", "id"}}), "id");
        if (!id.empty()) ids.insert(std::move(id));
      } catch (const http::StatusError&) {
        // A folder this mailbox does not have.
      }
    }
    state_->skipped = std::move(ids);
  }
  return *state_->skipped;
}

Json Graph::message(std::string_view id) const {
  // The id becomes part of the path, so characters with a meaning there must be encoded.
  return get("/me/messages/" + http::url_encode(id), {{"$select", std::string(MESSAGE_FIELDS)}});
}

Graph service(const config::Config& config) { return Graph(access_token(config)); }

// --- messages ------------------------------------------------------------------------------

models::DateTime received_at(const Json& message) { return from_epoch(received_epoch(message).value_or(0)); }

std::string sender(const Json& message) {
  const Json* address = nullptr;
  if (message.is_object())
    if (auto from = message.find("from"); from != message.end() && from->is_object())
      if (auto e = from->find("emailAddress"); e != from->end() && e->is_object()) address = &*e;
  std::string name = address ? json::text_member(*address, "name") : std::string();
  std::string addr = address ? json::text_member(*address, "address") : std::string();
  // A name that merely repeats the address is left out. Without a usable "from" both are empty,
  // and so is the result.
  if (!name.empty() && name != addr) return name + " <" + addr + ">";
  return addr;
}

bool sender_matches(std::string_view address, const std::vector<std::string>& patterns) {
  const std::string addr = text::lower(text::trim(address));
  // The last "@" counts; a text without one is compared whole as a domain.
  const std::size_t at = addr.rfind('@');
  const std::string domain = at == std::string::npos ? addr : addr.substr(at + 1);
  for (const auto& raw : patterns) {
    const std::string p = text::lower(text::trim(raw));
    // A blank pattern would otherwise match an empty address.
    if (p.empty()) continue;
    // Domain patterns match on whole labels: "b.c" matches the domains "b.c" and "a.b.c" but not
    // "ab.c", thanks to the added dot.
    if (p.find('@') != std::string::npos) {
      if (p == addr) return true;
    } else if (domain == p || domain.ends_with("." + p)) {
      return true;
    }
  }
  return false;
}

Stream<Json> recent(const Graph& graph, long long days, long long limit) {
  struct Walk {
    Graph graph;
    long long days, limit;
    long long examined = 0;
    std::optional<Stream<Json>> items;
  };
  auto walk = std::make_shared<Walk>(Walk{graph, days, limit, 0, std::nullopt});
  return Stream<Json>([walk]() -> std::optional<Json> {
    // The set-up waits for the first pull, so the window counts back from that moment: 7 days are
    // 604,800 seconds. The folder lookup comes first, so that its failure shows before any mail is
    // listed.
    if (!walk->items) {
      walk->graph.skipped_folders();
      const std::string since = iso_utc(static_cast<std::int64_t>(now_seconds()) - walk->days * 86400);
      walk->items = walk->graph.pages("/me/messages", {{"$filter", "receivedDateTime ge " + since},
                                                       {"$orderby", "receivedDateTime desc"},
                                                       {"$select", "id,receivedDateTime,from,subject,parentFolderId"},
                                                       {"$top", "100"}});
    }
    while (walk->examined < walk->limit) {
      auto item = walk->items->next();
      if (!item) return std::nullopt;
      // Counted before the folder test: with a limit of 2000 and 300 mails in skipped folders, at
      // most 1700 come out.
      ++walk->examined;
      if (!walk->graph.skipped_folders().count(json::text_member(*item, "parentFolderId"))) return item;
    }
    return std::nullopt;
  });
}

Stream<Json> search(const Graph& graph, std::string_view query, long long days, long long limit) {
  std::string q;
  // Runs of white space become one space, with none at either end, and each double quote gets a
  // backslash so that it does not close the quoted search text. For example, lead "dev" becomes
  // lead \"dev\".
  for (std::size_t pos = 0; pos < query.size();) {
    // Keeps where the code point starts, so that its bytes are copied unchanged; next_code_point
    // moves pos, and the loop has no other step.
    std::size_t from = pos;
    char32_t cp = text::next_code_point(query, pos);
    if (text::is_space(cp)) {
      if (!q.empty() && q.back() != ' ') q += ' ';
    } else if (cp == '"') {
      q += "\\\"";
    } else {
      q.append(query, from, pos - from);
    }
  }
  if (!q.empty() && q.back() == ' ') q.pop_back();
  struct Walk {
    Graph graph;
    std::string search;
    long long days, limit;
    long long examined = 0;
    // Needed because the walk can stop below the limit: without it, a pull after the first too-old
    // mail would carry on with the mails behind it.
    bool done = false;
    std::int64_t since = 0;
    std::optional<Stream<Json>> items;
  };
  auto walk = std::make_shared<Walk>(Walk{graph, "\"" + q + "\"", days, limit, 0, false, 0, std::nullopt});
  return Stream<Json>([walk]() -> std::optional<Json> {
    if (!walk->items) {
      walk->since = static_cast<std::int64_t>(now_seconds()) - walk->days * 86400;
      walk->graph.skipped_folders();
      // The request has no date filter, so the window is applied to each result below.
      walk->items = walk->graph.pages(
          "/me/messages", {{"$search", walk->search}, {"$select", "id,receivedDateTime,parentFolderId"}, {"$top", "100"}});
    }
    while (!walk->done && walk->examined < walk->limit) {
      auto item = walk->items->next();
      if (!item) break;
      ++walk->examined;
      // Stopping at the first older mail relies on results coming newest first. One received
      // exactly at the start of the window is kept, and one without a readable date does not stop
      // the walk.
      if (auto t = received_epoch(*item); t && *t < walk->since) break;
      if (!walk->graph.skipped_folders().count(json::text_member(*item, "parentFolderId"))) return item;
    }
    walk->done = true;
    return std::nullopt;
  });
}

}  // namespace veltora::sources::outlook

/*
 * Connects to Gmail through OAuth and reads mails through its REST API. get_service loads the
 * stored token, refreshes it when it has expired, or runs the browser consent when allowed, then
 * saves what changed and returns a Service holding the access token. list_messages uses that
 * Service to walk the result pages and fetch each mail in full, and message_html and header pick
 * the body and header values out of the returned JSON. The token is kept through token_store under
 * one place description. Errors about a lost connection begin with DISCONNECTED, which is how
 * is_disconnected knows them.
 */
#include "veltora/sources/gmail.hpp"

#include "veltora/codec.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/json.hpp"
#include "veltora/keychain.hpp"
#include "veltora/log.hpp"
#include "veltora/sources/mail_time.hpp"
#include "veltora/sources/oauth.hpp"
#include "veltora/sources/token_store.hpp"
#include "veltora/text.hpp"
#include "veltora/net.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <vector>

namespace veltora::sources::gmail {
namespace {

constexpr log::Logger LOG("veltora.sources.gmail");
// An access token this close to its expiry is refreshed before use.
constexpr std::int64_t EXPIRY_MARGIN = 60;

constexpr std::string_view UNAVAILABLE = "Connexion Gmail indisponible dans cette version de l'app";
constexpr std::string_view TOO_LATE = "Autorisation Gmail non reçue à temps, réessaie";
constexpr std::string_view PAGE_OK = "Gmail est reconnecté. Tu peux fermer cet onglet et revenir sur Veltora.";
constexpr std::string_view PAGE_REFUSED = "Connexion à Gmail refusée. Tu peux fermer cet onglet et réessayer.";

// Like token_expired, the text must begin with DISCONNECTED, because is_disconnected tests that
// prefix.
std::string never_authorised() {
  return fmt::format("{} (jamais autorisé) : lance `{}`", DISCONNECTED, AUTH_COMMAND);
}
std::string token_expired() { return fmt::format("{} (jeton expiré) : relance `{}`", DISCONNECTED, AUTH_COMMAND); }

// Treats an empty text as absent, so an empty token is not taken for a usable one.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  std::string v = json::text_member(object, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// The charset parameter of a MIME part's own Content-Type header ("text/html;
// charset=\"iso-8859-1\""); empty without one.
std::string part_charset(const Json& part) {
  auto headers = part.find("headers");
  if (headers == part.end() || !headers->is_array()) return {};
  for (const auto& h : *headers) {
    // The first Content-Type header decides: if it has no charset parameter, the search stops
    // there and the result is empty.
    if (!text::iequals_ascii(json::text_member(h, "name"), "Content-Type")) continue;
    const std::string value = json::text_member(h, "value");
    std::string_view rest = value;
    // Walks the parameters after each semicolon, so the media type before the first one is passed
    // over. For text/html; charset="iso-8859-1" the one parameter splits at "=" into the name
    // charset and the quoted value. A continue still moves on to the next semicolon through the
    // loop's own step.
    for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
      rest.remove_prefix(semi + 1);
      std::string_view param = rest.substr(0, rest.find(';'));
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      if (!text::iequals_ascii(text::trim_ascii(param.substr(0, eq)), "charset")) continue;
      std::string charset = text::trim_ascii(param.substr(eq + 1));
      // The length test keeps a value made of a single quote mark, which is both front and back,
      // from being cut.
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
      return text::trim_ascii(charset);
    }
    return {};
  }
  return {};
}

// What the consent flow and a refresh need from the OAuth client file.
struct ClientInfo {
  std::string client_id, client_secret, auth_uri, token_uri;
};

// The required flag sets what a bad file means: with true the read error or an OperationError is
// thrown, with false the result is none. A true call therefore returns a value or throws.
std::optional<ClientInfo> read_client(const fs::path& file, bool required) {
  std::optional<Json> data;
  try {
    data = json::try_parse(disk::read_file(file));
  } catch (const std::exception&) {
    if (required) throw;
    return std::nullopt;
  }
  const Json* section = nullptr;
  if (data && data->is_object()) {
    // Client files keep their data under one of these two keys; "installed" is taken first when
    // both are objects.
    for (const char* key : {"installed", "web"})
      if (auto it = data->find(key); it != data->end() && it->is_object()) {
        section = &*it;
        break;
      }
  }
  ClientInfo info;
  if (section) {
    info.client_id = json::text_member(*section, "client_id");
    info.client_secret = json::text_member(*section, "client_secret");
    info.auth_uri = json::text_member(*section, "auth_uri");
    info.token_uri = json::text_member(*section, "token_uri");
  }
  // The client secret is not in this test, so a file without one is still accepted.
  if (info.client_id.empty() || info.auth_uri.empty() || info.token_uri.empty()) {
    if (required) throw OperationError(fmt::format("Fichier client Gmail invalide : {}", file.string()));
    return std::nullopt;
  }
  return info;
}

// Google's authorised-user credentials, in the form they are stored.
struct Credentials {
  std::optional<std::string> token;
  std::optional<std::string> refresh_token;
  std::string token_uri, client_id, client_secret;
  std::optional<std::int64_t> expiry;  // epoch seconds

  // Without a known expiry the token counts as not expired. With an expiry at 1000 and the margin
  // of 60, it counts as expired from 940 on.
  bool expired(std::int64_t now) const { return expiry && now >= *expiry - EXPIRY_MARGIN; }
  bool valid(std::int64_t now) const { return token && !expired(now); }

  // The text made from this object is both what gets stored and what get_service compares with the
  // stored text to decide whether to save.
  Json to_json() const {
    Json j = Json::object();
    j["token"] = token ? Json(*token) : Json(nullptr);
    j["refresh_token"] = refresh_token ? Json(*refresh_token) : Json(nullptr);
    j["token_uri"] = token_uri;
    j["client_id"] = client_id;
    j["client_secret"] = client_secret;
    j["scopes"] = Json::array({std::string(SCOPE)});
    j["expiry"] = expiry ? Json(iso_utc(*expiry)) : Json(nullptr);
    return j;
  }

  static Credentials from_json(const Json& j, const std::optional<ClientInfo>& client) {
    Credentials c;
    c.token = optional_text(j, "token");
    c.refresh_token = optional_text(j, "refresh_token");
    c.token_uri = json::text_member(j, "token_uri");
    c.client_id = json::text_member(j, "client_id");
    c.client_secret = json::text_member(j, "client_secret");
    // The client file only fills gaps: values stored with the token win, since the refresh token
    // belongs to the client it was issued to.
    if (client) {
      if (c.token_uri.empty()) c.token_uri = client->token_uri;
      if (c.client_id.empty()) c.client_id = client->client_id;
      if (c.client_secret.empty()) c.client_secret = client->client_secret;
    }
    if (auto e = optional_text(j, "expiry")) {
      // An expiry that cannot be read counts as passed: the token is refreshed.
      auto t = models::DateTime::parse(*e);
      c.expiry = t ? to_epoch(*t) : 0;
    }
    return c;
  }
};

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

const http::Client& token_client() {
  // One client serves every token request in the process; it is built at the first call, and the
  // language makes that initialisation thread-safe.
  static const http::Client client([] {
    http::Options o;
    o.timeout = REQUEST_TIMEOUT;
    o.headers = {{"Accept", "application/json"}};
    return o;
  }());
  return client;
}

http::Response post_token(const std::string& uri, const http::Fields& fields) {
  http::Request r;
  r.method = "POST";
  r.url = uri;
  r.form(fields);
  // The form carries the client secret along with a code or refresh token, so the request is
  // marked secret.
  r.secret = true;
  return token_client().send(std::move(r));
}

// Says that the grant no longer works, as opposed to a network or server failure. It does not
// derive from std::exception, so a handler for that type lets it through; get_service catches it
// by name.
struct RefreshRefused {};

// The caller must have checked that refresh_token is set, since it is dereferenced. The
// credentials are changed only once a new access token has been read, so a failure before that
// leaves them as they were.
void refresh(Credentials& c) {
  if (c.token_uri.empty()) throw RefreshRefused{};
  http::Response resp = post_token(c.token_uri, {{"client_id", c.client_id},
                                                 {"client_secret", c.client_secret},
                                                 {"refresh_token", *c.refresh_token},
                                                 {"grant_type", "refresh_token"}});
  // A refusal is Google's answer about the token; a server failure is not, and passes.
  if (resp.status >= 400 && resp.status < 500) throw RefreshRefused{};
  resp.raise_for_status();
  Json data = resp.json();
  auto access = optional_text(data, "access_token");
  if (!access) throw RefreshRefused{};
  c.token = access;
  // The answer may leave out the refresh token; the current one then stays in use and must not be
  // cleared.
  if (auto r = optional_text(data, "refresh_token")) c.refresh_token = r;
  // The old expiry has passed, so keeping it would make the new token look expired at once. If the
  // answer gives no lifetime, the token counts as unexpired.
  c.expiry.reset();
  // A lifetime of 3600 sets the expiry an hour ahead, and with the margin the token is refreshed
  // from 3540 seconds on.
  if (auto it = data.find("expires_in"); it != data.end() && it->is_number()) c.expiry = now_seconds() + it->get<std::int64_t>();
}

// Runs the authorisation-code flow with PKCE: listen on a local port, send the user to the consent
// page, wait for the redirect, then exchange the code for tokens. It blocks until the answer or
// the deadline, and it returns credentials with an access token or throws.
Credentials consent_flow(const fs::path& client_path, std::optional<double> timeout_seconds) {
  const ClientInfo client = *read_client(client_path, true);
  // Port 0 lets the system choose a free port, so the redirect address can only be built once the
  // listener exists.
  net::Listener listener(0, false, oauth::CONSENT_BACKLOG);
  const std::string redirect = fmt::format("http://127.0.0.1:{}/", listener.port());
  // The challenge goes out with the consent request and the verifier only with the code exchange,
  // which ties the code to this run.
  const oauth::Pkce pkce = oauth::make_pkce();
  const std::string state = oauth::make_state();
  // "offline" and "consent" ask Google for a refresh token even if the user has agreed before;
  // without one, an expired access token would mean going through the consent again.
  const std::string url = http::with_query(client.auth_uri, {{"client_id", client.client_id},
                                                             {"redirect_uri", redirect},
                                                             {"response_type", "code"},
                                                             {"scope", std::string(SCOPE)},
                                                             {"state", state},
                                                             {"code_challenge", pkce.challenge},
                                                             {"code_challenge_method", "S256"},
                                                             {"access_type", "offline"},
                                                             {"prompt", "consent"}});
  const auto deadline = oauth::deadline_after(timeout_seconds);
  // The thread must stay in a named variable: a jthread joins when destroyed, so a temporary would
  // block here before the redirect is awaited.
  const std::jthread consent = oauth::open_consent("Gmail", oauth::start_address(listener));
  auto params = oauth::wait_for_redirect(
      listener, std::string("/"), state, deadline,
      [&](const http::Fields& p) {
        // Chooses what the browser tab shows: success needs a code and the state sent with this
        // request; anything else gets the refusal text.
        return std::string(oauth::field(p, "code") && oauth::field(p, "state") == state ? PAGE_OK : PAGE_REFUSED);
      },
      url);
  listener.close();
  if (!params) throw OperationError(std::string(TOO_LATE));
  // A refusal comes back as an error parameter, so it is handled before the code is used. The
  // description is preferred to the short error code when it is not empty.
  if (auto error = oauth::field(*params, "error")) {
    auto description = oauth::field(*params, "error_description");
    throw OperationError("Connexion Gmail refusée : " + (description && !description->empty() ? *description : *error));
  }
  // The redirect address must be the same as in the consent request, or the server refuses the
  // exchange; the string is therefore built once and used twice.
  http::Response resp = post_token(client.token_uri, {{"code", *oauth::field(*params, "code")},
                                                      {"client_id", client.client_id},
                                                      {"client_secret", client.client_secret},
                                                      {"redirect_uri", redirect},
                                                      {"grant_type", "authorization_code"},
                                                      {"code_verifier", pkce.verifier}});
  if (resp.status != 200) throw OperationError("Connexion Gmail impossible : " + oauth::error_detail(resp));
  Json data = resp.json();
  Credentials c;
  c.token = optional_text(data, "access_token");
  if (!c.token) throw OperationError("Connexion Gmail impossible : réponse sans jeton d'accès");
  // May be absent. The credentials then work until the access token expires, and get_service has
  // nothing to refresh them with.
  c.refresh_token = optional_text(data, "refresh_token");
  c.token_uri = client.token_uri;
  c.client_id = client.client_id;
  c.client_secret = client.client_secret;
  if (auto it = data.find("expires_in"); it != data.end() && it->is_number()) c.expiry = now_seconds() + it->get<std::int64_t>();
  LOG.info("Gmail autorisé");
  return c;
}

// An older token file moves into the keychain.
token_store::Place token_place(const config::Config& config) {
  // Loading, saving, removing and naming the keychain account all start from this one description,
  // so they cannot drift apart. LOG has static lifetime, so its address stays valid.
  return {"gmail", token_path(config), true, "Jeton Gmail déplacé dans le Trousseau macOS", &LOG};
}

}  // namespace

// --- files and token ------------------------------------------------------------------

std::optional<fs::path> client_file(const config::Config& config) {
  // Most places are missing: the folder's look says so without a stat of each.
  const auto found = [](const fs::path& c) {
    // With the error_code form, a path that cannot be examined counts as not found instead of
    // throwing, and the next place is tried.
    std::error_code ec;
    if (!fs::is_regular_file(c, ec)) return false;
    // Its token endpoint receives the authorisation code and the PKCE verifier.
    config::require_own_file(c);
    return true;
  };
  // The first file found wins: the configured path, then the environment variable, then the file
  // beside the program. The cheap known_absent test comes before found, which looks at the disk.
  if (fs::path c = config.path(*config::text_setting(config, "gmail", "credentials_path"));
      !disk::known_absent(c.native()) && found(c))
    return c;
  if (auto env = config::getenv("VELTORA_GMAIL_CLIENT"); env && !env->empty())
    if (fs::path c = config::expand_user(*env); !disk::known_absent(c.native()) && found(c)) return c;
  if (fs::path c = config::program_dir() / std::string(SHIPPED_CLIENT); !disk::known_absent(c.native()) && found(c))
    return c;
  return std::nullopt;
}

fs::path token_path(const config::Config& config) {
  return config.path(*config::text_setting(config, "gmail", "token_path"));
}

std::string keychain_account(const config::Config& config) { return token_store::keychain_account(token_place(config)); }

std::optional<std::string> load_token(const config::Config& config) { return token_store::load(token_place(config)); }

void save_token(const config::Config& config, const std::string& token) {
  token_store::save(token_place(config), token);
}

void delete_token(const config::Config& config) { token_store::remove(token_place(config)); }

bool is_disconnected(const std::optional<std::string>& error) {
  // A prefix test, because the text after DISCONNECTED differs from one message to another.
  return error && !error->empty() && error->starts_with(DISCONNECTED);
}

// --- API client --------------------------------------------------------------------------

struct Service::State {
  // The state is shared as const, so the token of a Service stays the one it was built with; a
  // refreshed token needs a new Service from get_service.
  std::string token;
  std::string base;
  http::Client client;
};

Service::Service(std::string access_token, std::string api_base, http::Options options) {
  // Zero or a negative timeout means the caller set none, and the default applies.
  if (options.timeout <= 0) options.timeout = REQUEST_TIMEOUT;
  // Copies of a Service share this state, and with it one HTTP client, so copying one into a
  // stream is cheap.
  state_ = std::make_shared<const State>(State{std::move(access_token), std::move(api_base), http::Client(std::move(options))});
}

const std::string& Service::api_base() const { return state_->base; }

// Returns one page of message references; the mails themselves are fetched one by one with
// message. Passing the page's nextPageToken back as page_token gives the following page.
Json Service::list(const std::string& query, long long max_results, const std::optional<std::string>& page_token) const {
  http::Fields params = {{"q", query}, {"maxResults", std::to_string(max_results)}};
  if (page_token) params.emplace_back("pageToken", *page_token);
  return state_->client.get(state_->base + "/users/me/messages", params, {{"Authorization", "Bearer " + state_->token}})
      .raise_for_status()
      .json();
}

Json Service::message(const std::string& id) const {
  // The "full" format returns the parsed payload, with the headers and MIME parts that header and
  // message_html read.
  return state_->client
      .get(state_->base + "/users/me/messages/" + http::url_encode(id), {{"format", "full"}},
           {{"Authorization", "Bearer " + state_->token}})
      .raise_for_status()
      .json();
}

// Surrounding spaces and trailing slashes are removed so that adding the path does not double the
// slash; a setting left blank after that gives the default host.
std::string api_base() {
  std::string base = text::trim(config::getenv("VELTORA_GMAIL_API_URL").value_or(""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = std::string(API_HOST);
  return base + "/gmail/v1";
}

// Tries the cheapest way first: the stored token as it is, then a refresh, then the consent. With
// interactive false no browser is opened, and an OperationError tells the caller to authorise
// again.
Service get_service(const config::Config& config, bool interactive, std::optional<double> timeout_seconds) {
  const auto client_path = client_file(config);
  const auto stored = load_token(config);
  std::optional<ClientInfo> client;
  // Read as not required: a stored token that is complete can still be used when the client file
  // cannot be read.
  if (client_path) client = read_client(*client_path, false);

  std::optional<Credentials> creds;
  if (stored) {
    Json data = json::parse(*stored);
    if (data.is_object()) creds = Credentials::from_json(data, client);
  }
  const std::int64_t now = now_seconds();
  // A refresh needs both a passed expiry and a refresh token. Only a refusal is caught below;
  // other failures leave this function, so a server fault does not throw away a good
  // authorisation.
  if (creds && !creds->valid(now) && creds->expired(now) && creds->refresh_token) {
    try {
      refresh(*creds);
    } catch (const RefreshRefused&) {
      if (!interactive) throw OperationError(token_expired());
      LOG.info("Jeton Gmail refusé par Google : nouvelle autorisation");
      // Dropping the credentials sends control to the consent step below.
      creds.reset();
    }
  }
  // The clock is read again because the refresh may have taken time and set a new expiry.
  if (!creds || !creds->valid(now_seconds())) {
    if (!interactive) throw OperationError(never_authorised());
    if (!client_path) throw OperationError(std::string(UNAVAILABLE));
    creds = consent_flow(*client_path, timeout_seconds);
  }
  const std::string text = json::dump(creds->to_json());
  // Saves after a refresh or a consent, and also when the client file filled a gap, but leaves the
  // store alone when the text is unchanged.
  if (!stored || text != *stored) save_token(config, text);
  return Service(*creds->token, api_base());
}

// --- reading -------------------------------------------------------------------------------

Stream<Json> list_messages(const Service& service, std::string query, long long limit) {
  // The state of one walk: ids waiting to be fetched, how many were taken, and where the next page
  // starts. It holds its own Service, so the stream can outlive the caller's.
  struct Walk {
    Service service;
    std::string query;
    long long limit;
    long long count = 0;
    std::optional<std::string> page_token;
    std::deque<std::string> ids;
    bool more = true;
  };
  auto walk = std::make_shared<Walk>(Walk{service, std::move(query), limit, 0, std::nullopt, {}, true});
  // Each call fetches one mail. Waiting ids are used up first, and a new page is asked for only
  // when none are left, so nothing is requested before the first call.
  return Stream<Json>([walk]() -> std::optional<Json> {
    for (;;) {
      if (!walk->ids.empty()) {
        std::string id = std::move(walk->ids.front());
        walk->ids.pop_front();
        // Counted before the fetch, so a mail skipped for its size still uses up one of the limit:
        // with a limit of 3 and one such mail, at most two are returned.
        ++walk->count;
        // One mail beyond the body bound (a spoofed alert, say) must not hide the others.
        try {
          return walk->service.message(id);
        } catch (const http::TooLargeError&) {
          LOG.warning("Gmail : mail {} ignoré (réponse trop volumineuse)", id);
          continue;
        }
      }
      if (!walk->more || walk->count >= walk->limit) return std::nullopt;
      const long long left = walk->limit - walk->count;
      // Asks for no more than is still wanted: a limit of 250 gives full pages of 100, 100 and
      // then 50.
      Json page = walk->service.list(walk->query, std::min(100LL, left), walk->page_token);
      if (auto refs = page.find("messages"); refs != page.end() && refs->is_array()) {
        for (const auto& ref : *refs) {
          // Holds to the limit even if a page has more references than were asked for; the queue
          // is empty when a page is read, so its size counts this page alone.
          if (static_cast<long long>(walk->ids.size()) >= left) break;
          std::string id = json::text_member(ref, "id");
          if (!id.empty()) walk->ids.push_back(std::move(id));
        }
      }
      // An empty page with a next token does not end the walk: the loop comes round and asks for
      // the following page.
      walk->page_token = optional_text(page, "nextPageToken");
      walk->more = walk->page_token.has_value();
    }
  });
}

std::optional<std::string> message_html(const Json& message, bool* plain_body) {
  // Set first so that the early return below also leaves a defined value; the pointer may be null.
  if (plain_body) *plain_body = false;
  auto payload = message.is_object() ? message.find("payload") : message.end();
  if (!message.is_object() || payload == message.end()) return std::nullopt;
  std::optional<std::string> html, plain;
  // Depth first, each part before its sub-parts, on an explicit stack (no recursion on
  // outside input).
  std::vector<const Json*> stack{&*payload};
  while (!stack.empty() && !(html && plain)) {
    const Json* part = stack.back();
    stack.pop_back();
    if (!part->is_object()) continue;
    const std::string type = json::text_member(*part, "mimeType");
    std::optional<std::string>* slot = type == "text/html" ? &html : type == "text/plain" ? &plain : nullptr;
    // The first part of each type with a body that decodes is kept. A part with no data leaves the
    // slot free, so a later one of the same type can still fill it.
    if (slot && !*slot) {
      if (auto body = part->find("body"); body != part->end() && body->is_object()) {
        std::string data = json::text_member(*body, "data");
        if (!data.empty())
          if (auto bytes = codec::base64url_decode(data)) *slot = text::from_charset(*bytes, part_charset(*part));
      }
    }
    // Pushed in reverse because the stack gives back the last one first; the sub-parts are then
    // visited in their written order.
    if (auto parts = part->find("parts"); parts != part->end() && parts->is_array())
      for (auto it = parts->rbegin(); it != parts->rend(); ++it) stack.push_back(&*it);
  }
  // True only when the text returned is the plain one; HTML wins whenever both were found.
  if (plain_body) *plain_body = !html && plain;
  return html ? html : plain;
}

std::string header(const Json& message, std::string_view name) {
  if (!message.is_object()) return {};
  auto payload = message.find("payload");
  if (payload == message.end() || !payload->is_object()) return {};
  auto headers = payload->find("headers");
  if (headers == payload->end() || !headers->is_array()) return {};
  // The name is compared without regard to ASCII case, and the first match is returned when a
  // header is repeated. An empty result can mean a missing header or an empty value.
  for (const auto& h : *headers)
    if (text::iequals_ascii(json::text_member(h, "name"), name)) return json::text_member(h, "value");
  return {};
}

}  // namespace veltora::sources::gmail

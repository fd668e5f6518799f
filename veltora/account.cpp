/*
 * Holds the sign-in session with the account server as a JSON file that load() reads afresh, and a
 * short-lived status record in memory. Requests pass through send(), which turns transport
 * failures and HTTP errors into AuthError and ends the session on a 401. me() builds on it to tell
 * signed in, signed out and offline apart; status() caches that answer, and known_status() replies
 * at once and leaves the asking to a background thread. One mutex guards changes to the file,
 * another the cached record, and neither is held during a request.
 */
#include "veltora/account.hpp"

#include "veltora/config.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/faults.hpp"
#include "veltora/log.hpp"
#include "veltora/text.hpp"

#include <fmt/format.h>

// Must come before pcre2.h: it maps the unsuffixed pcre2_* names to the 8-bit library, which reads
// UTF-8 bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <system_error>

namespace veltora::account {
namespace {

constexpr std::string_view NO_SERVER = "connexion non configurée";
constexpr std::string_view OFFLINE = "Pas de connexion internet. Réessaie dans un instant.";
constexpr std::string_view BAD_EMAIL = "Entre une adresse e-mail valide";
constexpr std::string_view BAD_CODE = "Le code fait 6 chiffres";
constexpr std::string_view NO_SESSION = "Session expirée : reconnecte-toi";

constexpr log::Logger logger("veltora.account");

// Guards every change of the session file, so that a token renewal cannot bring back a
// session that logout or a 401 ended meanwhile.
std::mutex g_session_mutex;

// The record and its time are set together under the mutex. No record means that nothing has been
// stored since the start or the last clear.
struct StatusCache {
  std::mutex mutex;
  std::optional<Json> record;
  double stored_at = 0;
  unsigned long generation = 0;  // bumped by every clear: a status asked before it is not stored
  std::function<double()> clock;
};
StatusCache& cache() {
  static StatusCache c;
  return c;
}

// The caller holds the mutex, since the clock can be replaced at run time. A replacement clock
// runs under that lock, so it must not call set_clock() or clear_status_cache(). The default is a
// steady clock, so setting the system time does not stretch or shorten a record's life.
double now_locked(StatusCache& c) {
  if (c.clock) return c.clock();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string server_error(int status) { return fmt::format("Erreur du serveur (HTTP {})", status); }

const http::Client& own_client() {
  static const http::Client client([] {
    http::Options o;
    o.timeout = REQUEST_TIMEOUT;
    o.follow_redirects = false;
    o.headers = {{"Accept", "application/json"}};
    return o;
  }());
  return client;
}

const http::Client& revoke_client() {
  static const http::Client client([] {
    http::Options o;
    o.timeout = REVOKE_TIMEOUT;
    o.follow_redirects = false;
    return o;
  }());
  return client;
}

// EMAIL_RE: characters other than "@" and white space, "@", such characters, ".", such
// characters; white space as Unicode has it.
bool email_matches(const std::string& email) {
  struct Compiled {
    pcre2_code* code = nullptr;
    Compiled() {
      int err = 0;
      PCRE2_SIZE off = 0;
      static constexpr char pattern[] = "\\A[^@\\s]+@[^@\\s]+\\.[^@\\s]+\\z";
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                           &off, nullptr);
    }
    ~Compiled() { pcre2_code_free(code); }
  };
  static const Compiled re;
  if (!re.code || !text::valid(email)) return false;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re.code, nullptr);
  if (!md) throw std::bad_alloc();
  int rc = pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(email.data()), email.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // Negative results cover both "no match" and a matching error, so an error refuses the address.
  return rc >= 0;
}

// The value under `key` only if `object` is an object and the value a non-empty string; a wrong
// type counts as missing, so callers need no type checks of their own.
std::optional<std::string> nonempty_text(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

// A server may echo what it was sent: the session token never reaches a message.
std::string mask_tokens(std::string text, const std::optional<std::string>& sent) {
  auto hide = [&](const std::string& secret) {
    if (secret.size() < 4) return;
    // The secret has at least four characters and the mask three, so each replacement shortens the
    // text and the loop ends whatever the secret contains.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
      text.replace(pos, secret.size(), "***");
  };
  // The sent token is hidden apart from the stored one because the two can differ: after a 401 the
  // file may be gone, or a newer login may have replaced it.
  if (sent) hide(*sent);
  if (auto stored = load()) hide(stored->token);
  return text;
}

// Why the session file could not be written, in the user's language for the common causes,
// with the folder concerned.
std::string write_failure(const std::exception& e) {
  std::string reason = "écriture impossible";
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    // Only these two categories carry system error numbers that faults::reason() can be given;
    // another category explains its own codes.
    const std::error_code ec = system->code();
    reason = ec.category() == std::generic_category() || ec.category() == std::system_category()
                 ? faults::reason(ec.value())
                 : ec.message();
  }
  return reason + " (" + session_path().parent_path().string() + ")";
}

struct Reply {
  int status = 0;
  Json body = Json::object();
};

// Deletes the session file when it still holds `token` (a newer login stays).
void end_session_of(const std::string& token) {
  std::lock_guard lock(g_session_mutex);
  auto current = load();
  // Comparing and deleting under one lock keeps a newer login: if token A was sent and the user
  // signed in again with B meanwhile, a 401 for A leaves B in place.
  if (!current || current->token != token) return;
  std::error_code ec;
  fs::remove(session_path(), ec);
}

// Must not be called with g_session_mutex held: a 401 makes it lock that mutex itself, and the
// mutex is not recursive.
Reply send(std::string_view method, std::string_view path, const std::optional<Json>& body,
           const std::optional<std::string>& token, const http::Client* client, bool secret,
           std::optional<double> timeout = std::nullopt) {
  const std::string base = api_url();
  if (base.empty()) throw AuthError(std::string(NO_SERVER));
  http::Request r;
  r.method = std::string(method);
  r.url = base + std::string(path);
  if (body) r.json(*body);
  if (token) r.header("Authorization", "Bearer " + *token);
  // A request that carries a session token is marked secret whatever the caller passed.
  r.secret = secret || token.has_value();
  r.timeout = timeout;
  http::Response resp;
  try {
    resp = (client ? *client : own_client()).send(std::move(r));
  } catch (const http::RefusedError& e) {
    // A refusal keeps its own message; other transport errors all become the "no connection" text.
    throw AuthError(e.what());
  } catch (const http::HttpError&) {
    throw AuthError(std::string(OFFLINE));
  }
  Reply out;
  out.status = resp.status;
  // A body that is not a JSON object leaves the empty object, so callers can look up keys without
  // checking the type first.
  if (auto parsed = json::try_parse(resp.body); parsed && parsed->is_object()) out.body = std::move(*parsed);
  if (resp.status >= 400) {
    // The file goes before the exception leaves, which is how me() recognises a session that has
    // ended.
    if (resp.status == 401 && token) end_session_of(*token);
    if (auto message = nonempty_text(out.body, "error")) throw AuthError(mask_tokens(*message, token));
    throw AuthError(server_error(resp.status));
  }
  return out;
}

void strip_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::string api_url() {
  std::string v;
  // A variable that is set wins even when empty, which turns the account server off. The session's
  // server counts only with an http or https scheme, so a damaged file cannot supply some other
  // kind of address.
  if (auto set = config::getenv("VELTORA_API_URL")) {
    v = *set;
  } else if (auto session = load(); session && (session->server.starts_with("https://") ||
                                                session->server.starts_with("http://"))) {
    v = session->server;
  }
  strip_trailing_slashes(v);
  return v;
}

bool enabled() { return !api_url().empty(); }

namespace {
// As text: read at every header request, mostly to find it missing.
std::string session_file() { return disk::joined(config::home(), "secrets/session.json"); }
}  // namespace

fs::path session_path() { return session_file(); }

std::string google_revoke_url() {
  std::string base = text::trim(config::getenv("VELTORA_GOOGLE_REVOKE_URL").value_or(""));
  strip_trailing_slashes(base);
  // Checked after trimming and stripping, so a value of only spaces or slashes also falls back to
  // the default host.
  if (base.empty()) base = std::string(GOOGLE_OAUTH_HOST);
  return base + std::string(GOOGLE_REVOKE_PATH);
}

std::optional<Session> load() {
  // Signed out is the usual case, read at every header request: no exception for it.
  std::optional<std::string> content;
  try {
    const std::string path = session_file();
    if (disk::known_absent(path)) return std::nullopt;
    content = disk::read_file_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!content) return std::nullopt;
  auto data = json::try_parse(*content);
  if (!data || !data->is_object()) return std::nullopt;
  auto token = nonempty_text(*data, "token");
  auto email = data->find("email");
  // The token must be non-empty, while the email need only be a string. A missing server is
  // accepted and becomes "".
  if (!token || email == data->end() || !email->is_string()) return std::nullopt;
  return Session{*token, email->get<std::string>(), nonempty_text(*data, "server").value_or("")};
}

// Takes no lock: the callers here hold g_session_mutex, so that checking the old session and
// writing the new one stay one step.
Session save(const std::string& token, const std::string& email, const std::string& server) {
  Json data = Json::object();
  data["token"] = token;
  data["email"] = email;
  if (!server.empty()) data["server"] = server;
  disk::write_secret_file(session_path(), json::dump_ascii(data));
  return Session{token, email, server};
}

Json request(std::string_view method, std::string_view path, const std::optional<Json>& body,
             const std::optional<std::string>& token, const http::Client* client) {
  return send(method, path, body, token, client, false).body;
}

std::string clean_email(std::string_view address) {
  std::string email = text::lower(text::trim(address));
  // An address of exactly EMAIL_MAX_LENGTH passes; the limit applies after trimming.
  if (text::length(email) > EMAIL_MAX_LENGTH || !email_matches(email)) throw InputError(std::string(BAD_EMAIL));
  return email;
}

Json start(std::string_view address, const http::Client* client) {
  Json body = Json::object();
  body["email"] = clean_email(address);
  return request("POST", "/auth/code", body, std::nullopt, client);
}

Json verify(std::string_view address, const std::optional<std::string>& code, const http::Client* client) {
  std::string email = clean_email(address);
  std::string digits;
  const std::string raw = code.value_or("");
  for (std::size_t pos = 0; pos < raw.size();) {
    std::size_t from = pos;
    char32_t cp = text::next_code_point(raw, pos);
    // Spaces are dropped wherever they stand, so "123 456" becomes "123456". Other characters are
    // kept whole, for the test below to refuse.
    if (!text::is_space(cp)) digits.append(raw, from, pos - from);
  }
  bool six = digits.size() == 6;
  // The size counts bytes, so two three-byte characters would also make six; checking each byte
  // against '0' to '9' refuses them.
  for (char c : digits) six = six && c >= '0' && c <= '9';
  if (!six) throw InputError(std::string(BAD_CODE));

  Json body = Json::object();
  body["email"] = email;
  body["code"] = digits;
  // The answer carries the session token: never over plain http to another host.
  Reply reply = send("POST", "/auth/verify", body, std::nullopt, client, true);
  auto token = nonempty_text(reply.body, "token");
  std::optional<std::string> user_email;
  if (auto user = reply.body.find("user"); user != reply.body.end()) user_email = nonempty_text(*user, "email");
  // A reply without a token or email is an error even when the status is a success: a 200 then
  // reads "Erreur du serveur (HTTP 200)".
  if (!token || !user_email) throw AuthError(server_error(reply.status));

  clear_status_cache();
  std::lock_guard lock(g_session_mutex);
  try {
    // The address stored is the one the server returned, not the one typed. api_url() only reads
    // the file and takes no lock, so calling it here cannot deadlock.
    return *public_view(save(*token, *user_email, api_url()));
  } catch (const std::exception& e) {
    throw OperationError("Impossible d'enregistrer la session : " + write_failure(e));
  }
}

std::string token() {
  auto s = load();
  if (!s) throw OperationError(std::string(NO_SESSION), Kind::session);
  return s->token;
}

std::optional<Json> me(const http::Client* client) {
  auto session = load();
  if (!session) return std::nullopt;
  Json reply;
  try {
    reply = send("GET", "/me", std::nullopt, session->token, client, false, ME_TIMEOUT).body;
  } catch (const AuthError& e) {
    std::error_code ec;
    // With the file gone the session is over. If it is still there, every other failure, an HTTP
    // 500 included, is reported as offline with the stored email.
    if (!fs::exists(session_path(), ec)) return std::nullopt;
    Json offline = Json::object();
    offline["user"] = Json{{"email", session->email}};
    offline["offline"] = true;
    offline["error"] = e.what();
    return offline;
  }
  if (auto renewed = nonempty_text(reply, "token")) {
    std::lock_guard lock(g_session_mutex);
    // Only when the file still holds the token that was sent: a logout (or a new login)
    // that happened meanwhile wins.
    if (auto current = load(); current && current->token == session->token) {
      // The session as it was stays usable; the next renewal tries again.
      try {
        // Only the token changes; email and server are carried over from the file.
        save(*renewed, current->email, current->server);
      } catch (const std::exception& e) {
        logger.warning("Impossible d'enregistrer la session renouvelée : {}", write_failure(e));
      }
    }
  }
  return reply;
}

void logout() {
  {
    std::lock_guard lock(g_session_mutex);
    std::error_code ec;
    // The file goes before the cache is cleared. The other way round, a status() starting in
    // between could still read the old session and store it under the new generation.
    fs::remove(session_path(), ec);
  }
  clear_status_cache();
}

std::optional<Json> public_view(const std::optional<Session>& session) {
  if (!session) return std::nullopt;
  return Json{{"email", session->email}};
}

Json status(bool fresh, const http::Client* client) {
  if (!enabled()) return Json{{"required", false}, {"user", nullptr}};
  auto& c = cache();
  unsigned long generation;
  {
    std::lock_guard lock(c.mutex);
    // Noted before the server is asked. If it reads 3 and a logout makes it 4 during the request,
    // the answer is returned to this caller but not stored.
    generation = c.generation;
    if (!fresh && c.record && now_locked(c) - c.stored_at < CACHE_SECONDS) {
      std::error_code ec;
      // A 401 deletes the file without clearing the cache, so a recent record counts only while
      // the file exists.
      if (fs::exists(session_path(), ec)) return *c.record;
    }
  }
  auto m = me(client);
  // Signed out is not cached: the next call finds no session file and answers without a request.
  if (!m) return Json{{"required", true}, {"user", nullptr}};
  bool offline = m->contains("offline") && config::truthy((*m)["offline"]);
  Json record = Json::object();
  record["required"] = false;
  record["user"] = m->contains("user") ? (*m)["user"] : Json(nullptr);
  record["offline"] = offline;
  // An offline answer is kept too: a server that hangs is not asked at every call.
  {
    std::lock_guard lock(c.mutex);
    if (c.generation == generation) {
      c.record = record;
      c.stored_at = now_locked(c);
    }
  }
  return record;
}

Json known_status(const http::Client* client) {
  if (!enabled()) return Json{{"required", false}, {"user", nullptr}};
  // Signed out needs no server.
  auto session = load();
  if (!session) return Json{{"required", true}, {"user", nullptr}};
  auto& c = cache();
  std::optional<Json> record;
  bool stale = true;
  {
    std::lock_guard lock(c.mutex);
    if (c.record) {
      record = c.record;
      // The same limit as in status(): a record exactly CACHE_SECONDS old is already stale. It is
      // still returned below, and a later call sees the renewed one.
      stale = now_locked(c) - c.stored_at >= CACHE_SECONDS;
    }
  }
  if (stale) check_apart(client);
  if (record) return *record;
  // Never asked yet: the session file is what is known so far.
  return Json{{"required", false}, {"user", Json{{"email", session->email}}}, {"offline", false}, {"checking", true}};
}

namespace {
std::atomic<bool> g_checking{false};
}

void check_apart(const http::Client* client) {
  // exchange() sets the flag and tells whether it was already set, so of two simultaneous callers
  // only one starts a thread.
  if (g_checking.exchange(true)) return;
  try {
    // The detached thread keeps the bare pointer, so a client passed in must outlive the check.
    std::thread([client] {
      // An exception leaving a thread's function would end the process. Catching here also lets
      // the flag be reset below, without which no further check would start.
      try {
        status(true, client);
      } catch (const std::exception& e) {
        logger.warning("Vérification de la session impossible : {}", text::sanitize(e.what()));
      } catch (...) {
      }
      g_checking = false;
    }).detach();
  } catch (const std::system_error&) {
    g_checking = false;  // no thread to be had: the next call tries again
  }
}

bool checking() { return g_checking; }

bool revoke_gmail(const std::optional<std::string>& stored, const http::Client* client) {
  if (!stored) return false;
  auto data = json::try_parse(*stored);
  if (!data || !data->is_object()) return false;
  auto value = nonempty_text(*data, "refresh_token");
  // The refresh token is preferred; "token" serves only when that one is missing, empty or not a
  // string.
  if (!value) value = nonempty_text(*data, "token");
  if (!value) return false;
  try {
    http::Request r;
    r.method = "POST";
    r.url = google_revoke_url();
    r.form({{"token", *value}});
    r.secret = true;
    r.timeout = REVOKE_TIMEOUT;
    return (client ? *client : revoke_client()).send(std::move(r)).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void clear_status_cache() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.record.reset();
  c.stored_at = 0;
  // Makes a status() still waiting for its answer drop it instead of refilling the cache.
  ++c.generation;
}

void set_clock(std::function<double()> clock) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.clock = std::move(clock);
}

}  // namespace veltora::account

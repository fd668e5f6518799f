// The page and its files, the offer list and edit, the header data, outside links and the
// refresh button.
#include "veltora/account.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/process.hpp"
#include "veltora/refresh.hpp"
#include "veltora/replies.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/store/fetch_runs.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/store/usage.hpp"
#include "veltora/text.hpp"
#include "veltora/web/routes.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory_resource>
#include <unordered_set>

namespace veltora::web {

namespace {

namespace mailbox = sources::mailbox;

}  // namespace

namespace {

namespace columns = store::offers;

// A list item: the list's columns up to "scoring" as they stand, then "scoring", "sources"
// and "search", which are made here.
constexpr int LIST_SCORING = columns::column(columns::LIST_COLUMNS, "scoring");
constexpr int LIST_SOURCES = columns::column(columns::LIST_COLUMNS, "sources");
// What the page's search looks through.
constexpr int SEARCHED[] = {
    columns::column(columns::LIST_COLUMNS, "title"), columns::column(columns::LIST_COLUMNS, "company"),
    columns::column(columns::LIST_COLUMNS, "location"), columns::column(columns::LIST_COLUMNS, "contract_type"),
    columns::column(columns::LIST_COLUMNS, "description")};

// An offer whole: the columns before "scoring" as they stand, "scoring", those up to
// "sources" as they stand, then "sources" and what the scoring's answer says ("reasons",
// "concerns" and "seniority").
constexpr int DETAIL_SCORING = columns::column(columns::DETAIL_COLUMNS, "scoring");
constexpr int DETAIL_SOURCES = columns::column(columns::DETAIL_COLUMNS, "sources");
constexpr int DETAIL_ANSWER = columns::column(columns::DETAIL_COLUMNS, "score_details");
constexpr int DETAIL_ID = columns::column(columns::DETAIL_COLUMNS, "id");

// The largest `days` whose date SQLite can still compute.
constexpr long long MAX_DAYS = 365000;

// One column's value as the item's JSON has it.
void write_value(std::string& out, const db::Cursor& row, int column) {
  switch (row.type(column)) {
    case db::Cursor::Type::integer: json::append_integer(out, row.integer(column)); break;
    case db::Cursor::Type::real: json::append_real(out, row.real(column)); break;
    case db::Cursor::Type::text: json::append_string(out, row.text(column)); break;
    case db::Cursor::Type::null: out += "null"; break;
  }
}

// A column's text as Row::text gives it; none for NULL.
std::optional<std::string> text_of(const db::Cursor& row, int column) {
  switch (row.type(column)) {
    case db::Cursor::Type::integer: return std::to_string(row.integer(column));
    case db::Cursor::Type::real: return fmt::format("{}", row.real(column));
    case db::Cursor::Type::text: return std::string(row.text(column));
    case db::Cursor::Type::null: return std::nullopt;
  }
  return std::nullopt;
}

// `key` of the scoring answer when it is a list; else the empty list.
void write_text_list(std::string& out, const Json& details, std::string_view key) {
  if (details.is_object()) {
    auto it = details.find(key);
    if (it != details.end() && it->is_array()) {
      out += json::dump(*it);
      return;
    }
  }
  out += "[]";
}

// "sources": the distinct via/source names joined by ",", each without "gmail:".
void write_sources(std::string& out, const db::Cursor& row, int column) {
  out += "\"sources\":[";
  const std::string joined = text_of(row, column).value_or("");
  bool first = true;
  for (std::size_t start = 0; start <= joined.size();) {
    std::size_t comma = joined.find(',', start);
    if (comma == std::string::npos) comma = joined.size();
    std::string_view piece = std::string_view(joined).substr(start, comma - start);
    if (piece.starts_with("gmail:")) piece.remove_prefix(6);
    if (!piece.empty()) {
      if (!first) out.push_back(',');
      first = false;
      json::append_string(out, piece);
    }
    start = comma + 1;
  }
  out += "]";
}

// As the page folds what is typed: canonical decomposition, the combining diacritics
// U+0300-U+036F dropped, lower case ("Électricité" -> "electricite"). Appended to `out`.
void fold_into(std::string& out, std::string_view s) {
  utf8proc_int32_t parts[32];
  for (std::size_t pos = 0; pos < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      // A run of ASCII, most of the text, is copied whole and lowered in place.
      std::size_t end = pos + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.append(s.substr(pos, end - pos));
      for (std::size_t i = at; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
      pos = end;
      continue;
    }
    const auto cp = static_cast<utf8proc_int32_t>(text::next_code_point(s, pos));
    int boundclass = 0;
    auto n = utf8proc_decompose_char(cp, parts, 32, UTF8PROC_DECOMPOSE, &boundclass);
    if (n < 0 || n > 32) {
      parts[0] = cp;
      n = 1;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i)
      if (parts[i] < 0x300 || parts[i] > 0x36F) text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(parts[i])));
  }
}

// Whether the code point at `pos` is white space; `pos` moves past it. ASCII, most of the
// text, is answered without decoding.
bool space_at(std::string_view s, std::size_t& pos) {
  const unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    // text::is_space's answer below 0x80, inline: called per byte, the call itself cost 15 %.
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
  }
  return text::is_space(text::next_code_point(s, pos));
}

// What the page's search looks through, folded as it folds what is typed: each distinct
// word once. A typed word (no white space) lies within one word of the texts, so the words
// alone answer as the whole texts would, in a fraction of their size.
std::string search_text(const db::Cursor& row) {
  // Kept from row to row: the list folds tens of thousands of descriptions.
  static thread_local std::string folded;
  folded.clear();
  for (int column : SEARCHED) {
    if (row.type(column) != db::Cursor::Type::text) continue;
    fold_into(folded, row.text(column));
    folded.push_back(' ');
  }
  std::string out;
  out.reserve(folded.size() / 2);
  // The distinct words are counted in a buffer on the stack rather than a node allocated
  // each; a long text goes on in the heap.
  std::array<std::byte, 32 * 1024> buffer;
  std::pmr::monotonic_buffer_resource pool(buffer.data(), buffer.size());
  std::pmr::unordered_set<std::string_view> words(&pool);
  words.reserve(folded.size() / 16);
  const std::string_view all(folded);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t start = pos;
    while (start < all.size()) {
      std::size_t next = start;
      if (!space_at(all, next)) break;
      start = next;
    }
    std::size_t end = start;
    while (end < all.size()) {
      std::size_t next = end;
      if (space_at(all, next)) break;
      end = next;
    }
    pos = end;
    if (end == start) continue;
    const std::string_view word = all.substr(start, end - start);
    if (!words.insert(word).second) continue;
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// `column`'s key and value, and a comma.
void write_member(std::string& out, std::string_view key, const db::Cursor& row, int column) {
  out.push_back('"');
  out += key;
  out += "\":";
  write_value(out, row, column);
  out.push_back(',');
}

void write_scoring(std::string& out, const db::Cursor& row, int column) {
  out += db::integer_of(row.value(column)).value_or(0) != 0 ? "\"scoring\":true," : "\"scoring\":false,";
}

// One item of the list (a row of LIST_COLUMNS), keys in the list's order.
void write_list_item(std::string& out, const db::Cursor& row) {
  out.push_back('{');
  for (int i = 0; i < LIST_SCORING; ++i) write_member(out, columns::LIST_COLUMNS[i], row, i);
  write_scoring(out, row, LIST_SCORING);
  write_sources(out, row, LIST_SOURCES);
  out += ",\"search\":";
  json::append_string(out, search_text(row));
  out.push_back('}');
}

// One whole offer (a row of DETAIL_COLUMNS), keys in the detail's order.
void write_item(std::string& out, const db::Cursor& row) {
  out.push_back('{');
  for (int i = 0; i < DETAIL_SCORING; ++i) write_member(out, columns::DETAIL_COLUMNS[i], row, i);
  write_scoring(out, row, DETAIL_SCORING);
  for (int i = DETAIL_SCORING + 1; i < DETAIL_SOURCES; ++i) write_member(out, columns::DETAIL_COLUMNS[i], row, i);
  write_sources(out, row, DETAIL_SOURCES);
  out.push_back(',');

  Json details = Json::object();
  if (auto text = text_of(row, DETAIL_ANSWER); text && !text->empty()) {
    // An unreadable answer must not take the whole list down with it.
    auto parsed = json::try_parse(*text);
    if (parsed) details = std::move(*parsed);
    else
      logger().warning("Offre {} : score_details illisible", db::integer_of(row.value(DETAIL_ID)).value_or(0));
  }
  out += "\"reasons\":";
  write_text_list(out, details, "reasons");
  out += ",\"concerns\":";
  write_text_list(out, details, "concerns");
  out += ",\"seniority\":";
  out += details.is_object() && details.contains("seniority") ? json::dump(details["seniority"]) : "null";
  out.push_back('}');
}

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

bool has_control(std::string_view url) {
  std::size_t pos = 0;
  while (pos < url.size()) {
    const char32_t cp = text::next_code_point(url, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// A mail link may only prefill the message: the program that opens it must not be told to
// attach a file ("attach=", "attachment=") or anything else. Names are compared decoded and
// without case; a second "?" is refused, since some programs split on it, and ";" separates
// parameters as "&" does, since some programs take it for one.
bool mail_link_allowed(std::string_view url) {
  const std::size_t q = url.find('?');
  if (http::url_decode(url.substr(0, q)).find('?') != std::string::npos) return false;
  if (q == std::string_view::npos) return true;
  std::string_view rest = url.substr(q + 1);
  if (rest.find('?') != std::string_view::npos) return false;
  for (;;) {
    const std::size_t amp = rest.find_first_of("&;");
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const std::string name = text::ascii_lower(http::url_decode(piece.substr(0, piece.find('='))));
      if (name != "subject" && name != "body" && name != "cc" && name != "bcc") return false;
    }
    if (amp == std::string_view::npos) return true;
    rest.remove_prefix(amp + 1);
  }
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// --- routes ------------------------------------------------------------------------------

// {"offers": [...], "meta": {...}}, written as the rows come: the list can run to tens of
// megabytes.
Response get_offers(Context& ctx) {
  Response r = json_response(Json::object());
  r.body.clear();
  // Made after the route returns: it holds what it reads.
  r.stream = [config = ctx.config_snapshot(), days = days_param(ctx.request().target)](BodyWriter& out) {
    db::Db conn = db::connect_for_reading(config->db_path);
    out.text() += "{\"offers\":";
    list_offers(conn, days, out);
    out.text() += ",\"meta\":";
    out.text() += json::dump(meta(conn, *config));
    out.text().push_back('}');
  };
  return r;
}

// One offer whole, for its detail: what the list leaves out (description, letters, company,
// the scoring answer). 404 when there is no such offer.
Response get_offer(Context& ctx) {
  const auto id = ctx.id();
  if (!id) return error_response(404, "offre introuvable");
  db::Db conn = db::connect_for_reading(ctx.config().db_path);
  std::optional<std::string> item;
  store::offers::each_detail(conn, *id, [&](const db::Cursor& row) {
    item.emplace();
    write_item(*item, row);
  });
  if (!item) return error_response(404, "offre introuvable");
  Response r = json_response(Json::object());
  r.body = std::move(*item);
  return r;
}

Response get_meta(Context& ctx) {
  db::Db conn = db::connect_for_reading(ctx.config().db_path);
  return json_response(meta(conn, ctx.config()));
}

Response edit_offer(Context& ctx) {
  const Json body = json_body_or_invalid(ctx);
  const auto has = [&](const char* key) { return body.is_object() && body.contains(key); };

  store::offers::Edit edit;
  if (has("status")) {
    const Json& status = body["status"];
    if (!status.is_string() || !one_of(STATUSES, status.get_ref<const std::string&>()))
      return error_response(400, "statut inconnu");
    edit.status = status.get<std::string>();
    edit.applied = one_of(replies::APPLIED, status.get_ref<const std::string&>());
  }
  for (const std::string_view column : store::offers::EDITABLE_TEXTS) {
    const std::string key(column);
    if (!has(key.c_str())) continue;
    const Json& value = body[key];
    if (!value.is_string()) return error_response(400, fmt::format("{} : texte attendu", key));
    edit.texts.emplace(column, text::cut(value.get_ref<const std::string&>(), MAX_TEXT));
  }
  if (!edit.status && edit.texts.empty()) return error_response(400, "rien à modifier");

  const auto id = ctx.id();
  if (!id) return error_response(404, "offre introuvable");
  db::Db conn = db::connect(ctx.config().db_path);
  if (!store::offers::edit(conn, *id, edit)) return error_response(404, "offre introuvable");
  conn.commit();
  // The offer as the list now gives it: the page shows what was stored (the time stamps,
  // whether it is still to be scored) rather than making it up again.
  std::string offer = "null";
  store::offers::each_list_item(conn, *id, [&](const db::Cursor& row) {
    offer.clear();
    write_list_item(offer, row);
  });
  Response r = json_response(Json::object());
  r.body = "{\"ok\":true,\"offer\":" + offer + "}";
  return r;
}

Response open_link(Context& ctx) {
  const Json body = ctx.json_body();
  std::string url;
  if (body.is_object() && body.contains("url") && body["url"].is_string()) url = body["url"].get<std::string>();
  // A page of the engine itself, such as the printable letter.
  if (url.starts_with("/")) url = ctx.base_url() + url;
  open_external(url);
  return json_response({{"ok", true}});
}

Response post_refresh(Context& ctx) {
  refresh::RefreshGuard guard(ctx.config());
  if (!guard) return error_response(409, "mise à jour déjà en cours");
  ctx.on_failure({{Failure::any, 500, "Échec de la mise à jour"}});
  return json_response(refresh::refresh(ctx.config(), false));
}

}  // namespace

void list_offers(db::Db& conn, long long days, BodyWriter& out) {
  bool first = true;
  out.text().push_back('[');
  store::offers::each_listed(conn, days, [&](const db::Cursor& row) {
    if (!first) out.text().push_back(',');
    first = false;
    write_list_item(out.text(), row);
    out.ready();
  });
  out.text().push_back(']');
}

Json meta(db::Db& conn, const config::Config& config) {
  const auto last = refresh::last_fetch(conn);
  const double cost = store::usage::total_cost(conn);
  const auto gmail_error = store::fetch_runs::last_gmail_error(conn);
  const auto scored = store::offers::last_scored_at(conn);
  const bool gmail_enabled = config::bool_setting(config, "gmail", "enabled");

  Json m = Json::object();
  m["last_fetch"] = nullable(last);
  m["llm_cost_usd"] = rounded(cost, 2);
  m["name"] = config::text_or_default(config, "profile", "name");
  m["gmail_disconnected"] = gmail_enabled && mailbox::is_disconnected(gmail_error);
  m["mail_provider"] = mailbox::provider(config);
  m["mail_name"] = mailbox::name(config);
  m["mail_available"] = mailbox::available(config);
  m["auto_refresh_hours"] = config.auto_refresh_hours;
  m["next_refresh_at"] = nullable(refresh::next_refresh_at(last, config.auto_refresh_hours));
  m["last_scored"] = nullable(scored);
  m["desktop"] = desktop();
  m["show_costs"] = config.show_costs;
  m["onboarding"] = onboarding::needed(config);
  m["gmail_enabled"] = gmail_enabled;
  // The list and the header never wait for the account server.
  m["auth"] = account::known_status();
  return m;
}

long long days_param(std::string_view target) {
  for (const std::string_view value : net::raw_param_values(target, "days")) {
    const std::string_view digits = value.substr(0, value.find_first_not_of("0123456789"));
    if (digits.empty()) continue;
    // Leading zeros do not count towards the size.
    const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
    if (digits.size() - first > 7) return DEFAULT_DAYS;
    long long n = 0;
    for (char c : digits.substr(first)) n = n * 10 + (c - '0');
    return n > MAX_DAYS ? DEFAULT_DAYS : n;
  }
  return DEFAULT_DAYS;
}

void open_external(const std::string& url) {
  const std::string lower = text::ascii_lower(url.substr(0, 8));
  const bool allowed = lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("mailto:");
  if (!allowed || has_control(url)) throw InputError("lien refusé");
  if (lower.starts_with("mailto:") && !mail_link_allowed(url)) throw InputError("lien refusé");
  // Whether the system manages to open it is not checked: a browser that cannot be
  // started is logged, never a request left without an answer.
  try {
    process::open_browser(url);
  } catch (const std::exception& e) {
    logger().warning("Navigateur non lancé : {}", text::sanitize(e.what()));
  }
}

void register_offer_routes(Router& router) {
  router.get("/", [](Context& ctx) { return ctx.file("index.html"); });
  router.get("/static/<*>", [](Context& ctx) { return ctx.file(ctx.capture()); });
  router.get("/api/meta", get_meta);
  router.get("/api/offers", get_offers);
  router.get("/api/offers/<id>", get_offer);
  router.post("/api/open", open_link);
  router.post("/api/refresh", post_refresh);
  router.post("/api/offers/<id>", edit_offer);
}

}  // namespace veltora::web

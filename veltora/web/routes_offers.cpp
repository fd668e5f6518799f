// The page and its files, the offer list and edit, the header data, outside links and the
// refresh button.
#include "base/links.hpp"
#include "veltora/account.hpp"
#include "veltora/auto_refresh.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/http.hpp"
#include "veltora/llm.hpp"
#include "veltora/onboarding.hpp"
#include "veltora/process.hpp"
#include "veltora/refresh.hpp"
#include "veltora/refresh_lock.hpp"
#include "veltora/replies.hpp"
#include "veltora/sources/mailbox.hpp"
#include "veltora/store/fetch_runs.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/store/usage.hpp"
#include "veltora/text.hpp"
#include "veltora/web/routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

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
constexpr int LIST_DESCRIPTION = columns::column(columns::LIST_COLUMNS, "description");
constexpr int LIST_SEARCH_TEXT = columns::column(columns::LIST_COLUMNS, "search_text");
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

// The item's search words: those stored with the offer, else (its group has other offers,
// or none were stored) its texts and its group's description folded as the store folds them.
void write_search(std::string& out, const db::Cursor& row) {
  if (row.type(LIST_DESCRIPTION) == db::Cursor::Type::null && row.type(LIST_SEARCH_TEXT) == db::Cursor::Type::text) {
    json::append_string(out, row.text(LIST_SEARCH_TEXT));
    return;
  }
  const auto text = [&](int column) {
    return row.type(column) == db::Cursor::Type::text ? row.text(column) : std::string_view();
  };
  json::append_string(out, text::folded_words({text(SEARCHED[0]), text(SEARCHED[1]), text(SEARCHED[2]),
                                               text(SEARCHED[3]), text(SEARCHED[4])}));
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
  write_search(out, row);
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

void append_nullable(std::string& out, const std::optional<std::string>& s) {
  if (s) json::append_string(out, *s);
  else out += "null";
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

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
    write_meta(out.text(), conn, *config);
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
  // Its reads in one transaction: one lock of the store's log and one look at its size,
  // instead of one for each statement (a request's extra system calls).
  conn.begin();
  Response r = json_response(Json::object());
  r.body.clear();
  try {
    write_meta(r.body, conn, ctx.config());
  } catch (...) {
    conn.rollback();
    throw;
  }
  conn.commit();
  return r;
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

void write_meta(std::string& out, db::Db& conn, const config::Config& config) {
  // The mail clients' and the session's files as they stand now, each folder looked at once.
  disk::LookScope looks;
  const auto last = refresh::last_fetch(conn);
  const double cost = store::usage::total_cost(conn);
  const auto gmail_error = store::fetch_runs::last_gmail_error(conn);
  const auto scored = store::offers::last_scored_at(conn);
  const bool gmail_enabled = config::bool_setting(config, "gmail", "enabled");

  // Written as it is made, in the order the page has always had it.
  out += "{\"last_fetch\":";
  append_nullable(out, last);
  out += ",\"llm_cost_usd\":";
  json::append_real(out, llm::rounded_cost(cost, 2));
  out += ",\"name\":";
  json::append_string(out, config::text_or_default(config, "profile", "name"));
  out += ",\"gmail_disconnected\":";
  append_bool(out, gmail_enabled && mailbox::is_disconnected(gmail_error));
  out += ",\"mail_never_connected\":";
  append_bool(out, gmail_enabled && mailbox::never_connected(gmail_error));
  out += ",\"mail_provider\":";
  json::append_string(out, mailbox::provider(config));
  out += ",\"mail_name\":";
  json::append_string(out, mailbox::name(config));
  const Json available = mailbox::available(config);
  out += ",\"mail_available\":{\"gmail\":";
  append_bool(out, available["gmail"].get<bool>());
  out += ",\"outlook\":";
  append_bool(out, available["outlook"].get<bool>());
  out.push_back('}');
  out += ",\"auto_refresh_hours\":";
  json::append_real(out, config.auto_refresh_hours);
  out += ",\"next_refresh_at\":";
  append_nullable(out, refresh::next_refresh_at(last, config.auto_refresh_hours));
  out += ",\"last_scored\":";
  append_nullable(out, scored);
  out += ",\"desktop\":";
  append_bool(out, desktop());
  out += ",\"show_costs\":";
  append_bool(out, config.show_costs);
  out += ",\"onboarding\":";
  append_bool(out, onboarding::needed(config));
  out += ",\"gmail_enabled\":";
  append_bool(out, gmail_enabled);
  // The list and the header never wait for the account server.
  out += ",\"auth\":";
  out += json::dump(account::known_status());
  out.push_back('}');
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
  if (!links::outside_link_allowed(url)) throw InputError("lien refusé");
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

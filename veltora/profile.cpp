/*
 * Builds the data of the profile page and saves the search preferences. stats() turns store counts
 * into totals and gap-free weekly and daily series, which overview() joins with the name, CVs,
 * preferences and templates. For a save, write_preferences() passes the input through
 * clean_preferences() and its field checks, renders the result as TOML, rewrites the section in
 * the file and only then publishes it to the live configuration. The checks refuse bad input by
 * throwing InputError, before anything is written.
 */
#include "veltora/profile.hpp"

#include "veltora/scoring.hpp"

#include "veltora/db.hpp"
#include "veltora/disk.hpp"
#include "veltora/errors.hpp"
#include "veltora/letters.hpp"
#include "veltora/log.hpp"
#include "veltora/settings_file.hpp"
#include "veltora/store/offers.hpp"
#include "veltora/store/usage.hpp"
#include "veltora/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace veltora::profile {

namespace fs = std::filesystem;

namespace {

const log::Logger logger("veltora.profile");

// Goes through decimal text and back, so the result is the double closest to the printed digits:
// 2/3 with 3 decimals becomes "0.667", then 0.667.
double round_to(double value, int decimals) {
  std::string s = fmt::format("{:.{}f}", value, decimals);
  double out = 0;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

// Zero padding gives every date the same width, as in 2024-03-05, so text order is date order. The
// same text serves as the lookup key in the store's tallies.
std::string iso_date(std::chrono::sys_days day) {
  std::chrono::year_month_day d{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// The search resumes after the inserted text, so a replacement is never itself replaced. `from`
// must not be empty: it would match at every position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

std::string collapse_spaces(std::string_view s) {
  std::string out;
  // A blank is only remembered here and written before the next visible character. Leading blanks
  // are dropped because `out` is still empty, trailing ones because nothing follows them.
  bool blank = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = text::next_code_point(s, i);
    if (text::is_space(cp)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    // Copies the original bytes of the code point, from `start` to where the decoder moved `i`, so
    // multi-byte characters stay whole.
    out.append(s.substr(start, i - start));
  }
  return out;
}

namespace {

// Missing keys and non-objects both give a shared null, so callers need a single is_null() test.
// The reference may point into `object`, which must outlive it.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

}  // namespace

// --- statistics ----------------------------------------------------------------------

Json stats(db::Db& db, int weeks, std::optional<std::chrono::year_month_day> today) {
  using namespace std::chrono;
  const sys_days day = sys_days(today.value_or(letters::local_today()));
  if (weeks < 1) weeks = 1;

  const db::Row totals_row = store::offers::totals(db);
  Json totals = Json::object();
  for (const char* key : {"received", "sent", "dismissed", "waiting", "interviews", "offers", "rejected", "to_sort"})
    totals[key] = totals_row.integer(key).value_or(0);
  const long long sent = totals["sent"].get<long long>();
  const long long answered = totals["interviews"].get<long long>() + totals["rejected"].get<long long>();
  // Interviews and rejections count as answers: 5 and 3 of them for 40 sent give 0.2. With nothing
  // sent the rate is null, which also avoids a division by zero.
  totals["response_rate"] = sent ? Json(round_to(static_cast<double>(answered) / static_cast<double>(sent), 3)) : Json();

  // Weeks start on Monday; the first one is (weeks - 1) weeks before the current one.
  const unsigned from_monday = (weekday(day).c_encoding() + 6) % 7;
  // c_encoding() counts from Sunday = 0, and the shift by 6 makes Monday 0 and Sunday 6. For
  // Wednesday 2024-03-13 and 8 weeks, it steps back 2 days to 2024-03-11, then 49 more to
  // 2024-01-22.
  const sys_days first_monday = day - days(from_monday) - days(7 * (weeks - 1));
  const std::string from_week = iso_date(first_monday);
  using store::offers::Tally;
  auto w_received = store::offers::by_week(db, Tally::received, from_week);
  auto w_sent = store::offers::by_week(db, Tally::sent, from_week);
  auto w_dismissed = store::offers::by_week(db, Tally::dismissed, from_week);
  Json weekly = Json::array();
  // Walks the calendar, not the store's rows, so the series has exactly `weeks` entries, oldest
  // first, even when some weeks saw no activity.
  for (int i = 0; i < weeks; ++i) {
    const std::string w = iso_date(first_monday + days(7 * i));
    weekly.push_back(Json{{"week", w}, {"received", w_received[w]}, {"sent", w_sent[w]}, {"dismissed", w_dismissed[w]}});
  }

  // Thirty days counting today, hence 29 back: 2024-03-13 starts the series at 2024-02-13.
  const sys_days first_day = day - days(29);
  const std::string from_day = iso_date(first_day);
  auto d_received = store::offers::by_day(db, Tally::received, from_day);
  auto d_sent = store::offers::by_day(db, Tally::sent, from_day);
  Json daily = Json::array();
  for (int i = 0; i < 30; ++i) {
    const std::string d = iso_date(first_day + days(i));
    daily.push_back(Json{{"day", d}, {"received", d_received[d]}, {"sent", d_sent[d]}});
  }

  const year_month_day ymd{day};
  const std::string month_start = iso_date(sys_days(ymd.year() / ymd.month() / 1));
  const store::usage::Spent spent = store::usage::spent(db, month_start);
  Json ai = Json{{"total_usd", round_to(spent.total, 2)}, {"month_usd", round_to(spent.month, 2)}};

  auto since = totals_row.text("since");
  return Json{{"totals", std::move(totals)},
              {"weekly", std::move(weekly)},
              {"daily", std::move(daily)},
              {"ai", std::move(ai)},
              {"since", since ? Json(*since) : Json()}};
}

std::vector<std::string> rules_of(const Json& preferences) {
  std::vector<std::string> out;
  const Json& rules = member(preferences, "rules");
  // A `rules` key that is present wins even when it is empty or not a list; `notes` is read only
  // when the key is absent or null.
  if (!rules.is_null()) {
    if (rules.is_array())
      for (const auto& r : rules)
        if (r.is_string()) out.push_back(r.get<std::string>());
    return out;
  }
  const Json& notes = member(preferences, "notes");
  if (!notes.is_string()) return out;
  const std::string& n = notes.get_ref<const std::string&>();
  std::size_t pos = 0;
  // The last line needs no line break: when none is found, `pos` is set one past the size, which
  // ends the loop. "- a", an empty line and "* b" give the rules "a" and "b".
  while (pos <= n.size()) {
    std::size_t nl = n.find('\n', pos);
    std::string line = text::trim(std::string_view(n).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    pos = nl == std::string::npos ? n.size() + 1 : nl + 1;
    if (line.empty()) continue;
    // At most one bullet is removed, so "- * a" gives "* a". The bullets are strings because "•"
    // takes several bytes in UTF-8.
    for (std::string_view bullet : {"-", "*", "•"}) {
      if (line.starts_with(bullet)) {
        line = text::trim(std::string_view(line).substr(bullet.size()));
        break;
      }
    }
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

Json overview_preferences(const config::Config& config) {
  const Json& p = config.preferences;
  Json out = Json::object();
  for (const char* key : {"contract", "location", "places", "radius_km", "remote", "salary_min", "salary_target"}) {
    const Json& v = member(p, key);
    // A null setting is shown with its default, and stays null if it has none. Rules do not take
    // this path; they come from rules_of().
    out[key] = v.is_null() ? config::setting_default("preferences", key).value_or(Json()) : v;
  }
  out["rules"] = rules_of(p);
  return out;
}

Json overview(const config::Config& config, db::Db& db) {
  Json out = Json::object();
  out["name"] = config::text_or_default(config, "profile", "name");
  Json cvs = Json::array();
  for (auto [lang, key] : {std::pair{"fr", "cv_fr"}, std::pair{"en", "cv_en"}}) {
    auto value = config::text_setting(config.profile, key);
    // A language without a CV is left out of the list, while a CV whose file is missing stays in
    // it with `exists` false.
    if (!value || value->empty()) continue;
    const fs::path path = config.path(*value);
    // With an error code, a path that cannot be examined counts as absent instead of throwing and
    // losing the whole page.
    std::error_code ec;
    cvs.push_back(Json{{"lang", lang}, {"name", path.filename().string()}, {"exists", fs::exists(path, ec)}});
  }
  out["cvs"] = std::move(cvs);
  out["preferences"] = overview_preferences(config);
  out["templates"] = letters::read_templates(config);
  out["template_file"] = letters::template_path(config).filename().string();
  out["stats"] = stats(db);
  return out;
}

// --- checks --------------------------------------------------------------------------

std::string text_field(const Json& value, std::string_view name, std::size_t limit) {
  if (value.is_null()) return {};
  if (!value.is_string()) throw InputError(fmt::format("{} : texte attendu", name));
  // Line breaks are unified and the ends trimmed before the cut, so neither carriage returns nor
  // outer blanks use up the limit.
  return text::cut(text::trim(replace_all(value.get<std::string>(), "\r\n", "\n")), limit);
}

std::optional<long long> amount_field(const Json& value, std::string_view name) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return std::nullopt;
  if (!value.is_number()) throw InputError(fmt::format("{} : montant invalide", name));
  const double v = value.get<double>();
  // Written as a negated range so that NaN, which fails every comparison, is refused too. Passing
  // it also guarantees that the conversions below fit a long long.
  if (!(v > 0 && v < static_cast<double>(AMOUNT_LIMIT))) throw InputError(fmt::format("{} : montant invalide", name));
  // Fractions are dropped, not rounded: 1999.9 becomes 1999.
  if (value.is_number_float()) return static_cast<long long>(std::trunc(v));
  return value.get<long long>();
}

std::vector<std::string> list_field(const Json& value, std::string_view name, std::size_t max_items,
                                    std::size_t item_limit) {
  // The size limit applies to the list as received, before empty items and repeats are dropped.
  if (!value.is_array() || value.size() > max_items) throw InputError(fmt::format("{} : liste attendue", name));
  std::vector<std::string> out;
  for (const auto& item : value) {
    std::string t = collapse_spaces(text_field(item, name, item_limit));
    // Compared after cleaning, so "Lyon " and "Lyon" are one item, but "lyon" is another. The
    // first occurrence keeps its place.
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Json clean_preferences(const Json& data) {
  if (!data.is_object()) throw InputError("JSON invalide");
  std::string contract = text_field(member(data, "contract"), "Contrat", 200);
  std::string location = text_field(member(data, "location"), "Lieu", 500);
  const Json& places_in = member(data, "places");
  std::vector<std::string> places =
      config::truthy(places_in) ? list_field(places_in, "Lieux", 30, 120) : std::vector<std::string>{};
  auto radius = amount_field(member(data, "radius_km"), "Rayon");
  const Json& remote_in = member(data, "remote");
  std::optional<Json> remote;
  if (config::truthy(remote_in)) remote = remote_in;
  auto salary_min = amount_field(member(data, "salary_min"), "Salaire minimum");
  const Json& rules_in = member(data, "rules");
  // Only null means no rules here; another value that is not a list, such as false, is refused by
  // list_field().
  std::vector<std::string> rules =
      rules_in.is_null() ? std::vector<std::string>{} : list_field(rules_in, "Règles de tri", 60, 500);
  // The type is tested before get_ref(), which would throw its own error on a value that is not a
  // string.
  if (remote && !(remote->is_string() && std::any_of(scoring::REMOTE.begin(), scoring::REMOTE.end(), [&](const auto& r) {
                     return r.first == remote->get_ref<const std::string&>();
                   })))
    throw InputError("Télétravail : valeur inconnue");
  // The list of places takes precedence: when both are sent, the free-text location is not kept.
  if (!places.empty()) location.clear();

  std::optional<std::pair<long long, long long>> target;
  const Json& target_in = member(data, "salary_target");
  if (config::truthy(target_in)) {
    if (!target_in.is_array()) throw InputError("Salaire idéal : montant invalide");
    std::vector<std::optional<long long>> bounds;
    for (const auto& item : target_in) bounds.push_back(amount_field(item, "Salaire idéal"));
    // Empty bounds on both sides mean no target, but a single one is refused: [null, null] sets
    // nothing and [30000, null] throws. Equal bounds are accepted.
    const bool any = std::any_of(bounds.begin(), bounds.end(), [](const auto& b) { return b.has_value(); });
    if (bounds.size() == 2 && bounds[0] && bounds[1]) {
      if (*bounds[0] > *bounds[1]) throw InputError("Salaire idéal : la première valeur doit être la plus basse");
      target = std::make_pair(*bounds[0], *bounds[1]);
    } else if (any) {
      throw InputError("Salaire idéal : indique les deux bornes");
    }
  }

  // Built only once every check has passed. Empty values get no key, so a cleared field disappears
  // from the section and its default applies again in overview_preferences().
  Json out = Json::object();
  if (!contract.empty()) out["contract"] = contract;
  if (!location.empty()) out["location"] = location;
  if (!places.empty()) out["places"] = places;
  if (radius) out["radius_km"] = *radius;
  if (remote) out["remote"] = *remote;
  if (salary_min) out["salary_min"] = *salary_min;
  if (target) out["salary_target"] = Json::array({target->first, target->second});
  if (!rules.empty()) out["rules"] = rules;
  return out;
}

// --- writing -------------------------------------------------------------------------

std::string preferences_toml(const Json& cleaned) {
  // Expects the output of clean_preferences(): list items must be strings and salary_target must
  // hold two numbers, since neither is checked again.
  std::string out = "[preferences]\n";
  auto number = [](const Json& v) { return v.is_number_float() ? fmt::format("{}", v.get<double>()) : json::dump(v); };
  for (const char* key : {"contract", "location", "places", "radius_km", "remote", "salary_min", "salary_target",
                          "rules"}) {
    const Json& v = member(cleaned, key);
    // TOML has no null, so a missing value is expressed by leaving out its key.
    if (v.is_null()) continue;
    out += key;
    out += " = ";
    const std::string_view k = key;
    if (k == "places" || k == "rules") {
      out += "[\n";
      // One item per line, each with a comma; TOML allows the one after the last item.
      for (const auto& item : v) out += "  " + settings_file::toml_string(item.get<std::string>()) + ",\n";
      out += "]";
    } else if (k == "salary_target") {
      out += "[" + number(v.at(0)) + ", " + number(v.at(1)) + "]";
    } else if (v.is_string()) {
      out += settings_file::toml_string(v.get<std::string>());
    } else {
      out += number(v);
    }
    out += "\n";
  }
  return out;
}

Json write_preferences(config::LiveConfig& live, const Json& data) {
  // Held from the read to the publication. Otherwise two saves could start from the same text, and
  // the later write would undo the earlier one.
  std::lock_guard lock(config::settings_write_lock());
  const auto cfg = live.get();
  const fs::path file = settings_file::existing_file(*cfg);

  Json cleaned = clean_preferences(data);
  const std::string current = disk::read_file(file);
  settings_file::Span block{};
  // The section already ends with a line break; the extra one leaves an empty line after it.
  const std::string next = settings_file::with_block(current, "preferences", preferences_toml(cleaned) + "\n", &block);
  settings_file::write_checked(file, current, next, Json{{"preferences", cleaned}}, block);
  // Reached only if the write did not throw, so a refused save leaves the live configuration as it
  // was.
  live.replace_section("preferences", cleaned);
  logger.info("Préférences enregistrées");
  return cleaned;
}

}  // namespace veltora::profile

#pragma once
// The offer record and the text functions that make offers of different sources comparable.
#include "veltora/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltora::models {

using Json = json::Json;

// A date and time as a source gives it, with or without a UTC offset.
struct DateTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
  std::optional<int> offset_minutes;  // none: no zone given

  // ISO 8601: date, "T", time, ".ffffff" only when there is a fraction, "+HH:MM" when zoned.
  std::string isoformat() const;
  // Reads ISO 8601 dates and times ("2026-12-15", "...T10:00:00", "...Z", "...+02:00",
  // fractions of any length); none for anything else.
  static std::optional<DateTime> parse(std::string_view text);
};

struct Offer {
  std::string source;
  std::string source_id;
  std::string title;
  std::string url;
  std::optional<std::string> company;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::string> contract_type;
  std::optional<std::string> salary;
  std::optional<DateTime> published_at;
  std::optional<std::string> via;
  Json raw = Json::object();
  // `raw` as the store writes it, when a source wrote it already off the storing thread;
  // none: written when stored.
  std::optional<std::string> raw_text;
  // Its search words (store::offers::search_text), likewise.
  std::optional<std::string> search_text;

  // normalize(title) + "|" + normalize(company); none when either is empty.
  std::optional<std::string> fingerprint() const;
};

// Accents and compatibility forms folded, lower case, French gender marks removed, only
// runs of a-z and 0-9 joined by single blanks.
std::string normalize(std::string_view text);
std::string normalize(const std::optional<std::string>& text);
inline std::string normalize(const std::string& text) { return normalize(std::string_view(text)); }
inline std::string normalize(const char* text) { return normalize(std::string_view(text)); }

// Tags to blanks, character references decoded, runs of blanks and tabs squeezed, trimmed.
std::string strip_html(std::string_view html);
std::optional<std::string> strip_html(const std::optional<std::string>& html);
inline std::string strip_html(const std::string& html) { return strip_html(std::string_view(html)); }
inline std::string strip_html(const char* html) { return strip_html(std::string_view(html)); }

// HTML5 character-reference decoding (named, decimal, hexadecimal).
std::string html_unescape(std::string_view text);
// The characters &, <, >, " and ' as character references, so that any text shows literally
// in a page's text or a quoted attribute.
std::string html_escape(std::string_view text);

}  // namespace veltora::models

#include "text.hpp"

#include <glib.h>
#include <utf8proc.h>

#include <cstdint>
#include <memory>

namespace veltora::shell {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid sequence at the start of s, or of the maximal subpart
// of an invalid one (negated). s is not empty.
int sequence_length(std::string_view s, char32_t* out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<size_t>(i) >= s.size()) return -i;
    unsigned char b = byte(i);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  *out = cp;
  return need + 1;
}

// Next code point of valid UTF-8 text.
char32_t next_code_point(std::string_view text, size_t& pos) {
  char32_t cp = 0;
  int n = sequence_length(text.substr(pos), &cp);
  if (n < 0) {
    pos += static_cast<size_t>(-n);
    return 0xFFFD;
  }
  pos += static_cast<size_t>(n);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), reinterpret_cast<utf8proc_uint8_t*>(buf));
  out.append(buf, static_cast<size_t>(n));
}

bool is_grapheme_extend(char32_t c) {
  // The grapheme-break class Extend also holds the emoji modifiers.
  if (c >= 0x1F3FB && c <= 0x1F3FF) return false;
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->boundclass ==
         UTF8PROC_BOUNDCLASS_EXTEND;
}

bool is_printable(char32_t c) {
  if (c == 0x20) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

bool iequals(const char* a, std::string_view b) {
  return a != nullptr && std::string_view(a).size() == b.size() &&
         g_ascii_strncasecmp(a, b.data(), b.size()) == 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    int n = sequence_length(bytes.substr(pos), &cp);
    if (n < 0) return false;
    pos += static_cast<size_t>(n);
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    char32_t cp;
    int n = sequence_length(bytes.substr(pos), &cp);
    if (n < 0) {
      out += REPLACEMENT;
      pos += static_cast<size_t>(-n);
    } else {
      out.append(bytes.substr(pos, static_cast<size_t>(n)));
      pos += static_cast<size_t>(n);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = begin;
  size_t pos = begin;
  while (pos < text.size()) {
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::string script_literal(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : decode_lossy(text);
  std::string out = "\"";
  size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = next_code_point(valid, pos);
    switch (c) {
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    // NUL goes through the code-point form too: "\0" followed by a digit
    // would read as a legacy octal escape.
    if (c == 0 || is_grapheme_extend(c) || !is_printable(c)) {
      char buf[16];
      g_snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

UrlParse parse_absolute_url(std::string_view text) {
  // As browsers do: blanks and controls around the text, and tabs and line
  // ends inside it, are dropped before parsing.
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string cleaned;
  for (char c : text.substr(begin, end - begin))
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;

  UrlParse result;
  if (cleaned.empty()) {
    result.error = "adresse vide";
    return result;
  }
  GError* error = nullptr;
  GUri* uri = g_uri_parse(cleaned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED),
                          &error);
  if (uri == nullptr) {
    result.error = error != nullptr ? error->message : "adresse invalide";
    if (error != nullptr) g_error_free(error);
    return result;
  }
  char* serialised = g_uri_to_string(uri);
  result.url = serialised;
  g_free(serialised);
  g_uri_unref(uri);
  return result;
}

std::optional<std::string> engine_address(std::string_view text) {
  UrlParse parsed = parse_absolute_url(text);
  if (!parsed.url) return std::nullopt;
  GUri* uri = g_uri_parse(parsed.url->c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED), nullptr);
  if (uri == nullptr) return std::nullopt;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> holder(uri, g_uri_unref);
  if (!iequals(g_uri_get_scheme(uri), "http")) return std::nullopt;
  if (g_uri_get_userinfo(uri) != nullptr) return std::nullopt;
  const char* host = g_uri_get_host(uri);
  if (!iequals(host, "127.0.0.1") && !iequals(host, "localhost")) return std::nullopt;
  int port = g_uri_get_port(uri);
  if (port < 1 || port > 65535) return std::nullopt;
  return parsed.url;
}

}  // namespace veltora::shell

/*
 * Prepares outside text for the shell: it decodes and trims bytes, writes JavaScript literals,
 * shortens messages, parses absolute URLs and words errno values in French. parse_absolute_url
 * cleans its input, reads the scheme and cuts out the authority, which parse_authority splits into
 * credentials, host and port, leaving the host to parse_host. These steps share one UrlParse: a
 * failing step sets its error and ends the parse, and url is filled last, so a set url means the
 * parse succeeded. engine_address then narrows that result to local http addresses.
 */
#include "text.hpp"

#include "base/utf8.hpp"

#include <glib.h>
#include <utf8proc.h>

#include <arpa/inet.h>

#include <cerrno>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace veltora::shell {
namespace {

// The shell reads an ill-formed sequence as browsers do: one U+FFFD for each maximal
// subpart, and only Unicode's White_Space as white space.
constexpr auto INVALID = utf8::Invalid::maximal_subpart;
constexpr auto SPACE = utf8::Space::unicode;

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


}  // namespace

bool is_valid_utf8(std::string_view bytes) { return utf8::valid(bytes); }

std::string decode_lossy(std::string_view bytes) { return utf8::sanitize(bytes, INVALID); }

std::string_view trim_white_space(std::string_view text) { return utf8::trim(text, SPACE); }

// Builds the literal one code point at a time, with both quotes included, so callers paste the
// result without quoting it: a"b becomes "a\"b".
std::string script_literal(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : decode_lossy(text);
  std::string out = "\"";
  size_t pos = 0;
  while (pos < valid.size()) {
    char32_t c = utf8::next(valid, pos, INVALID);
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
      utf8::append(out, c);
    }
  }
  out += '"';
  return out;
}

// The limit counts code points, the ellipsis included: with max 3, "abcd" gives "ab…". When the
// prefix of max code points covers the whole text, nothing is cut. Zero is handled apart, since
// max - 1 would wrap around.
std::string cap_code_points(std::string_view text, std::size_t max) {
  if (utf8::prefix(text, max, INVALID).size() == text.size()) return std::string(text);
  if (max == 0) return std::string();
  // Too long: the last code point kept gives way to the ellipsis.
  return std::string(utf8::prefix(text, max - 1, INVALID)) + "\xE2\x80\xA6";
}

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// is_special also reads this table, so adding a scheme here changes how its slashes and host are
// parsed. The number itself is not copied to result.port.
std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// How a refused character is named in a message.
std::string describe_char(char32_t c) {
  if (c == ' ') return "espace";
  if (c < 0x20 || c == 0x7F) {
    char buf[16];
    g_snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
  }
  std::string out = "« ";
  utf8::append(out, c);
  return out + " »";
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent_decode, so a '%' found here is either a broken escape or a decoded %25;
// both are refused.
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hexadecimal digits; "%4" and "%zz" stay as written. "%41" gives 4 * 16 +
    // 1 = 65, the letter A. Output is not decoded again: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Stops long before 64 bits can overflow. The maximum returned still counts as a number, and
    // the range checks in parse_ipv4 refuse it.
    if (value > 0xFFFFFFFFull) return std::numeric_limits<uint64_t>::max();
  }
  return value;
}

// Gives at least one part, even for an empty host, so the callers may use back() at once. A
// trailing dot adds an empty last part: "a.b." gives "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address to browsers.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills the bytes the others leave. "127.1" has two parts, so the limit is 1 << 24
  // and the address (127 << 24) + 1, that is 127.0.0.1. With four parts the limit is 256, with one
  // it is 1 << 32.
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char buf[32];
  g_snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>(address >> 24), static_cast<unsigned>((address >> 16) & 255),
             static_cast<unsigned>((address >> 8) & 255), static_cast<unsigned>(address & 255));
  return std::string(buf);
}

// The host of a special URL; fills result.host or result.error.
bool parse_host(std::string_view input, bool special, UrlParse& result) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') {
      result.error = "adresse IPv6 invalide (crochet fermant absent)";
      return false;
    }
    std::string inner(input.substr(1, input.size() - 2));
    unsigned char bytes[16];
    char buf[INET6_ADDRSTRLEN];
    // Parsing to bytes and printing them back gives each address one spelling: [0:0:0:0:0:0:0:1]
    // becomes [::1].
    if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), bytes) != 1 ||
        inet_ntop(AF_INET6, bytes, buf, sizeof buf) == nullptr) {
      result.error = "adresse IPv6 invalide";
      return false;
    }
    result.host = "[" + std::string(buf) + "]";
    return true;
  }
  if (!special) {
    // Other schemes keep their host as written, without forbidden characters.
    for (size_t i = 0; i < input.size(); ++i)
      if (forbidden_host_char(static_cast<unsigned char>(input[i]))) {
        result.error = "caractère interdit dans le nom d'hôte : " + describe_char(static_cast<unsigned char>(input[i]));
        return false;
      }
    result.host = std::string(input);
    return true;
  }
  // Decoding comes before the checks, so an escaped separator such as %2F is refused just like a
  // plain slash.
  std::string host = percent_decode(input);
  if (!is_valid_utf8(host)) {
    result.error = "nom d'hôte invalide (UTF-8 incorrect)";
    return false;
  }
  for (unsigned char c : host)
    if (c < 0x80 && forbidden_domain_char(c)) {
      result.error = "caractère interdit dans le nom d'hôte : " + describe_char(c);
      return false;
    }
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    char* converted = g_hostname_to_ascii(host.c_str());
    if (converted == nullptr) {
      result.error = "nom d'hôte invalide";
      return false;
    }
    host = converted;
    g_free(converted);
    // The conversion normalises characters and can yield ASCII ones that the first check did not
    // see, so its result is checked again.
    for (unsigned char c : host)
      if (forbidden_domain_char(c) || c >= 0x80) {
        result.error = "nom d'hôte invalide";
        return false;
      }
  }
  // The file branch and engine_address compare the host with lower-case names, so the case must be
  // gone by then.
  for (char& c : host) c = ascii_lower(c);
  if (host.empty()) {
    result.error = "hôte absent";
    return false;
  }
  if (ends_in_a_number(host)) {
    auto ipv4 = parse_ipv4(host);
    if (!ipv4) {
      result.error = "adresse IPv4 invalide « " + host + " »";
      return false;
    }
    host = *ipv4;
  }
  result.host = host;
  return true;
}

// user:password@host:port; fills the result.
bool parse_authority(std::string_view authority, bool special, UrlParse& result) {
  // The last '@' ends the user part, so "a@b@host" has the host "host". An empty user part, as in
  // "@host" or ":@host", does not count as credentials.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    result.credentials = at > 0 && authority.substr(0, at) != ":";
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  size_t colon;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    // Colons inside the brackets belong to the IPv6 address; only one after ']' starts a port.
    // Without ']' no port is split off and parse_host reports the missing bracket.
    colon = close == std::string_view::npos ? std::string_view::npos : authority.find(':', close);
  } else {
    colon = authority.find(':');
  }
  bool has_port = colon != std::string_view::npos;
  if (has_port) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    if (special) {
      result.error = "hôte absent";
      return false;
    }
    if (has_port || at != std::string_view::npos) {
      result.error = "hôte absent";
      return false;
    }
  } else if (!parse_host(host, special, result)) {
    return false;
  }
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit)) {
      std::string shown = cap_code_points(decode_lossy(port), 20);
      result.error = "port invalide « " + shown + " » (des chiffres seulement)";
      return false;
    }
    size_t first = port.find_first_not_of('0');
    std::string_view digits = first == std::string_view::npos ? std::string_view("0") : port.substr(first);
    // Leading zeros are already gone, so "000080" reads as 80. The size test must come first: it
    // leaves stoi at most five digits, which cannot overflow.
    if (digits.size() > 5 || std::stoi(std::string(digits)) > 65535) {
      result.error = "port hors limites (0 à 65535) : " + std::string(port.substr(0, 20));
      return false;
    }
    result.port = std::stoi(std::string(digits));
  }
  return true;
}

}  // namespace

UrlParse parse_absolute_url(std::string_view text) {
  // As browsers do: C0 controls and blanks around the text, and tabs and
  // line ends inside it, are dropped before parsing.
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
  // colon stays 0 when the first character is no letter, which the test below takes as a missing
  // scheme. "localhost" fails there as well, but "localhost:80" parses with the scheme
  // "localhost".
  size_t colon = 0;
  if (is_ascii_alpha(cleaned[0])) {
    colon = 1;
    while (colon < cleaned.size() && (is_ascii_alpha(cleaned[colon]) || is_ascii_digit(cleaned[colon]) ||
                                      cleaned[colon] == '+' || cleaned[colon] == '-' || cleaned[colon] == '.'))
      ++colon;
  }
  if (colon == 0 || colon >= cleaned.size() || cleaned[colon] != ':') {
    result.error = "schéma absent (l'adresse doit commencer par exemple par http://)";
    return result;
  }
  for (size_t i = 0; i < colon; ++i) result.scheme += ascii_lower(cleaned[i]);
  std::string_view rest = std::string_view(cleaned).substr(colon + 1);
  bool special = is_special(result.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::optional<std::string_view> authority;
  if (result.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      std::string_view after = rest.substr(2);
      size_t stop = 0;
      while (stop < after.size() && !is_slash(after[stop]) && after[stop] != '?' && after[stop] != '#') ++stop;
      std::string_view host = after.substr(0, stop);
      if (!host.empty() && !parse_host(host, true, result)) return result;
      if (result.host == "localhost") result.host.clear();
    }
  } else if (special) {
    // Any run of slashes, even none, leads to the authority.
    size_t skip = 0;
    while (skip < rest.size() && is_slash(rest[skip])) ++skip;
    authority = rest.substr(skip);
  } else if (rest.starts_with("//")) {
    authority = rest.substr(2);
  }
  if (authority) {
    // The authority ends at the first slash, '?' or '#', so an '@' or ':' further on is not
    // mistaken for credentials or a port.
    std::string_view a = *authority;
    size_t stop = 0;
    while (stop < a.size() && !is_slash(a[stop]) && a[stop] != '?' && a[stop] != '#') ++stop;
    if (!parse_authority(a.substr(0, stop), special, result)) return result;
  }
  result.url = std::move(cleaned);
  return result;
}

std::optional<std::string> engine_address(std::string_view text) {
  UrlParse parsed = parse_absolute_url(text);
  if (!parsed.url || parsed.scheme != "http" || parsed.credentials) return std::nullopt;
  if (parsed.host != "127.0.0.1" && parsed.host != "localhost") return std::nullopt;
  if (!parsed.port || *parsed.port < 1) return std::nullopt;
  return parsed.url;
}

std::string errno_text(int err) {
  switch (err) {
    case EACCES:
    case EPERM: return "permission refusée";
    case EROFS: return "système de fichiers en lecture seule";
    case ENOSPC: return "plus de place sur le disque";
    case EDQUOT: return "quota de disque dépassé";
    case ENOENT: return "introuvable";
    case ENOTDIR: return "pas un dossier";
    case EISDIR: return "c'est un dossier";
    case EEXIST: return "existe déjà";
    case ENOTEMPTY: return "dossier non vide";
    case ENAMETOOLONG: return "nom trop long";
    case ELOOP: return "trop de liens symboliques";
    case ENOEXEC: return "format de programme inconnu";
    case ETXTBSY: return "fichier en cours d'utilisation";
    case EBUSY: return "ressource occupée";
    case EMFILE:
    case ENFILE: return "trop de fichiers ouverts";
    case ENOMEM: return "mémoire insuffisante";
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a case of its own would not compile
    // there.
    case EAGAIN: return "ressource momentanément indisponible";
    case EIO: return "erreur d'entrée-sortie";
    case EXDEV: return "pas sur le même système de fichiers";
    case EINVAL: return "argument invalide";
    case EINTR: return "appel interrompu";
    case EPIPE: return "tube fermé";
    case E2BIG: return "liste d'arguments trop longue";
    case ENOSYS:
    case EOPNOTSUPP: return "opération non prise en charge";
    default: return "erreur système " + std::to_string(err);
  }
}

}  // namespace veltora::shell

#include "base/links.hpp"

#include "base/utf8.hpp"

#include <string>

namespace veltora::links {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" as its byte; anything else as it stands.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool has_control(std::string_view url) {
  std::size_t pos = 0;
  while (pos < url.size()) {
    const char32_t cp = utf8::next(url, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// A mail link may only prefill the message: the program that opens it must not be told to
// attach a file ("attach=", "attachment=") or anything else. A second "?" is refused, since
// some programs split on it, and ";" separates parameters as "&" does, since some programs
// take it for one.
bool mail_link_allowed(std::string_view url) {
  const std::size_t q = url.find('?');
  if (percent_decoded(url.substr(0, q)).find('?') != std::string::npos) return false;
  if (q == std::string_view::npos) return true;
  std::string_view rest = url.substr(q + 1);
  if (rest.find('?') != std::string_view::npos) return false;
  for (;;) {
    const std::size_t end = rest.find_first_of("&;");
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) {
      const std::string name = ascii_lower(percent_decoded(piece.substr(0, piece.find('='))));
      if (name != "subject" && name != "body" && name != "cc" && name != "bcc") return false;
    }
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

bool outside_link_allowed(std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  const bool web = lower.starts_with("http://") || lower.starts_with("https://");
  const bool mail = lower.starts_with("mailto:");
  if ((!web && !mail) || has_control(url)) return false;
  return !mail || mail_link_allowed(url);
}

}  // namespace veltora::links

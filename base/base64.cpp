/*
 * Turns base64 text into bytes in a single pass. decode() first fixes the padded length, then
 * shifts six bits per character into a 24-bit quantum and writes three bytes after each fourth
 * character. digit() values a character under the chosen alphabet, and its -1 refuses the whole
 * text.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace veltora::base64 {
namespace {

int digit(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet != Alphabet::url_safe) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  }
  if (alphabet != Alphabet::standard) {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

}  // namespace

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Leniency leniency) {
  std::size_t size = text.size();
  if (leniency.padding_optional) {
    // Four digits carry three bytes; one digit left over holds six bits, too few for a byte.
    if (size % 4 == 1) return std::nullopt;
    size = (size + 3) / 4 * 4;
  } else if (size % 4 != 0) {
    return std::nullopt;
  }
  // Past the text's end stand the "=" it left out.
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '='; };
  std::size_t pad = 0;
  while (pad < 2 && pad < size && at(size - 1 - pad) == '=') ++pad;

  std::string out;
  out.reserve(size / 4 * 3);
  std::uint32_t quantum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const char c = at(i);
    int d = 0;
    if (c != '=' || (i < size - pad && !leniency.stray_padding)) {
      d = digit(c, alphabet);
      if (d < 0) return std::nullopt;
    }
    quantum = quantum << 6 | static_cast<std::uint32_t>(d);
    if (i % 4 == 3) {
      out.push_back(static_cast<char>(quantum >> 16 & 0xFF));
      out.push_back(static_cast<char>(quantum >> 8 & 0xFF));
      out.push_back(static_cast<char>(quantum & 0xFF));
      quantum = 0;
    }
  }
  // Closing "=" went in as zero digits, one surplus byte each: "TQ==" gives three bytes, and pad 2
  // leaves "M".
  out.resize(out.size() - pad);
  return out;
}

}  // namespace veltora::base64

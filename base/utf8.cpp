#include "base/utf8.hpp"

namespace veltora::utf8 {
namespace {

// Length of the valid sequence at the start of s, or of the maximal subpart of an invalid
// one (negated). s is not empty.
int sequence_length(std::string_view s, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    out = b0;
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
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const unsigned char b = byte(i);
    if (b < lo || b > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  out = cp;
  return need + 1;
}

}  // namespace

char32_t next_multibyte(std::string_view s, std::size_t& pos, Invalid invalid) {
  char32_t cp = 0;
  const int n = sequence_length(s.substr(pos), cp);
  if (n < 0) {
    pos += invalid == Invalid::each_byte ? 1 : static_cast<std::size_t>(-n);
    return 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    char32_t cp = 0;
    const int n = sequence_length(s.substr(pos), cp);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string sanitize(std::string_view s, Invalid invalid) {
  if (valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    // A U+FFFD of the text itself is written the same way.
    if (next(s, pos, invalid) == 0xFFFD) append(out, 0xFFFD);
    else out.append(s.substr(start, pos - start));
  }
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (const unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view prefix(std::string_view s, std::size_t n, Invalid invalid) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next(s, pos, invalid);
  return s.substr(0, pos);
}

bool is_space(char32_t c, Space space) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    case 0x1C: case 0x1D: case 0x1E: case 0x1F:
      return space == Space::with_separators;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Byte offset just past the leading white space.
std::size_t left_edge(std::string_view s, Space space) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next_pos = pos;
    if (!is_space(next(s, next_pos), space)) break;
    pos = next_pos;
  }
  return pos;
}

// Byte offset just after the last non-space code point. An ASCII byte is always a code
// point of its own, so a text that ends in one is read from its end; only one that ends in
// other characters is decoded from `from` on.
std::size_t right_edge(std::string_view s, std::size_t from, Space space) {
  std::size_t tail = s.size();
  while (tail > from && static_cast<unsigned char>(s[tail - 1]) < 0x80) {
    if (!is_space(static_cast<unsigned char>(s[tail - 1]), space)) return tail;
    --tail;
  }
  std::size_t end = from;
  for (std::size_t pos = from; pos < tail;) {
    if (!is_space(next(s, pos), space)) end = pos;
  }
  return end;
}

}  // namespace

std::string_view trim(std::string_view s, Space space) {
  const std::size_t b = left_edge(s, space);
  return s.substr(b, right_edge(s, b, space) - b);
}

std::string_view trim_left(std::string_view s, Space space) { return s.substr(left_edge(s, space)); }

std::string_view trim_right(std::string_view s, Space space) { return s.substr(0, right_edge(s, 0, space)); }

}  // namespace veltora::utf8

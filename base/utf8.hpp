#pragma once
// UTF-8 text, as both programs read it: code points, white space, cuts counted in code points.
#include <cstddef>
#include <string>
#include <string_view>

namespace veltora::utf8 {

// How bytes that are not UTF-8 are read: one U+FFFD for each byte (the engine's way), or one
// for each maximal subpart of an ill-formed sequence (the WHATWG decoder's, the shell's).
// Both agree on which texts are valid.
enum class Invalid { each_byte, maximal_subpart };

// The code point at `pos`, which it advances; U+FFFD for an invalid sequence.
char32_t next_multibyte(std::string_view s, std::size_t& pos, Invalid invalid);
inline char32_t next(std::string_view s, std::size_t& pos, Invalid invalid = Invalid::each_byte) {
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  return next_multibyte(s, pos, invalid);
}

// A code point beyond U+10FFFF or a surrogate is written as U+FFFD.
void append(std::string& out, char32_t cp);

bool valid(std::string_view s);
// The text with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s, Invalid invalid = Invalid::each_byte);

// Code points, counted by their first bytes.
std::size_t length(std::string_view s);
// The first `n` code points.
std::string_view prefix(std::string_view s, std::size_t n, Invalid invalid = Invalid::each_byte);

// White space as Unicode's White_Space property has it (NBSP, U+2028, U+3000 ... included);
// the engine also counts the information separators U+001C to U+001F, as Python does.
enum class Space { unicode, with_separators };
bool is_space(char32_t c, Space space = Space::with_separators);

std::string_view trim(std::string_view s, Space space = Space::with_separators);
std::string_view trim_left(std::string_view s, Space space = Space::with_separators);
std::string_view trim_right(std::string_view s, Space space = Space::with_separators);

}  // namespace veltora::utf8

#pragma once
// UTF-8 helpers. Every length and cut in the engine counts code points, never bytes.
#include "base/utf8.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace veltora::text {

// Decodes one code point at `pos` and advances it; an invalid sequence gives U+FFFD and
// skips one byte.
inline char32_t next_code_point(std::string_view s, std::size_t& pos) { return utf8::next(s, pos); }
inline void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }
std::u32string decode(std::string_view s);

bool valid(std::string_view s);
// Invalid sequences replaced by U+FFFD, so that outside text can always be dumped as JSON.
std::string sanitize(std::string_view s);

// Bytes written in the named character set (a MIME charset such as "iso-8859-1") as UTF-8,
// through glibc's iconv; invalid or cut sequences become U+FFFD. The Latin-1 names are read
// as Windows-1252, as mail readers do. No name, UTF-8, ASCII, a name iconv does not know or
// one with characters no charset name has: the bytes are read as UTF-8 (sanitize).
std::string from_charset(std::string_view bytes, std::string_view charset);

std::size_t length(std::string_view s);
// The first `n` code points.
std::string cut(std::string_view s, std::size_t n);

// White space as Unicode's White_Space property has it (NBSP, U+2028, U+3000 ... included).
inline bool is_space(char32_t cp) { return utf8::is_space(cp); }
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
// ASCII blanks only (space, tab, CR, LF, FF, VT).
std::string trim_ascii(std::string_view s);

// Padding to a width counted in code points.
std::string pad_right(std::string_view s, std::size_t width);
std::string pad_left(std::string_view s, std::size_t width);

std::string lower(std::string_view s);
std::string ascii_lower(std::string_view s);

// The engine's one accent folding, which the page's search repeats: compatibility
// decomposition (NFKD, so ligatures and full-width forms become plain letters), every mark
// (general category M) dropped, lower case one code point at a time. "Œ", "æ" and "ß" have
// no decomposition and stay letters of their own ("œ", "æ", "ß"); punctuation stays, the
// typographic apostrophe "’" included.
std::string fold(std::string_view s);
// The same, appended to `out`.
void fold_into(std::string& out, std::string_view s);
// The texts folded, each distinct word once in the order met, joined by one blank; words
// are cut at white space (is_space). A word typed without blanks lies within one of them,
// so they answer a search as the whole texts would, in a fraction of their size.
std::string folded_words(std::initializer_list<std::string_view> texts);
// Equal but for the case of ASCII letters (header names, schemes, tokens).
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace veltora::text

#include "veltora/text.hpp"

#include <iconv.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>
#include <memory_resource>
#include <unordered_set>

namespace veltora::text {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) out.push_back(next_code_point(s, pos));
  return out;
}

bool valid(std::string_view s) { return utf8::valid(s); }

std::string sanitize(std::string_view s) { return utf8::sanitize(s); }

namespace {

// Names as registries write them ("ISO_8859-1:1987", "windows-1252"): an outside name never
// reaches iconv with its "//" suffixes, a path or anything else.
bool charset_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ':' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Latin-1 labels are Windows-1252 in mail as on the web: its bytes 0x80-0x9F are the
// typographic quotes, dashes and the euro sign, never C1 controls.
constexpr std::array<std::string_view, 12> LATIN1 = {
    "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1", "l1",
    "cp819",      "ibm819",    "iso-ir-100", "csisolatin1",     "x-cp1252", "cp1252"};

}  // namespace

std::string from_charset(std::string_view bytes, std::string_view charset) {
  std::string name = ascii_lower(trim_ascii(charset));
  if (!charset_name(name) || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
    return sanitize(bytes);
  for (std::string_view l : LATIN1)
    if (name == l) name = "windows-1252";
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return sanitize(bytes);
  struct Close {
    iconv_t cd;
    ~Close() { iconv_close(cd); }
  } close{cd};

  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // No charset makes more than a few UTF-8 bytes of one byte; a converter that would is cut.
  const std::size_t bound = bytes.size() * 8 + 64;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0 && out.size() < bound) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    const int error = errno;
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) break;
    if (error == E2BIG) continue;
    append_utf8(out, 0xFFFD);
    if (error != EILSEQ) break;  // a sequence cut by the end of the bytes
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
  }
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  if (out.size() > bound) out.resize(bound);
  return sanitize(out);
}

std::size_t length(std::string_view s) { return utf8::length(s); }

std::string cut(std::string_view s, std::size_t n) { return std::string(utf8::prefix(s, n)); }

std::string trim(std::string_view s) { return std::string(utf8::trim(s)); }

std::string trim_left(std::string_view s) { return std::string(utf8::trim_left(s)); }

std::string trim_right(std::string_view s) { return std::string(utf8::trim_right(s)); }

std::string trim_ascii(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = length(s); n < width; ++n) out.push_back(' ');
  return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
  std::size_t n = length(s);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(next_code_point(s, pos)))));
  }
  return out;
}

void fold_into(std::string& out, std::string_view s) {
  utf8proc_int32_t parts[32];
  const auto options = static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);
  for (std::size_t pos = 0; pos < s.size();) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      // A run of ASCII, most of the text, is copied whole and lowered in place.
      std::size_t end = pos + 1;
      while (end < s.size() && static_cast<unsigned char>(s[end]) < 0x80) ++end;
      const std::size_t at = out.size();
      out.append(s.substr(pos, end - pos));
      for (std::size_t i = at; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + 32);
      pos = end;
      continue;
    }
    const auto cp = static_cast<utf8proc_int32_t>(next_code_point(s, pos));
    int boundclass = 0;
    auto n = utf8proc_decompose_char(cp, parts, 32, options, &boundclass);
    if (n < 0 || n > 32) {
      parts[0] = cp;
      n = 1;
    }
    for (utf8proc_ssize_t i = 0; i < n; ++i) {
      const utf8proc_int32_t c = parts[i];
      if (c < 0x80) out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      else append_utf8(out, static_cast<char32_t>(utf8proc_tolower(c)));
    }
  }
}

std::string fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  fold_into(out, s);
  return out;
}

namespace {

// Whether the code point at `pos` is white space; `pos` moves past it. ASCII, most of the
// text, is answered without decoding.
bool space_at(std::string_view s, std::size_t& pos) {
  const unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    // is_space's answer below 0x80, inline: called per byte, the call itself cost 15 %.
    return (b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20);
  }
  return is_space(next_code_point(s, pos));
}

}  // namespace

std::string folded_words(std::initializer_list<std::string_view> texts) {
  // Kept from call to call: the store folds tens of thousands of descriptions in a row.
  static thread_local std::string folded;
  folded.clear();
  for (const std::string_view t : texts) {
    fold_into(folded, t);
    folded.push_back(' ');
  }
  std::string out;
  out.reserve(folded.size() / 2);
  // The distinct words are counted in a buffer on the stack rather than a node allocated
  // each; a long text goes on in the heap.
  std::array<std::byte, 32 * 1024> buffer;
  std::pmr::monotonic_buffer_resource pool(buffer.data(), buffer.size());
  std::pmr::unordered_set<std::string_view> words(&pool);
  words.reserve(folded.size() / 16);
  const std::string_view all(folded);
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t start = pos;
    while (start < all.size()) {
      std::size_t next = start;
      if (!space_at(all, next)) break;
      start = next;
    }
    std::size_t end = start;
    while (end < all.size()) {
      std::size_t next = end;
      if (space_at(all, next)) break;
      end = next;
    }
    pos = end;
    if (end == start) continue;
    const std::string_view word = all.substr(start, end - start);
    if (!words.insert(word).second) continue;
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace veltora::text

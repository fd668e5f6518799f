/*
 * Brings offer text from different sources to one comparable form and reads and writes ISO 8601
 * times. Titles and companies are folded to bare words by normalize, and Offer::fingerprint joins
 * the two results into a key. HTML goes through strip_html, which removes tags first and then
 * hands the rest to html_unescape; that one looks names up in the included tables and passes
 * numbers to append_numeric. The only shared state is the compiled gender pattern, built at first
 * use and only read afterwards, with separate match data for each thread.
 */
#include "veltora/models.hpp"

#include "veltora/text.hpp"

// Must come before the include: pcre2.h needs the width to map its generic names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace veltora::models {

namespace {

// Offsets and sizes into the one text kNamedText instead of pointers, which keeps an entry small.
// An offset cannot pass 65535 and a name or value cannot pass 255 bytes. Declared before the
// include, whose table is made of it.
struct NamedReference {
  std::uint16_t name_at;
  std::uint16_t value_at;
  std::uint8_t name_size;
  std::uint8_t value_size;
};
#include "veltora/html_entities.inc"

std::string_view name_of(const NamedReference& r) { return {kNamedText + r.name_at, r.name_size}; }
std::string_view value_of(const NamedReference& r) { return {kNamedText + r.value_at, r.value_size}; }

// French gender marks: H/F, (F/H), h / f, H/F/X, F/H/NB ... but not H-F.
class GenderMark {
 public:
  // The \b at both ends keeps letters inside longer words from matching, and the brackets are
  // optional on each side. PCRE2_UCP makes \b and \s follow Unicode, so an accented letter counts
  // as part of a word.
  GenderMark() {
    int err = 0;
    PCRE2_SIZE offset = 0;
    static constexpr char pattern[] = R"(\(?\b[hfx]\s*/\s*[hfx](?:\s*/\s*(?:[hfx]|nb))?\b\)?)";
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr);
    if (!code_) throw std::logic_error("gender mark pattern");
    // The result may be ignored: without JIT code pcre2_match uses its interpreter, slower but
    // with the same matches.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~GenderMark() { pcre2_code_free(code_); }

  // Puts one blank in place of each mark, so that the words around it stay apart. The extra blanks
  // are left for normalize to collapse.
  std::string blank_out(const std::string& s) const {
    // One per thread, freed when the thread ends (the server runs a thread per connection).
    thread_local const std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> holder(
        pcre2_match_data_create(4, nullptr), pcre2_match_data_free);
    pcre2_match_data* md = holder.get();
    if (!md) throw std::bad_alloc();
    std::string out;
    out.reserve(s.size());
    PCRE2_SIZE start = 0;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
    while (start <= s.size()) {
      int rc = pcre2_match(code_, subject, s.size(), start, 0, md, nullptr);
      // Negative means no further match or an error, such as a subject that is not valid UTF-8.
      // Either way the text from start on is kept as it is.
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.append(s, start, ov[0] - start);
      out.push_back(' ');
      // A match holds at least a letter, a slash and a letter, so the first arm is the one taken.
      // The other keeps the loop moving should the pattern ever allow an empty match.
      start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    if (start < s.size()) out.append(s, start, std::string::npos);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// A local static is initialised once even when several threads arrive together. Sharing it is
// possible because matching only reads the compiled pattern.
const GenderMark& gender_mark() {
  static const GenderMark g;
  return g;
}

}  // namespace

// "Développeur C++ (H/F)" is folded to "developpeur c++ (h/f)", loses the mark, and comes out as
// "developpeur c". The mark has to go before the loop below, which would turn it into the two
// words "h f".
std::string normalize(std::string_view input) {
  if (input.empty()) return {};
  std::string s = text::fold(input);
  // Every mark holds a "/": the pattern only runs when one is there.
  if (s.find('/') != std::string::npos) s = gender_mark().blank_out(s);
  std::string out;
  out.reserve(s.size());
  bool in_word = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The blank is written when the next word starts, not when one ends, so the result has none
      // at either end.
      if (!in_word && !out.empty()) out.push_back(' ');
      out.push_back(c);
      in_word = true;
    } else {
      in_word = false;
    }
  }
  return out;
}

std::string normalize(const std::optional<std::string>& input) { return input ? normalize(*input) : std::string(); }

// --- HTML ----------------------------------------------------------------------------

namespace {

// The binary search relies on the table being sorted by the bytes of its names. A closing ";" is
// part of the name, so the forms with and without it are separate entries.
const NamedReference* find_named(std::string_view name) {
  auto it = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                             [](const NamedReference& r, std::string_view n) { return name_of(r) < n; });
  if (it != std::end(kNamedReferences) && name_of(*it) == name) return &*it;
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The order of the checks matters: the replacement table comes first, then surrogates and values
// out of range become U+FFFD, then the listed code points are dropped. Only what passes all three
// is written as itself.
void append_numeric(std::string& out, std::string_view digits, int base) {
  // Anything past U+10FFFF gives U+FFFD; stop counting well before overflow.
  unsigned long long num = 0;
  for (char c : digits) {
    // Setting bit 0x20 lowers a letter, so "F" and "f" both give 15. The caller passes only digits
    // valid for the base.
    int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    num = num * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (num > 0x10FFFF) {
      num = 0x110000;
      break;
    }
  }
  const auto cp = static_cast<char32_t>(num);
  for (const auto& [from, to] : kInvalidCharrefs) {
    if (from == cp) {
      text::append_utf8(out, to);
      return;
    }
  }
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    text::append_utf8(out, 0xFFFD);
    return;
  }
  // Writes nothing at all for these code points, not even a replacement character. The search
  // needs the table in ascending order.
  if (std::binary_search(std::begin(kInvalidCodepoints), std::end(kInvalidCodepoints), cp)) return;
  text::append_utf8(out, cp);
}

}  // namespace

// Works on single characters and does not look for existing references, so escaping twice shows:
// "&amp;" becomes "&amp;amp;". Apply it once, at output.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// Decodes in a single pass and does not read its own output again: "&amp;lt;" gives "&lt;", not
// "<".
std::string html_unescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    std::size_t p = amp + 1;
    if (p < s.size() && s[p] == '#') {
      std::size_t q = p + 1;
      int base = 10;
      // The "x" counts only when a hexadecimal digit follows. In "&#xg" the digit scan therefore
      // stops at the "x" with nothing read, and the text stays as written.
      if (q < s.size() && (s[q] == 'x' || s[q] == 'X') && q + 1 < s.size() && is_hex(s[q + 1])) {
        base = 16;
        ++q;
      }
      std::size_t d0 = q;
      while (q < s.size() && (base == 16 ? is_hex(s[q]) : is_digit(s[q]))) ++q;
      if (q == d0) {  // "&#" without digits is plain text
        out.push_back('&');
        i = p;
        continue;
      }
      append_numeric(out, s.substr(d0, q - d0), base);
      if (q < s.size() && s[q] == ';') ++q;
      i = q;
      continue;
    }
    // A name: up to 32 characters other than tab, LF, FF, space, "<", "&", "#", ";".
    std::size_t q = p;
    for (int count = 0; count < 32 && q < s.size(); ++count) {
      char c = s[q];
      if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' || c == ';') break;
      text::next_code_point(s, q);
    }
    // A lone "&", as in "R & D", is kept, and the scan goes on with the character after it.
    if (q == p) {
      out.push_back('&');
      i = p;
      continue;
    }
    if (q < s.size() && s[q] == ';') ++q;
    std::string_view name = s.substr(p, q - p);
    if (const auto* ref = find_named(name)) {
      out.append(value_of(*ref));
    } else {
      // The longest known prefix wins (the legacy names need no ";").
      bool found = false;
      // Example: "&notit;" is no known name, but its prefix "not" is, so it gives "¬it;". The full
      // name was tried above, so this starts one character shorter and stops at two. For a
      // one-character name the loop does not run.
      for (std::size_t x = name.size() - 1; x > 1; --x) {
        if (const auto* pre = find_named(name.substr(0, x))) {
          out.append(value_of(*pre));
          out.append(name.substr(x));
          found = true;
          break;
        }
      }
      if (!found) {
        out.push_back('&');
        out.append(name);
      }
    }
    i = q;
  }
  return out;
}

std::string strip_html(std::string_view html) {
  // Tags first, so that an escaped tag comes out as rest. A pass with nothing to do makes
  // no copy.
  std::string untagged;
  // A view that moves from html to untagged to decoded as passes are needed. The buffers are
  // declared at function level because the view must not outlive them.
  std::string_view rest = html;
  if (html.find('<') != std::string_view::npos) {
    untagged.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
      std::size_t lt = html.find('<', i);
      if (lt == std::string_view::npos) {
        untagged.append(html.substr(i));
        break;
      }
      std::size_t gt = html.find('>', lt + 1);
      // A "<" that is not closed later is no tag: "a < b" keeps its text to the end.
      if (gt == std::string_view::npos) {
        untagged.append(html.substr(i));
        break;
      }
      untagged.append(html.substr(i, lt - i));
      // An empty pair is text, not a tag. Only the "<" is written here; the ">" is copied with
      // what follows it.
      if (gt == lt + 1) {
        untagged.push_back('<');
        i = lt + 1;
        continue;
      }
      // The blank keeps "<p>A</p><p>B</p>" from becoming "AB".
      untagged.push_back(' ');
      i = gt + 1;
    }
    rest = untagged;
  }
  std::string decoded;
  if (rest.find('&') != std::string_view::npos) {
    decoded = html_unescape(rest);
    rest = decoded;
  }
  // Runs of blanks and tabs become one blank; what lies between them is copied whole. Most
  // descriptions have none: they are trimmed as they stand.
  if (rest.find('\t') == std::string_view::npos && rest.find("  ") == std::string_view::npos) return text::trim(rest);
  std::string squeezed;
  squeezed.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    const std::size_t blank = rest.find_first_of(" \t", i);
    if (blank == std::string_view::npos) {
      squeezed.append(rest.substr(i));
      break;
    }
    squeezed.append(rest.substr(i, blank - i));
    // A blank goes in only if the output does not end in one, so "a \t b" gives "a b". Line breaks
    // are not touched.
    if (squeezed.empty() || squeezed.back() != ' ') squeezed.push_back(' ');
    i = blank + 1;
  }
  return text::trim(squeezed);
}

// Keeps a missing description apart from an empty one: none stays none, and empty text stays
// present.
std::optional<std::string> strip_html(const std::optional<std::string>& html) {
  if (!html) return std::nullopt;
  return strip_html(std::string_view(*html));
}

// --- offer ---------------------------------------------------------------------------

std::optional<std::string> Offer::fingerprint() const {
  std::string t = normalize(title);
  std::string c = normalize(company);
  // A title that is nothing but "H/F" also ends up empty here. Without this test, offers lacking a
  // company would share a key on the title alone.
  if (t.empty() || c.empty()) return std::nullopt;
  // Normalized text cannot contain "|", so different pairs of title and company cannot give the
  // same key.
  return t + "|" + c;
}

std::string DateTime::isoformat() const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
  if (microsecond) out += fmt::format(".{:06d}", microsecond);
  if (offset_minutes) {
    // The sign is taken off before dividing, since "/" and "%" would otherwise both give negative
    // parts: -90 minutes is written "-01:30".
    int off = *offset_minutes;
    char sign = off < 0 ? '-' : '+';
    off = std::abs(off);
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

std::optional<DateTime> DateTime::parse(std::string_view s) {
  s = std::string_view(s.data(), s.size());
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::size_t pos = 0;
  // Reads exactly that many digits and moves pos only on success; a shorter or longer field makes
  // the whole parse fail here or at the next expected character.
  auto number = [&](std::size_t digits, int& out) {
    if (pos + digits > s.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      char c = s[pos + k];
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += digits;
    return true;
  };
  auto expect = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  DateTime dt;
  if (!number(4, dt.year) || !expect('-') || !number(2, dt.month) || !expect('-') || !number(2, dt.day)) return std::nullopt;
  if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31) return std::nullopt;
  // A date alone is complete: midnight, with no offset.
  if (pos == s.size()) return dt;
  if (!(expect('T') || expect('t') || expect(' '))) return std::nullopt;
  if (!number(2, dt.hour) || !expect(':') || !number(2, dt.minute)) return std::nullopt;
  if (expect(':')) {
    if (!number(2, dt.second)) return std::nullopt;
    if (expect('.') || expect(',')) {
      std::size_t start = pos;
      int micro = 0, digits = 0;
      while (pos < s.size() && is_digit(s[pos])) {
        // Digits after the sixth are read over and cut, not rounded, while shorter fractions are
        // filled with zeros: ".5" gives 500000 and ".1234567" gives 123456.
        if (digits < 6) micro = micro * 10 + (s[pos] - '0'), ++digits;
        ++pos;
      }
      if (pos == start) return std::nullopt;
      while (digits++ < 6) micro *= 10;
      dt.microsecond = micro;
    }
  }
  // Second 60 is let through for leap seconds.
  if (dt.hour > 23 || dt.minute > 59 || dt.second > 60) return std::nullopt;
  if (pos == s.size()) return dt;
  if (expect('Z') || expect('z')) {
    // Zero is an offset and differs from none, which means that the source named no zone.
    dt.offset_minutes = 0;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!number(2, oh)) return std::nullopt;
    if (pos < s.size()) {
      // The result is ignored because the colon is optional: "+02", "+0200" and "+02:00" all give
      // 120.
      expect(':');
      if (!number(2, om)) return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    dt.offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return dt;
}

}  // namespace veltora::models

#include "veltora/json.hpp"

#include "veltora/errors.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace veltora::json {

namespace {
constexpr auto kReplace = Json::error_handler_t::replace;

void spaced(const Json& v, std::string& out) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_string(out, it.key());
      out += ": ";
      spaced(it.value(), out);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      spaced(item, out);
    }
    out.push_back(']');
  } else if (v.is_string()) {
    append_string(out, v.get_ref<const std::string&>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    append_integer(out, v.get<long long>());
  } else {
    out += v.dump(-1, ' ', false, kReplace);
  }
}
}  // namespace

std::string dump(const Json& value) { return value.dump(-1, ' ', false, kReplace); }

std::string dump_spaced(const Json& value) {
  std::string out;
  spaced(value, out);
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts with the byte at `p` (at least
// 0x80), 0 when it is not one: the sequences the serializer accepts as they are.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Eight bytes at once: true when one of them needs a look (a control character, '"',
// '\\' or a byte of a multi-byte sequence).
inline bool needs_look(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  return ((w - ones * 0x20) | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | w) & highs;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t i = 0, copied = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!needs_look(w)) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence(p + i, n - i);
      if (len == 0) {
        // Rare: the serializer's own replacement of what is not UTF-8.
        out.resize(start);
        out += Json(std::string(text)).dump(-1, ' ', false, kReplace);
        return;
      }
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.data() + copied, i - copied);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
    copied = ++i;
  }
  out.append(text.data() + copied, n - copied);
  out.push_back('"');
}

void append_integer(std::string& out, long long value) { fmt::format_to(std::back_inserter(out), "{}", value); }

void append_real(std::string& out, double value) { out += Json(value).dump(-1, ' ', false, kReplace); }

std::string dump_ascii(const Json& value) { return value.dump(-1, ' ', true, kReplace); }

std::string dump_pretty(const Json& value, int indent) { return value.dump(indent, ' ', false, kReplace); }

namespace {

struct TooDeep {};

// The reader itself does not recurse, but dumping, copying and comparing a value do: the
// depth is counted while the value is built so that no deeper one ever exists. (A parser
// callback would do the same at a tenth of the speed.)
class DepthBoundBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  using Base::Base;
  bool start_object(std::size_t n) {
    enter();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (++depth_ > MAX_DEPTH) throw TooDeep{};
  }
  int depth_ = 0;
};

InputError too_deep() { return InputError(fmt::format("JSON refusé : plus de {} niveaux d'imbrication", MAX_DEPTH)); }

}  // namespace

Json parse(std::string_view text) {
  Json out;
  DepthBoundBuilder builder(out, true);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    // parse_error, and out_of_range for a number past the double range ("1e400").
    throw InputError(e.what());
  } catch (const TooDeep&) {
    throw too_deep();
  }
  return out;
}

std::optional<Json> try_parse(std::string_view text) {
  Json out;
  DepthBoundBuilder builder(out, false);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder) || builder.is_errored()) return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  return out;
}

namespace {

// A reading position the parser moves one byte at a time, told to the builder below: the
// byte just read is the last of the token whose event it receives.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at;
  const char** told;
  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    *told = ++at;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
  bool operator!=(const CountingIterator& other) const { return at != other.at; }
};

class SpanKeepingBuilder : public DepthBoundBuilder {
 public:
  SpanKeepingBuilder(Json& out, const char* const& read, std::string_view member, std::vector<std::string_view>& spans)
      : DepthBoundBuilder(out, true), read_(read), member_(member), spans_(spans) {}
  bool key(std::string& name) {
    if (level_ == 1) in_member_ = name == member_;
    return DepthBoundBuilder::key(name);
  }
  bool start_object(std::size_t n) {
    open();
    return DepthBoundBuilder::start_object(n);
  }
  bool end_object() {
    close();
    return DepthBoundBuilder::end_object();
  }
  bool start_array(std::size_t n) {
    open();
    return DepthBoundBuilder::start_array(n);
  }
  bool end_array() {
    close();
    return DepthBoundBuilder::end_array();
  }

 private:
  // Levels: 1 the text's object, 2 the member's array, 3 its items.
  void open() {
    if (++level_ == 3 && in_member_) start_ = read_ - 1;
  }
  void close() {
    if (level_-- == 3 && in_member_) spans_.emplace_back(start_, static_cast<std::size_t>(read_ - start_));
  }
  const char* const& read_;
  const std::string_view member_;
  std::vector<std::string_view>& spans_;
  int level_ = 0;
  bool in_member_ = false;
  const char* start_ = nullptr;
};

unsigned hex_value(std::string_view s, std::size_t at) {
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A plain integer as the reader stores it and dump writes it back: digits without a
// leading zero, at most 18 of them, an optional minus before anything but "0".
bool plain_integer(std::string_view n) {
  std::size_t i = n.starts_with('-') ? 1 : 0;
  const std::size_t digits = n.size() - i;
  if (digits == 0 || digits > 18 || (n[i] == '0' && (digits > 1 || i == 1))) return false;
  for (; i < n.size(); ++i)
    if (n[i] < '0' || n[i] > '9') return false;
  return true;
}

}  // namespace

Json parse_keeping_spans(std::string_view text, std::string_view member, std::vector<std::string_view>& spans) {
  Json out;
  const char* read = text.data();
  SpanKeepingBuilder builder(out, read, member, spans);
  const CountingIterator first{text.data(), &read}, last{text.data() + text.size(), &read};
  try {
    Json::sax_parse(first, last, &builder);
  } catch (const Json::exception& e) {
    throw InputError(e.what());
  } catch (const TooDeep&) {
    throw too_deep();
  }
  return out;
}

std::string respaced(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  std::string text;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"') {
      // A string: copied a run at a time, its escapes read and written as dump_spaced would.
      text.clear();
      ++i;
      for (;;) {
        // Scanned here: find_first_of looks each byte up in its set with a call.
        std::size_t stop = i;
        while (stop < s.size() && s[stop] != '"' && s[stop] != '\\') ++stop;
        if (stop == s.size()) throw InputError("JSON refusé : texte sans fin");
        text.append(s.substr(i, stop - i));
        i = stop + 1;
        if (s[stop] == '"') break;
        if (i >= s.size()) throw InputError("JSON refusé : texte sans fin");
        const char e = s[i++];
        switch (e) {
          case 'b': text += '\b'; break;
          case 'f': text += '\f'; break;
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          case 'u': {
            if (i + 4 > s.size()) throw InputError("JSON refusé : échappement coupé");
            char32_t cp = hex_value(s, i);
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              const char32_t low = hex_value(s, i + 2);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                i += 6;
              }
            }
            utf8::append(text, cp);
            break;
          }
          default: text += e;  // '"', '\\', '/'
        }
      }
      append_string(out, text);
    } else if (c == ',') {
      out += ", ";
      ++i;
    } else if (c == ':') {
      out += ": ";
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == 'e' ||
                                s[end] == 'E' || s[end] == '+' || s[end] == '-'))
        ++end;
      const std::string_view number = s.substr(i, end - i);
      if (plain_integer(number)) out += number;
      else out += dump(parse(number));
      i = end;
    } else {
      out += c;  // { } [ ] and the letters of true, false, null
      ++i;
    }
  }
  return out;
}

std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool within_depth(const Json& value, std::size_t max_depth) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth >= max_depth) return false;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace veltora::json

#include "veltora/json.hpp"

#include "veltora/errors.hpp"

#include <fmt/format.h>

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

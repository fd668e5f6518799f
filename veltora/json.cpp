#include "veltora/json.hpp"

#include "veltora/errors.hpp"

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
      out += Json(it.key()).dump(-1, ' ', false, kReplace);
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

std::string dump_ascii(const Json& value) { return value.dump(-1, ' ', true, kReplace); }

std::string dump_pretty(const Json& value, int indent) { return value.dump(indent, ' ', false, kReplace); }

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    throw InputError(e.what());
  }
}

std::optional<Json> try_parse(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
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

#include "veltora/json.hpp"

#include "veltora/errors.hpp"

#include <fmt/format.h>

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

namespace {

struct TooDeep {};

// The reader itself does not recurse, but dumping, copying and comparing a value do: depth
// is counted while parsing so that no such value is ever built.
bool depth_guard(int depth, Json::parse_event_t event, Json&) {
  if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
      depth >= MAX_DEPTH)
    throw TooDeep{};
  return true;
}

}  // namespace

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end(), depth_guard);
  } catch (const Json::parse_error& e) {
    throw InputError(e.what());
  } catch (const TooDeep&) {
    throw InputError(fmt::format("JSON refusé : plus de {} niveaux d'imbrication", MAX_DEPTH));
  }
}

std::optional<Json> try_parse(std::string_view text) {
  try {
    Json v = Json::parse(text.begin(), text.end(), depth_guard, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

}  // namespace veltora::json

#include "veltora/json.hpp"

#include "veltora/errors.hpp"

#include <fmt/format.h>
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

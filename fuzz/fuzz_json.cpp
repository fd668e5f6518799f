// The JSON reader: any bytes give a value or InputError (never another exception, never a
// value nested deeper than MAX_DEPTH), the two entry points agree, and every written form
// reads back as the same value.
#include "engine.hpp"
#include "veltora/errors.hpp"
#include "veltora/json.hpp"

using veltora::json::Json;
namespace json = veltora::json;

namespace {

int depth(const Json& v) {
  // Iterative: the value may be as deep as the reader allows.
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack{{&v, 0}};
  while (!stack.empty()) {
    auto [node, d] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *node) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltora::fuzz::as_text(data, size);
  const std::optional<Json> quiet = json::try_parse(text);
  std::optional<Json> loud;
  try {
    loud = json::parse(text);
  } catch (const veltora::InputError& e) {
    FUZZ_CHECK(std::string_view(e.what()).size() > 0);
  }
  FUZZ_CHECK(quiet.has_value() == loud.has_value());
  if (!loud) return 0;
  FUZZ_CHECK(*quiet == *loud);
  FUZZ_CHECK(depth(*loud) <= json::MAX_DEPTH);

  for (const std::string& written :
       {json::dump(*loud), json::dump_ascii(*loud), json::dump_spaced(*loud), json::dump_pretty(*loud)}) {
    const std::optional<Json> again = json::try_parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *loud);
  }
  return 0;
}

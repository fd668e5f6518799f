#pragma once
// The model service's answer to a message, as its stub sends it back.
#include "veltora/json.hpp"

#include <string>

namespace veltora::testing {

// A finished answer of one text block, with the tokens it cost.
inline json::Json model_text(const std::string& text, long long in = 10000, long long out = 1000) {
  return json::Json{{"type", "message"},
                    {"role", "assistant"},
                    {"content", json::Json::array({json::Json{{"type", "text"}, {"text", text}}})},
                    {"stop_reason", "end_turn"},
                    {"usage", {{"input_tokens", in}, {"output_tokens", out}}}};
}

// A finished answer whose text is `value` written as JSON, as a schema-bound request gets it.
inline json::Json model_json(const json::Json& value, long long in = 10000, long long out = 1000) {
  return model_text(value.dump(), in, out);
}

}  // namespace veltora::testing

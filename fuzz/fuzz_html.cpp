// strip_html and the character-reference decoder. Properties: the decoder gives back any
// text whose "&", "<", ">" and quotes were escaped; text without "&" passes unchanged;
// valid UTF-8 stays valid whatever the references name; strip_html's result is trimmed,
// has no tab and no run of spaces.
#include "engine.hpp"
#include "veltora/models.hpp"
#include "veltora/text.hpp"

namespace models = veltora::models;
namespace text = veltora::text;

namespace {

std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = veltora::fuzz::as_text(data, size);
  const bool valid = text::valid(input);

  const std::string decoded = models::html_unescape(input);
  if (valid) FUZZ_CHECK(text::valid(decoded));
  if (input.find('&') == std::string_view::npos) FUZZ_CHECK(decoded == input);
  FUZZ_CHECK(models::html_unescape(escape(input)) == input);

  const std::string stripped = models::strip_html(input);
  if (valid) FUZZ_CHECK(text::valid(stripped));
  FUZZ_CHECK(stripped == text::trim(stripped));
  FUZZ_CHECK(stripped.find('\t') == std::string::npos);
  FUZZ_CHECK(stripped.find("  ") == std::string::npos);
  // Without tags or references there is nothing to strip but blanks.
  if (input.find_first_of("<&") == std::string_view::npos && valid) {
    std::string squeezed;
    for (char c : input) {
      if (c == '\t') c = ' ';
      if (c == ' ' && !squeezed.empty() && squeezed.back() == ' ') continue;
      squeezed += c;
    }
    FUZZ_CHECK(stripped == text::trim(squeezed));
  }
  return 0;
}

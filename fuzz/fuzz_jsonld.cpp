// JSON-LD extraction of the description enrichment, and its HTML-to-text readers. Any page
// gives a posting, none, or InputError for a page nested too deeply. The input is also
// wrapped as the only JSON-LD script of a page: when it reads as a JobPosting object, that
// object is what the page gives.
#include "engine.hpp"
#include "veltora/enrich.hpp"
#include "veltora/errors.hpp"
#include "veltora/text.hpp"

namespace enrich = veltora::enrich;
namespace json = veltora::json;
using json::Json;

namespace {

// What the HTML parser leaves of a script's text unchanged: valid UTF-8 without what it
// replaces (NUL, controls, non-characters), without CR (line ends are normalised) and
// without anything that would close the script.
bool script_safe(std::string_view s) {
  if (!veltora::text::valid(s)) return false;
  for (char32_t cp : veltora::text::decode(s)) {
    if (cp == '\t' || cp == '\n') continue;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE)
      return false;
  }
  return veltora::text::ascii_lower(s).find("</script") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = veltora::fuzz::as_text(data, size);
  try {
    if (const auto posting = enrich::job_posting(input)) {
      FUZZ_CHECK(posting->is_object() && posting->value("@type", "") == "JobPosting");
      (void)json::dump(*posting);
    }
  } catch (const veltora::InputError&) {
  }
  try {
    const std::string plain = enrich::html_to_text(input);
    FUZZ_CHECK(veltora::text::valid(plain));
    FUZZ_CHECK(veltora::text::valid(enrich::posting_text(input)));
  } catch (const veltora::InputError&) {
  }

  if (!script_safe(input)) return 0;
  const std::string page = "<!doctype html><html><head><title>Offre</title><script type=\"application/ld+json\">" +
                           std::string(input) + "</script></head><body><p>Texte</p></body></html>";
  const auto value = json::try_parse(input);
  const bool plain_posting = value && value->is_object() && value->value("@type", Json()) == "JobPosting" &&
                             !(value->contains("@graph") && value->at("@graph").is_array()) &&
                             json::within_depth(*value, 32);
  std::optional<Json> found;
  try {
    found = enrich::job_posting(page);
  } catch (const veltora::InputError&) {
    return 0;  // the nesting estimate reads "<" in scripts too: it errs on the safe side
  }
  if (plain_posting) FUZZ_CHECK(found && *found == *value);
  if (!value) FUZZ_CHECK(!found);
  return 0;
}

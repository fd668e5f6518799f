// The Gmail message reader: the MIME walk over a message of any shape (parts nested as
// deep as the JSON reader allows, bodies of any type) and the URL-safe base64 of its
// bodies. Whatever comes back is valid UTF-8; a body wrapped as the only text/html part
// comes back as the body itself, made valid.
#include "engine.hpp"
#include "veltora/codec.hpp"
#include "veltora/json.hpp"
#include "veltora/sources/gmail.hpp"
#include "veltora/text.hpp"

namespace gmail = veltora::sources::gmail;
namespace json = veltora::json;
using json::Json;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltora::fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = veltora::fuzz::as_text(data, size);

  if (const auto message = json::try_parse(input)) {
    if (const auto html = gmail::message_html(*message)) {
      FUZZ_CHECK(veltora::text::valid(*html));
      (void)json::dump(Json(*html));
    }
    for (const char* name : {"Subject", "From", "Date", "x-unknown"}) (void)json::dump(Json(gmail::header(*message, name)));
  }

  // The input itself as a body, in both forms of the alphabet Gmail may send.
  for (bool pad : {false, true}) {
    Json message = {{"id", "m1"},
                    {"payload",
                     {{"mimeType", "multipart/alternative"},
                      {"parts",
                       Json::array({{{"mimeType", "text/plain"}, {"body", {{"data", "cGxhaW4"}}}},
                                    {{"mimeType", "text/html"},
                                     {"body", {{"data", veltora::codec::base64url_encode(input, pad)}}}}})}}}};
    const auto html = gmail::message_html(message);
    if (input.empty()) FUZZ_CHECK(html == std::optional<std::string>("plain"));
    else FUZZ_CHECK(html == veltora::text::sanitize(input));
  }
  return 0;
}

// The Gmail message reader: the MIME walk over a message of any shape (parts nested as
// deep as the JSON reader allows, bodies of any type), the URL-safe base64 of its bodies and
// their declared charsets. Whatever comes back is valid UTF-8; a body wrapped as the only
// text/html part comes back as the body itself, made valid; in a single-byte charset every
// byte gives one character.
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

  // The input as the bytes of a part in a declared charset, and as the charset's name.
  if (input.empty()) return 0;
  const struct {
    const char* charset;
    bool one_byte_one_character;
  } charsets[] = {{"iso-8859-1", true}, {"windows-1252", true}, {"koi8-r", true},    {"shift_jis", false},
                  {"utf-16", false},    {"iso-2022-jp", false}, {"gb18030", false}, {"x-inconnu", false}};
  for (const auto& c : charsets) {
    Json part = {{"mimeType", "text/html"},
                 {"headers", Json::array({{{"name", "Content-Type"}, {"value", std::string("text/html; charset=") + c.charset}}})},
                 {"body", {{"data", veltora::codec::base64url_encode(input)}}}};
    const auto html = gmail::message_html(Json{{"payload", part}});
    FUZZ_CHECK(html && veltora::text::valid(*html));
    if (c.one_byte_one_character) FUZZ_CHECK(veltora::text::length(*html) == input.size());
  }
  const std::string named = "text/plain; charset=\"" + std::string(input) + "\"";
  Json part = {{"mimeType", "text/plain"},
               {"headers", Json::array({{{"name", "content-type"}, {"value", veltora::text::sanitize(named)}}})},
               {"body", {{"data", "U8OpbmlvciDp"}}}};
  const auto text = gmail::message_html(Json{{"payload", part}});
  FUZZ_CHECK(text && veltora::text::valid(*text));
  return 0;
}

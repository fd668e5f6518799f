// The base64 codecs: encoding then decoding gives the bytes back in both alphabets, with
// and without padding; a text the strict decoder accepts has the length its form implies
// and decodes the same through the URL-safe decoder once its alphabet is swapped.
#include "support.hpp"
#include "veltora/codec.hpp"

namespace codec = veltora::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = veltora::fuzz::as_text(data, size);

  FUZZ_CHECK(codec::base64_decode(codec::base64_encode(input)) == std::optional<std::string>(input));
  FUZZ_CHECK(codec::base64url_decode(codec::base64url_encode(input)) == std::optional<std::string>(input));
  FUZZ_CHECK(codec::base64url_decode(codec::base64url_encode(input, true)) == std::optional<std::string>(input));
  FUZZ_CHECK(codec::base64url_encode(input).find_first_of("+/=") == std::string::npos);

  if (const auto bytes = codec::base64_decode(input)) {
    const std::size_t pad = input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0;
    FUZZ_CHECK(input.size() % 4 == 0);
    FUZZ_CHECK(bytes->size() == input.size() / 4 * 3 - pad);
    std::string swapped(input);
    for (char& c : swapped) c = c == '+' ? '-' : c == '/' ? '_' : c;
    FUZZ_CHECK(codec::base64url_decode(swapped) == bytes);
    FUZZ_CHECK(codec::base64_decode(codec::base64_encode(*bytes)) == bytes);
  }
  if (const auto bytes = codec::base64url_decode(input)) {
    FUZZ_CHECK(input.find_first_of("+/") == std::string_view::npos);
    FUZZ_CHECK(codec::base64url_decode(codec::base64url_encode(*bytes)) == bytes);
  }
  return 0;
}

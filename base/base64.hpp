#pragma once
// Base64 decoding (RFC 4648), the standard and the URL-safe alphabets.
#include <optional>
#include <string>
#include <string_view>

namespace veltora::base64 {

enum class Alphabet {
  standard,  // "+" and "/"
  url_safe,  // "-" and "_"
  either,    // both pairs, even mixed
};

// What a reader of outside text lets pass. By default the form is strict: length a multiple
// of 4, at most two "=" closing the last quantum, nothing else.
struct Leniency {
  // The closing "=" may be left out (a length of 4n+1 is still refused).
  bool padding_optional = false;
  // An "=" anywhere reads as a zero digit, and up to two closing ones shorten the result,
  // as libcrypto's block decoder reads a text it is given as it stands.
  bool stray_padding = false;
};

// The bytes; none for a text of another form.
std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Leniency leniency = {});

}  // namespace veltora::base64

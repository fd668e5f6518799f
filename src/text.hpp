// Text helpers of the shell: UTF-8, white space, script literals, addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltora::shell {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Drops Unicode White_Space at both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// The text as a double-quoted script string literal whose value is the text.
std::string script_literal(std::string_view text);

// Parses an absolute URL and gives its serialisation; the error text otherwise.
struct UrlParse {
  std::optional<std::string> url;
  std::string error;
};
UrlParse parse_absolute_url(std::string_view text);

// The URL when it is an http address on the loopback host with a port:
// http://127.0.0.1:<port> or http://localhost:<port>, any path.
std::optional<std::string> engine_address(std::string_view text);

}  // namespace veltora::shell

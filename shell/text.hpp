// Text helpers of the shell: UTF-8, white space, script literals, addresses.
#pragma once

#include <cstddef>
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

// At most max code points of valid UTF-8 text; a text that was cut ends with
// "…", counted in max.
std::string cap_code_points(std::string_view text, std::size_t max);

// An absolute URL checked by the browsers' rules (WHATWG URL Standard): a
// scheme, and for the special schemes (http, https, ws, wss, ftp) a host
// without forbidden characters, a valid IPv4 or IPv6 address when it is one,
// and a port of digits up to 65535.
struct UrlParse {
  std::optional<std::string> url;  // the address to open: the text without surrounding blanks, tabs and line ends
  std::string error;               // in French, why the text is refused
  std::string scheme;              // lower case
  std::string host;                // lower case ASCII; IPv4 dotted, IPv6 in brackets
  std::optional<int> port;         // as written, even the scheme's default one
  bool credentials = false;        // a user name or password stands before the host
};
UrlParse parse_absolute_url(std::string_view text);

// A system error number as a French reason for the user's messages.
std::string errno_text(int err);

// The URL when it is an http address on the loopback host with a port:
// http://127.0.0.1:<port> or http://localhost:<port>, any path.
std::optional<std::string> engine_address(std::string_view text);

}  // namespace veltora::shell

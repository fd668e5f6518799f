#pragma once
// Mailbox tokens in the user's login keychain, reached only through the system `security`
// program. A secret never stands on a command line: it travels on the tool's standard input,
// base64-encoded so that the quotes and backslashes of JSON stay out of the tool's syntax.
#include <optional>
#include <string>
#include <string_view>

namespace veltora::keychain {

inline constexpr std::string_view SERVICE = "Veltora";

// The system's own tool, by absolute path (never looked up on the search path).
inline constexpr std::string_view TOOL = "/usr/bin/security";

// VELTORA_KEYCHAIN is not "off" (any case), this is macOS, and TOOL is an executable file.
// Outside macOS it is false, whatever programs are installed.
bool available();
// The item's secret; none when the tool fails or the stored value is not base64 of UTF-8.
std::optional<std::string> get(std::string_view account);
// The item's secret when it is a token (a JSON object); an empty answer, or a value another
// program stored, is no token.
std::optional<std::string> get_token(std::string_view account);
// Creates or replaces the item; true only when it then reads back equal to the secret.
bool set(std::string_view account, std::string_view secret);
// Removes the item; true when the tool reports success.
bool remove(std::string_view account);

// One double-quoted word of the tool's interactive syntax: backslashes doubled, then
// double quotes escaped, the whole between double quotes.
std::string quote(std::string_view value);

// Tests only: the keychain runs this program in place of TOOL, on any system (none puts
// the system's rule back).
void use_tool_for_tests(std::optional<std::string> program);

}  // namespace veltora::keychain

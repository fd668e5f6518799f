#pragma once
// Which links may leave the application for the system's browser or mail program: the rule
// of the engine's link opening, which the shell's window follows too.
#include <string_view>

namespace veltora::links {

// The link begins, in any letter case, with "http://", "https://" or "mailto:" and holds no
// control character; a "mailto:" link may carry only the parameters subject, body, cc and
// bcc (names compared percent-decoded and without case, parameters split on "&" and on ";",
// a second "?" refused).
bool outside_link_allowed(std::string_view url);

}  // namespace veltora::links

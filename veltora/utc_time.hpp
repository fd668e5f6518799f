#pragma once
// The store's time stamps: UTC text "YYYY-MM-DD HH:MM:SS", comparable with SQLite's own
// clock, and the seconds since 1970 it stands for.
#include <string>
#include <string_view>

namespace veltora {

// Exactly "YYYY-MM-DD HH:MM:SS" read as UTC; ValueError for another text.
double parse_utc(std::string_view text);
// Fractions of a second dropped.
std::string format_utc(double seconds);
double now_utc();

}  // namespace veltora

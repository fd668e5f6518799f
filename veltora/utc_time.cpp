/*
 * Converts between the store's UTC text and seconds since 1970, through timegm and gmtime_r so
 * that the machine's time zone never shifts a stamp.
 */
#include "veltora/utc_time.hpp"

#include "veltora/errors.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>

namespace veltora {

double parse_utc(std::string_view text) {
  // Exactly "YYYY-MM-DD HH:MM:SS", as the store writes it.
  static constexpr std::string_view shape = "0000-00-00 00:00:00";
  bool ok = text.size() == shape.size();
  // A '0' in the shape stands for any digit, other characters for themselves; the size test before
  // it keeps text[i] in range.
  for (std::size_t i = 0; ok && i < shape.size(); ++i)
    ok = shape[i] == '0' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
  if (!ok) throw ValueError(fmt::format("date UTC illisible : {}", text));
  const auto number = [&](std::size_t at, std::size_t len) {
    int n = 0;
    for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
    return n;
  };
  std::tm tm{};
  // tm counts years from 1900 and months from 0: "2025-03" gives 125 and 2.
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    throw ValueError(fmt::format("date UTC illisible : {}", text));
  return static_cast<double>(::timegm(&tm));
}

std::string format_utc(double seconds) {
  // floor, not a plain cast, which would round towards zero: -0.5 gives -1, hence 1969-12-31
  // 23:59:59.
  const auto t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

double now_utc() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace veltora

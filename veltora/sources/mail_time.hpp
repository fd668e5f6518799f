#pragma once
// UTC conversions for the mail providers' time stamps.
#include "veltora/models.hpp"

#include <cstdint>
#include <ctime>
#include <string>

namespace veltora::sources {

// Seconds since the Unix epoch; a time without zone is taken as UTC.
inline std::int64_t to_epoch(const models::DateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return static_cast<std::int64_t>(::timegm(&tm)) - 60LL * t.offset_minutes.value_or(0);
}

// The UTC date and time (offset 0) of an epoch second count.
inline models::DateTime from_epoch(std::int64_t seconds, int microsecond = 0) {
  std::time_t s = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  models::DateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.microsecond = microsecond;
  t.offset_minutes = 0;
  return t;
}

// "2026-03-07T18:05:09Z".
inline std::string iso_utc(std::int64_t seconds) {
  std::time_t s = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace veltora::sources

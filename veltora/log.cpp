/*
 * Turns a log event into a stamped line and hands it to a replaceable sink or to standard error.
 * Logger asks enabled() first, because write() applies no threshold of its own. The level is an
 * atomic read without the mutex, while the sink and the held names are shared under g_mutex.
 */
#include "veltora/log.hpp"

#include <cxxabi.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <typeinfo>

namespace veltora::log {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::warning)};
std::mutex g_mutex;  // guards the sink, the held set and the writes themselves
Sink g_sink;
std::set<std::string, std::less<>>& held() {
  static std::set<std::string, std::less<>> names;
  return names;
}

const char* level_name(Level lv) {
  switch (lv) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
  }
  return "INFO";
}

}  // namespace

void set_level(Level lv) { g_level.store(static_cast<int>(lv)); }
Level level() { return static_cast<Level>(g_level.load()); }

void hold_at_warning(std::string_view logger) {
  std::lock_guard lock(g_mutex);
  held().emplace(logger);
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

bool enabled(std::string_view logger, Level lv) {
  const int v = static_cast<int>(lv);
  if (v < g_level.load()) return false;
  // Holding applies below WARNING, so these levels pass without taking the mutex.
  if (v >= static_cast<int>(Level::warning)) return true;
  std::lock_guard lock(g_mutex);
  // A held logger also holds its children ("x.y" holds "x.y.z").
  for (const auto& name : held()) {
    // The dot test separates children from lookalikes: holding "x.y" stops "x.y.z" but not "x.yz".
    if (logger == name || (logger.size() > name.size() && logger.starts_with(name) && logger[name.size()] == '.'))
      return false;
  }
  return true;
}

std::string format_line(Level lv, std::string_view logger, std::string_view message) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // Microseconds are cut, not rounded, to three digits: 7999 becomes "007".
  return fmt::format("{},{:03d} {} {}: {}", stamp, static_cast<int>(tv.tv_usec / 1000), level_name(lv), logger,
                     message);
}

std::string trace(const std::exception& error) {
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free. If demangling fails, the raw
  // type name is used.
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  return fmt::format("{}: {}", status == 0 && name ? name.get() : typeid(error).name(), error.what());
}

void write(Level lv, std::string_view logger, std::string_view message) {
  std::string line = format_line(lv, logger, message);
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    // The sink runs with g_mutex held and must not call write() or set_sink(), since the mutex is
    // not recursive.
    g_sink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace veltora::log

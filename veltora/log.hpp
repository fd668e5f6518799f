#pragma once
// One text line per event on standard error:
// "2026-12-15 10:01:02,123 WARNING veltora.fetch: message" (local time).
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace veltora::log {

enum class Level : int { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

void set_level(Level level);
Level level();

// Loggers of outside clients stay at WARNING whatever the global level.
void hold_at_warning(std::string_view logger);

// Where finished lines go (without the trailing newline); empty function = standard error.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

bool enabled(std::string_view logger, Level level);
void write(Level level, std::string_view logger, std::string_view message);
std::string format_line(Level level, std::string_view logger, std::string_view message);

// A failure as its trace tells it: its type's name, a colon and its text
// ("veltora::InputError: JSON invalide").
std::string trace(const std::exception& error);

class Logger {
 public:
  constexpr explicit Logger(std::string_view name) : name_(name) {}
  std::string_view name() const { return name_; }

  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... a) const { emit(Level::debug, f, std::forward<A>(a)...); }
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... a) const { emit(Level::info, f, std::forward<A>(a)...); }
  template <typename... A>
  void warning(fmt::format_string<A...> f, A&&... a) const { emit(Level::warning, f, std::forward<A>(a)...); }
  template <typename... A>
  void error(fmt::format_string<A...> f, A&&... a) const { emit(Level::error, f, std::forward<A>(a)...); }
  // An unexpected failure at ERROR level: the line, then on the next line its trace.
  void failure(std::string_view line, const std::exception& error) const {
    if (enabled(name_, Level::error)) write(Level::error, name_, fmt::format("{}\n{}", line, trace(error)));
  }

 private:
  template <typename... A>
  void emit(Level lv, fmt::format_string<A...> f, A&&... a) const {
    if (enabled(name_, lv)) write(lv, name_, fmt::format(f, std::forward<A>(a)...));
  }
  std::string_view name_;
};

}  // namespace veltora::log

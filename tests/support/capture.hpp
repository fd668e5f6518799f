#pragma once
// Captures, for its lifetime, every log line (through the log sink, at the level given) and
// everything written to the process's standard error (libraries included), so that tests can
// check what really came out.
#include "veltora/log.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::testing {

class OutputCapture {
 public:
  explicit OutputCapture(log::Level level = log::Level::debug);
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // The log lines so far, formatted as the engine writes them.
  std::vector<std::string> lines() const;
  // The lines of one level ("WARNING") and logger.
  std::vector<std::string> lines(std::string_view level, std::string_view logger) const;
  // What reached file descriptor 2 so far.
  std::string stderr_text() const;
  // The log lines, standard error and the texts given, for "this appears nowhere" checks.
  std::string everything(const std::vector<std::string>& extra = {}) const;

  // Stops capturing (also done by the destructor); the texts stay readable.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log::Level saved_level_;
  int saved_fd_ = -1;
  int file_fd_ = -1;
  bool stopped_ = false;
};

}  // namespace veltora::testing

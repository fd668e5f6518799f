/*
 * Points file descriptor 2 at a temporary file and collects log lines through a sink, from
 * construction until stop(). Lines sit in memory behind the mutex, while stderr_text() rereads the
 * file from its start on each call. stop() restores the descriptor and the log level but leaves
 * the file open for later reads.
 */
#include "support/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace veltora::testing {

OutputCapture::OutputCapture(log::Level level) : saved_level_(log::level()) {
  char path[] = "/tmp/veltora-capture-XXXXXX";
  file_fd_ = ::mkstemp(path);
  if (file_fd_ < 0) throw std::runtime_error("capture: mkstemp");
  ::unlink(path);
  // Text buffered before the capture goes to the old descriptor, not into the file.
  std::fflush(stderr);
  saved_fd_ = ::dup(2);
  ::dup2(file_fd_, 2);
  log::set_level(level);
  log::set_sink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

OutputCapture::~OutputCapture() {
  stop();
  ::close(file_fd_);
}

void OutputCapture::stop() {
  if (stopped_) return;
  stopped_ = true;
  log::set_sink(nullptr);
  log::set_level(saved_level_);
  std::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
}

std::vector<std::string> OutputCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> OutputCapture::lines(std::string_view level, std::string_view logger) const {
  const std::string tag = " " + std::string(level) + " " + std::string(logger) + ": ";
  std::vector<std::string> out;
  for (const auto& l : lines())
    if (l.find(tag) != std::string::npos) out.push_back(l);
  return out;
}

std::string OutputCapture::stderr_text() const {
  std::fflush(stderr);
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // Descriptor 2 shares this file's offset; pread() leaves it alone, so reading does not move
    // where the next write lands.
    ssize_t n = ::pread(file_fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::string OutputCapture::everything(const std::vector<std::string>& extra) const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  out += stderr_text();
  for (const auto& e : extra) out += "\n" + e;
  return out;
}

}  // namespace veltora::testing

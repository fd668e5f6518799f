// The child-process service over POSIX pipes, for the real shell.
#pragma once

#include <filesystem>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace veltora::shell {

// Cuts a byte stream into lines, in one pass over the bytes. A line longer
// than MAX_LINE keeps its first MAX_LINE bytes (never half a UTF-8
// sequence) followed by "…"; the rest of it is dropped.
class LineSplitter {
 public:
  static constexpr std::size_t MAX_LINE = 64 * 1024;
  using Emit = std::function<void(std::string)>;

  void feed(std::string_view data, const Emit& emit);
  // The last line, when the stream ended without a line end.
  void finish(const Emit& emit);

 private:
  void append(std::string_view part);
  std::string take();

  std::string line_;
  bool cut_ = false;
};

// The folder of the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_dir();

class PosixProcessService : public ProcessService {
 public:
  explicit PosixProcessService(std::optional<std::filesystem::path> program_dir);
  Command sidecar(std::string_view program) override;
  Spawned spawn(const Command& command) override;

  // How long the termination waits for the output pipes once the child ended
  // (a grandchild may still hold them).
  static constexpr std::chrono::milliseconds PIPE_GRACE{2000};

 private:
  std::optional<std::filesystem::path> program_dir_;
};

}  // namespace veltora::shell

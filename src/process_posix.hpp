// The child-process service over POSIX pipes, for the real shell.
#pragma once

#include <filesystem>
#include <optional>

#include "platform.hpp"

namespace veltora::shell {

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

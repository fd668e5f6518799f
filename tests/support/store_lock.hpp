#pragma once
// The refresh lock of a store as another engine on it holds it: an advisory lock taken on
// a descriptor of its own, which excludes this process's own attempts as it would another
// process's.
#include "veltora/refresh_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

namespace veltora::test {

class HeldStoreLock {
 public:
  explicit HeldStoreLock(const config::Config& config) {
    fd_ = ::open(refresh::refresh_lock_file(config).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("store lock not taken");
  }
  ~HeldStoreLock() { release(); }
  HeldStoreLock(const HeldStoreLock&) = delete;
  HeldStoreLock& operator=(const HeldStoreLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace veltora::test

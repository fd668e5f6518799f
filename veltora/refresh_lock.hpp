#pragma once
// One refresh or batch collection at a time: within this process, and across the processes
// that share one store (a second engine, the command `run`).
#include "veltora/config.hpp"
#include "veltora/try_lock.hpp"

#include <filesystem>

namespace veltora::refresh {

// Within this process.
extern TryLock REFRESH_LOCK;

// REFRESH_LOCK, and the same lock across processes: an advisory lock on the file beside
// the store (refresh_lock_file). Tried without waiting; held until the guard's end.
class RefreshGuard {
 public:
  explicit RefreshGuard(const config::Config& config);
  ~RefreshGuard();
  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;
  explicit operator bool() const { return owns_; }

 private:
  TryGuard local_;
  int fd_ = -1;
  bool owns_ = false;
};

// "data/veltora.db.refresh-lock" for the default store.
std::filesystem::path refresh_lock_file(const config::Config& config);

}  // namespace veltora::refresh

#pragma once
// A lock that is only ever tried, never waited on, for work that does something else when
// another holder has it (a refresh, a mailbox authorisation).
#include <atomic>

namespace veltora {

// It may be released by another thread than the one that took it.
class TryLock {
 public:
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() { held_.store(false, std::memory_order_release); }
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> held_{false};
};

// Holds a TryLock taken by try_lock() until its end.
class TryGuard {
 public:
  explicit TryGuard(TryLock& lock) : lock_(lock), owns_(lock.try_lock()) {}
  ~TryGuard() {
    if (owns_) lock_.unlock();
  }
  TryGuard(const TryGuard&) = delete;
  TryGuard& operator=(const TryGuard&) = delete;
  explicit operator bool() const { return owns_; }

 private:
  TryLock& lock_;
  bool owns_;
};

}  // namespace veltora

#pragma once
// A lazy sequence, the one shape every source hands out: each next() does the work needed for
// one more item and gives none at the end.
#include <functional>
#include <optional>
#include <utility>

namespace veltora::sources {

// Failures surface from next(); the items handed out before stay the caller's. A stream made
// empty gives nothing. Destroying it (at its end, after a failure or half-way) releases what
// its source holds.
template <typename T>
class Stream {
 public:
  using Next = std::function<std::optional<T>()>;
  using Ready = std::function<bool()>;
  using Release = std::function<void(T&&)>;
  Stream() = default;
  explicit Stream(Next next, Ready ready = nullptr, Release release = nullptr)
      : next_(std::move(next)), ready_(std::move(ready)), release_(std::move(release)) {}
  std::optional<T> next() { return next_ ? next_() : std::nullopt; }
  // True when the next next() waits for no request (the rest of what was read already);
  // false when it may, or when the source cannot tell.
  bool ready() const { return ready_ && ready_(); }
  // Hands back an item the caller is done with, so that its memory is freed by the thread
  // that made it (freeing another thread's allocations costs ten times as much).
  void release(T&& item) {
    if (release_) release_(std::move(item));
  }

 private:
  Next next_;
  Ready ready_;
  Release release_;
};

}  // namespace veltora::sources

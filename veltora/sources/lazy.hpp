#pragma once
// A lazy sequence: each next() produces one more item, none at the end. Failures surface
// from next().
#include <functional>
#include <optional>
#include <utility>

namespace veltora::sources {

template <typename T>
class Lazy {
 public:
  using Next = std::function<std::optional<T>()>;
  Lazy() = default;
  explicit Lazy(Next next) : next_(std::move(next)) {}
  std::optional<T> next() { return next_ ? next_() : std::nullopt; }

 private:
  Next next_;
};

}  // namespace veltora::sources

#pragma once
// Shared libraries opened at their first use rather than at the program's start: the loader
// maps and relocates every library a program names before main, and most commands, like
// the server's start, never touch the heaviest ones (the HTTP client and what it brings,
// the PDF reader).
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltora::dynlib {

namespace fs = std::filesystem;

// The library could not be opened, or lacks a symbol: the message names it and the loader's
// reason.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One library, opened (with everything it needs, resolved at once) by the first symbol()
// from any thread, the first of `candidates` that opens; then kept for the process.
class Library {
 public:
  // Each candidate is a path, or a bare name that the loader looks up as for a program's
  // own libraries.
  explicit Library(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // LoadError when no candidate opens or the symbol is missing.
  void* symbol(const char* name) const;

  // A function of the library, typed after its declaration: `lib.function<decltype(&f)>("f")`.
  template <typename F>
  F function(const char* name) const {
    return reinterpret_cast<F>(symbol(name));
  }

 private:
  void* handle() const;

  std::vector<std::string> candidates_;
  mutable std::once_flag once_;
  mutable void* handle_ = nullptr;
  mutable std::string error_;
};

// A path the loader opens for `bytes` held in memory (a sealed anonymous file, kept open for
// the process), for a library built into the program; LoadError when none can be made.
std::string memory_file(const std::string& name, std::string_view bytes);

}  // namespace veltora::dynlib

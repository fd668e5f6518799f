#pragma once
// Compiled-once PCRE2 patterns with Unicode word borders and case folding (UTF | UCP).
// A pattern is immutable once built and may be matched from any number of threads.
// Invalid UTF-8 in a subject never matches and never fails.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltora::regex {

struct Match {
  std::size_t begin = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  // Byte ranges of the capture groups (index 0 is the whole match); none for a group that
  // took no part in the match.
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;

  // The text of group i in the subject the match came from; empty when it did not take part.
  std::string_view group(std::string_view subject, std::size_t i) const;
  bool matched(std::size_t i) const { return i < groups.size() && groups[i].has_value(); }
};

class Regex {
 public:
  // std::logic_error for a pattern PCRE2 refuses (a programming error).
  explicit Regex(std::string_view pattern, bool caseless = false);
  ~Regex();
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&& other) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match at or after `start` (a byte offset).
  std::optional<Match> find(std::string_view subject, std::size_t start = 0) const;
  bool search(std::string_view subject) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

// The text with every ASCII character that is not a letter or a digit escaped, so that it
// matches literally inside a pattern.
std::string escape(std::string_view literal);

}  // namespace veltora::regex

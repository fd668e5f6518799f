/*
 * Puts PCRE2's 8-bit library behind the header's types. The constructor compiles a pattern once,
 * and each find() runs it with match data of its own, so a search changes nothing in the object.
 * search() goes through find(), and a Match keeps byte offsets rather than text.
 */
#include "veltora/regex.hpp"

// pcre2.h reads this, so it has to come first: it makes the names without a suffix mean the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace veltora::regex {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

}  // namespace

std::string_view Match::group(std::string_view subject, std::size_t i) const {
  if (!matched(i)) return {};
  const auto& [b, e] = *groups[i];
  return subject.substr(b, e - b);
}

Regex::Regex(std::string_view pattern, bool caseless) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(err, message, sizeof message);
    throw std::logic_error("motif invalide (" + std::string(pattern) + ") : " + reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(as_code(code_));
}

Regex::Regex(Regex&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

Regex& Regex::operator=(Regex&& other) noexcept {
  // Assigning an object to itself would otherwise free the code it goes on to keep.
  if (this != &other) {
    if (code_) pcre2_code_free(as_code(code_));
    code_ = other.code_;
    other.code_ = nullptr;
  }
  return *this;
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  // A moved-from object finds nothing. `start` equal to the size goes through, since a pattern can
  // match empty at the end.
  if (!code_ || start > subject.size()) return std::nullopt;
  MatchData md(as_code(code_));
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md.data,
                       nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  const uint32_t pairs = pcre2_get_ovector_count(md.data);
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.resize(pairs);
  // For `(a)|(b)` on "b", group 1 is unset and stays none, while group 2 gets {0, 1}.
  for (uint32_t i = 0; i < pairs; ++i)
    if (ov[2 * i] != PCRE2_UNSET) m.groups[i] = std::make_pair(std::size_t(ov[2 * i]), std::size_t(ov[2 * i + 1]));
  return m;
}

bool Regex::search(std::string_view subject) const { return find(subject).has_value(); }

std::string escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char c : literal) {
    const auto b = static_cast<unsigned char>(c);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    // Bytes from 0x80 up are left alone, so UTF-8 sequences stay whole. "C++" becomes "C\+\+".
    if (b < 0x80 && !alnum) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace veltora::regex

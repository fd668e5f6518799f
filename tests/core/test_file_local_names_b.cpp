// See test_file_local_names_a.cpp: the same private names, other meanings.
#include <gtest/gtest.h>

#include <cstddef>

namespace {

// How many digits the text holds.
std::size_t all_digits(const char* s) {
  std::size_t n = 0;
  for (; *s; ++s)
    if (*s >= '0' && *s <= '9') ++n;
  return n;
}

struct Columns {
  int id = 0;
  int company = 2;
};

}  // namespace

TEST(FileLocalNames, SecondFileCallsItsOwnHelpers) {
  EXPECT_EQ(all_digits("12a4"), 3u);
  EXPECT_EQ(all_digits(""), 0u);
  EXPECT_EQ(Columns{}.company, 2);
}

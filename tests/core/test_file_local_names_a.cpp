// This file and test_file_local_names_b.cpp each keep private helpers of the same names.
// Every tree compiles each file as its own unit, so each calls its own: were the two ever
// joined in one unit, the type would be defined twice and the call below would pick the other
// file's overload.
#include <gtest/gtest.h>

#include <string_view>

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Columns {
  int id = 0;
  int title = 1;
};

}  // namespace

TEST(FileLocalNames, FirstFileCallsItsOwnHelpers) {
  EXPECT_TRUE(all_digits("2026"));
  EXPECT_FALSE(all_digits(""));
  EXPECT_FALSE(all_digits("12a"));
  EXPECT_EQ(Columns{}.title, 1);
}

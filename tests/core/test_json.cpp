#include "veltora/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltora::json {
namespace {

TEST(Json, DepthBoundCountsNestedLevels) {
  struct Case {
    const char* text;
    std::size_t max;
    bool within;
  } cases[] = {
      {"3", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {"[[1]]", 1, false},
      {"[[1]]", 2, true},
      {"{\"a\": [\"x\"]}", 2, true},
      {"{\"a\": [{}]}", 2, false},
      {"[1, [2, [3]], 4]", 3, true},
      {"[1, [2, [3]], 4]", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(within_depth(parse(c.text), c.max), c.within) << c.text << " " << c.max;

  // Far deeper than any stack would allow a recursive walk.
  const std::size_t n = 200000;
  const Json deep = parse(std::string(n, '[') + std::string(n, ']'));
  EXPECT_FALSE(within_depth(deep, 64));
  EXPECT_TRUE(within_depth(deep, n));
}

}  // namespace
}  // namespace veltora::json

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

  // Far deeper than the reader accepts, as code may build it: the walk must not recurse.
  const std::size_t n = 200000;
  Json deep = Json::array();
  Json* cur = &deep;
  for (std::size_t i = 1; i < n; ++i) cur = &cur->emplace_back(Json::array());
  EXPECT_FALSE(within_depth(deep, 64));
  EXPECT_TRUE(within_depth(deep, n));
}

}  // namespace
}  // namespace veltora::json

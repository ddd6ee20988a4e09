#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

TEST(JsonDepth, CountsNestingOutsideStringsOnly) {
  struct Case {
    std::string text;
    bool deeper;  // than 3
  } cases[] = {
      {"[[[1]]]", false},
      {"[[[[1]]]]", true},
      {"{\"a\":{\"b\":[{}]}}", true},
      {"[[[]],[[]],[[]]]", false},  // wide, not deep
      {"[\"[[[[[\"]", false},
      {"[\"\\\"[[[[[\"]", false},   // an escaped quote does not end the string
      {"[\"\\\\\",[[[1]]]]", true},  // an escaped backslash does
      {"]]]][[[", false},           // stray closers do not go below zero
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonNestsDeeperThan(c.text, 3), c.deeper) << c.text;
  EXPECT_TRUE(jsonNestsDeeperThan(std::string(kMaxJsonDepth + 1, '['), kMaxJsonDepth));
  EXPECT_FALSE(jsonNestsDeeperThan(std::string(kMaxJsonDepth, '['), kMaxJsonDepth));
}

}  // namespace
}  // namespace quor

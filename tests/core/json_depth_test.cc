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

// A frame is scanned as it arrives: every split of the text, one inside an
// escape or a string included, finds the same answer, at the same byte.
TEST(JsonDepth, ScansATextInPiecesAsWhole) {
  const std::string texts[] = {"[\"\\\"[[[[\",[[[1]]]]", "{\"a\":\"\\\\\",\"b\":[[[[]]]]}", "[[[]],[[]]]"};
  for (const std::string& t : texts) {
    const bool deep = jsonNestsDeeperThan(t, 3);
    for (size_t cut = 0; cut <= t.size(); ++cut) {
      JsonDepthScanner s(3);
      size_t at = s.feed(std::string_view(t).substr(0, cut));
      size_t end = at;
      if (at == JsonDepthScanner::kNotDeep) {
        at = s.feed(std::string_view(t).substr(cut));
        end = at == JsonDepthScanner::kNotDeep ? at : cut + at;
      }
      EXPECT_EQ(s.tooDeep(), deep) << t << " cut at " << cut;
      if (!deep) continue;
      EXPECT_EQ(t[end - 1], '[') << t << " cut at " << cut;
      EXPECT_EQ(s.feed("[[[[[["), JsonDepthScanner::kNotDeep) << "answers once";
    }
  }
}

}  // namespace
}  // namespace quor

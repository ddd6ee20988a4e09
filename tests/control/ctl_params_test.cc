#include "control/ctl_params.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(CtlParams, OptionalListsAndCountsPassWhenAbsentAndFailWhenMistyped) {
  CtlJson p = CtlJson::parse(R"({"list": ["a", "b"], "mixed": ["a", 1], "text": "x", "n": 7, "neg": -1,
                                 "frac": 1.5})");
  std::vector<std::string> out{"kept"};
  EXPECT_TRUE(readStringArray(p, "list", out));
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
  EXPECT_TRUE(readStringArray(p, "absent", out));
  EXPECT_TRUE(readStringArray(CtlJson::array(), "list", out));
  EXPECT_FALSE(readStringArray(p, "mixed", out));
  EXPECT_FALSE(readStringArray(p, "text", out));
  EXPECT_EQ(out.size(), 3u) << "a refused list adds nothing";

  uint64_t v = 42;
  EXPECT_TRUE(readUnsignedMember(p, "absent", v));
  EXPECT_EQ(v, 42u);
  EXPECT_TRUE(readUnsignedMember(p, "n", v));
  EXPECT_EQ(v, 7u);
  for (const char* bad : {"neg", "frac", "text"}) EXPECT_FALSE(readUnsignedMember(p, bad, v)) << bad;

  std::string s = "old";
  EXPECT_TRUE(readStringMember(p, "text", s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(readStringMember(p, "n", s));
  EXPECT_FALSE(readStringMember(p, "absent", s));
  EXPECT_FALSE(readStringMember(CtlJson("text"), "text", s));
  EXPECT_EQ(s, "x");
}

}  // namespace
}  // namespace quor

#include "core/port_ranges.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using R = std::vector<std::pair<uint16_t, uint16_t>>;

TEST(PortRanges, ParsesListsAndRefusesBadItems) {
  struct Case {
    std::string text;
    bool ok;
    R ranges;
  };
  const Case cases[] = {
      {"443", true, {{443, 443}}},
      {"20000-30000", true, {{20000, 30000}}},
      {"443;8443", true, {{443, 443}, {8443, 8443}}},
      {"443, 8443", true, {{443, 443}, {8443, 8443}}},
      {"20000 - 30000", true, {{20000, 30000}}},
      {"443,", true, {{443, 443}}},
      {"00443", true, {{443, 443}}},
      {"", false, {}},
      {",443", false, {}},
      {"443,,8443", false, {}},
      {"443, ", false, {}},
      {"0", false, {}},
      {"65536", false, {}},
      {"30000-20000", false, {}},
      {"000443", false, {}},
      {"443\t", false, {}},
      {"443-", false, {}},
  };
  for (const Case& c : cases) {
    PortRanges pr;
    EXPECT_EQ(parsePortRanges(c.text, pr), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(pr.ranges, c.ranges) << c.text;
    }
  }
}

TEST(PortRanges, IndexWalksRangesInOrderAndWrapsToTheFirst) {
  PortRanges pr;
  ASSERT_TRUE(parsePortRanges("100-101,200", pr));
  EXPECT_EQ(pr.count(), 3u);
  EXPECT_EQ(pr.portAt(0), 100);
  EXPECT_EQ(pr.portAt(1), 101);
  EXPECT_EQ(pr.portAt(2), 200);
  EXPECT_EQ(pr.portAt(3), 100);
  EXPECT_EQ(PortRanges{}.portAt(0), 0);
}

}  // namespace
}  // namespace quor

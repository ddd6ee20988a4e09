#include "quicproxy/hy2/hy2_params.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(Hy2Params, BandwidthUnitsAndRefusals) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  };
  const Case cases[] = {
      {"100", true, 12500000},       {"100 Mbps", true, 12500000}, {" 100mbps", true, 12500000},
      {"1.5g", true, 187500000},     {"50 MB/s", true, 50000000},  {"2 mb", true, 250000},
      {"8 bps", true, 1},            {"10 KB/s", true, 10000},     {"1 gbyte/s", true, 1000000000},
      {"3 kbit/s", true, 375},       {"1 TB", true, 125000000000}, {"5 b", false, 0},
      {"0", false, 0},               {"-5 mbps", false, 0},        {"100 tbit", false, 0},
      {"1.2.3 mbps", false, 0},      {"", false, 0},               {"   ", false, 0},
      {"mbps", false, 0},            {".", false, 0},              {"1e30 t", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 77;
    EXPECT_EQ(parseBandwidth(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.bytes : 77) << c.text;
  }
  uint64_t v = 0;
  EXPECT_FALSE(parseBandwidth("99999999999999999999999 gbyte/s", v));
}

}  // namespace
}  // namespace quor

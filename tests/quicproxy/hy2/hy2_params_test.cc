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

TEST(Hy2Params, Sha256Fingerprints) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string colons, upperSpaced;
  for (size_t i = 0; i < hex.size(); i += 2) {
    colons += (i ? ":" : "") + hex.substr(i, 2);
    upperSpaced += (i ? " " : "") + std::string(1, char(toupper(hex[i]))) + char(toupper(hex[i + 1]));
  }
  std::vector<uint8_t> out;
  ASSERT_TRUE(parseSha256Fingerprint(colons, out));
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[1], 0x11);
  EXPECT_EQ(out[31], 0xff);
  std::vector<uint8_t> again;
  EXPECT_TRUE(parseSha256Fingerprint(upperSpaced, again));
  EXPECT_EQ(again, out);
  EXPECT_TRUE(parseSha256Fingerprint("0-0" + hex.substr(2), again));  // separators inside a byte
  EXPECT_FALSE(parseSha256Fingerprint(hex.substr(2), out));            // 62 digits
  EXPECT_FALSE(parseSha256Fingerprint(hex + "00", out));               // 66 digits
  EXPECT_FALSE(parseSha256Fingerprint(hex.substr(1), out));            // 63: unpaired
  EXPECT_FALSE(parseSha256Fingerprint("g" + hex.substr(1), out));
  EXPECT_FALSE(parseSha256Fingerprint(hex.substr(0, 30) + "g" + hex.substr(31), out));
}

}  // namespace
}  // namespace quor

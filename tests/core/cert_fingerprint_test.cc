#include "core/cert_fingerprint.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace quor {
namespace {

TEST(CertFingerprint, Sha256Fingerprints) {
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

#include "core/hmac.h"

#include <gtest/gtest.h>

#include "support/command_output.h"

namespace quor {
namespace {

TEST(Hmac, PublishedVectors) {
  // RFC 2202 cases 1 and 2 (SHA-1), RFC 4231 cases 1, 2 and 6 (SHA-256).
  std::vector<uint8_t> k20(20, 0x0b), k131(131, 0xaa);
  std::string jefe = "Jefe";
  EXPECT_EQ(test::hexOf(hmacSha1(k20, asBytes("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(test::hexOf(hmacSha1(asBytes(jefe), asBytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(test::hexOf(hmacSha256(k20, asBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(test::hexOf(hmacSha256(asBytes(jefe), asBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(test::hexOf(hmacSha256(k131, asBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Keys of 64 bytes are used as they are, 65 and more are hashed first.
TEST(Hmac, KeyLengthsMatchOpenssl) {
  if (!test::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  test::TempDir dir;
  std::vector<uint8_t> data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  test::writeBytes(dir.file("in"), data);
  for (size_t klen : {1u, 20u, 63u, 64u, 65u, 200u}) {
    std::vector<uint8_t> key(klen);
    for (size_t i = 0; i < klen; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    std::string hk = test::hexOf(key);
    std::string cmd = " -macopt hexkey:" + hk + " -in " + dir.file("in") + " HMAC";
    EXPECT_EQ(test::hexOf(hmacSha1(key, data)),
              test::hexDigitsOf(test::commandOutput("openssl mac -digest SHA1" + cmd))) << klen;
    EXPECT_EQ(test::hexOf(hmacSha256(key, data)),
              test::hexDigitsOf(test::commandOutput("openssl mac -digest SHA256" + cmd))) << klen;
  }
}

}  // namespace
}  // namespace quor

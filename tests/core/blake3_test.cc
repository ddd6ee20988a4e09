#include "core/blake3.h"

#include <gtest/gtest.h>

#include "support/command_output.h"

namespace quor {
namespace {

std::vector<uint8_t> patterned(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);  // the official test input
  return v;
}

TEST(Blake3, OfficialEmptyInputVectors) {
  std::vector<uint8_t> out(32);
  blake3::hash({}, out);
  EXPECT_EQ(test::hexOf(out), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Input lengths across the 64-byte block and 1024-byte chunk boundaries
// (and tree depths of several levels), output lengths across the 64-byte
// output block, in both modes, against b3sum.
TEST(Blake3, HashAndDeriveKeyMatchB3sum) {
  if (!test::haveTool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  test::TempDir dir;
  const std::string ctx = "shadowsocks 2022 session subkey";
  for (size_t n : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 1023u, 1024u, 1025u, 2047u, 2048u, 2049u, 3072u, 3073u,
                   4096u, 4097u, 5121u, 8192u, 31745u, 102400u}) {
    auto data = patterned(n);
    std::string f = dir.file("in");
    test::writeBytes(f, data);
    for (size_t outLen : {16u, 32u, 65u}) {
      std::vector<uint8_t> h(outLen), d(outLen);
      blake3::hash(data, h);
      blake3::deriveKey(ctx, data, d);
      std::string len = " --no-names --length " + std::to_string(outLen) + " " + f;
      EXPECT_EQ(test::hexOf(h), test::hexDigitsOf(test::commandOutput("b3sum" + len))) << n << "/" << outLen;
      EXPECT_EQ(test::hexOf(d), test::hexDigitsOf(test::commandOutput("b3sum --derive-key '" + ctx + "'" + len)))
          << n << "/" << outLen;
    }
  }
}

}  // namespace
}  // namespace quor

#include "core/digest.h"

#include <gtest/gtest.h>

#include "support/command_output.h"

namespace quor {
namespace {

std::vector<uint8_t> patternedBytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(Digest, PublishedVectors) {
  std::string million(1000000, 'a');
  struct Case {
    std::string in;
    const char *md5, *sha1, *sha224, *sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1", "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    auto b = asBytes(c.in);
    EXPECT_EQ(test::hexOf(md5(b)), c.md5) << c.in.size();
    EXPECT_EQ(test::hexOf(sha1(b)), c.sha1) << c.in.size();
    EXPECT_EQ(test::hexOf(sha224(b)), c.sha224) << c.in.size();
    EXPECT_EQ(test::hexOf(sha256(b)), c.sha256) << c.in.size();
  }
}

// Lengths around the padding edge (55/56 bytes fit one final block or not)
// and several whole blocks, against openssl.
TEST(Digest, PaddingBoundariesMatchOpenssl) {
  if (!test::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  test::TempDir dir;
  for (size_t n : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    auto data = patternedBytes(n);
    std::string f = dir.file("in");
    test::writeBytes(f, data);
    struct {
      const char* name;
      std::string mine;
    } algs[] = {{"md5", test::hexOf(md5(data))},
                {"sha1", test::hexOf(sha1(data))},
                {"sha224", test::hexOf(sha224(data))},
                {"sha256", test::hexOf(sha256(data))}};
    for (const auto& a : algs) {
      std::string ref = test::commandOutput(std::string("openssl dgst -") + a.name + " -r " + f);
      EXPECT_EQ(a.mine, ref.substr(0, a.mine.size())) << a.name << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace quor

#include "core/digest.h"

#include <gtest/gtest.h>

#include "support/command_output.h"

namespace quor {
namespace {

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

}  // namespace
}  // namespace quor

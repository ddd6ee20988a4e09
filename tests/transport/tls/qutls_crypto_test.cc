#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_output.h"
#include "qutls/qutls.h"

namespace quor {
namespace {

using test::bytesOfHex;
using test::hexOf;

TEST(TlsPrimitives, AesBlocksMatchPublishedVectors) {
  // FIPS-197 appendix C: plaintext 00112233..ff under keys 000102...
  std::vector<uint8_t> pt = bytesOfHex("00112233445566778899aabbccddeeff");
  struct Case {
    size_t keyLen;
    const char* ct;
  } cases[] = {{16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
               {24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
               {32, "8ea2b7ca516745bfeafc49904b496089"}};
  for (auto& c : cases) {
    std::vector<uint8_t> key(c.keyLen);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    uint8_t out[16], back[16];
    ASSERT_EQ(qutls_aes_encrypt_block(key.data(), key.size(), pt.data(), out), 0);
    EXPECT_EQ(hexOf(out), c.ct);
    ASSERT_EQ(qutls_aes_decrypt_block(key.data(), key.size(), out, back), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), pt);
  }
  uint8_t key[40] = {}, out[16];
  EXPECT_EQ(qutls_aes_encrypt_block(key, 40, pt.data(), out), -2);
  EXPECT_EQ(qutls_aes_decrypt_block(key, 0, pt.data(), out), -2);
}

TEST(TlsPrimitives, ChaCha20KeyStreamWithCounter) {
  // RFC 8439 section 2.4.2.
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < 32; ++i) key[i] = uint8_t(i);
  std::vector<uint8_t> nonce = bytesOfHex("000000000000004a00000000");
  std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                     "sunscreen would be it.";
  std::vector<uint8_t> out(text.size());
  ASSERT_EQ(qutls_chacha20(key.data(), nonce.data(), 1, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                           out.data()),
            0);
  EXPECT_EQ(hexOf(std::span<const uint8_t>(out.data(), 16)), "6e2e359a2568f98041ba0728dd0d6981");
  EXPECT_EQ(qutls_chacha20(key.data(), nonce.data(), 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(qutls_chacha20(key.data(), nonce.data(), 0, nullptr, 4, out.data()), -2);
  EXPECT_EQ(qutls_chacha20(nullptr, nonce.data(), 0, out.data(), 4, out.data()), -2);
}

TEST(TlsPrimitives, Blake2b256MatchesB2sum) {
  for (std::string data : {std::string(), std::string("abc"), std::string(300, 'q')}) {
    uint8_t out[32];
    ASSERT_EQ(qutls_blake2b256(data.empty() ? nullptr : reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                               out),
              0);
    std::string want = test::commandOutput("printf '%s' '" + data + "' | b2sum -l 256 | cut -d' ' -f1");
    EXPECT_EQ(hexOf(out) + "\n", want) << data.size();
  }
  uint8_t out[32];
  EXPECT_EQ(qutls_blake2b256(nullptr, 1, out), -2);
}

TEST(TlsPrimitives, X25519AgreesAndRefusesSmallOrderKeys) {
  // RFC 7748 section 6.1.
  auto a = bytesOfHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = bytesOfHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  uint8_t pa[32], pb[32], s1[32], s2[32];
  ASSERT_EQ(qutls_x25519_public(a.data(), pa), 0);
  EXPECT_EQ(hexOf(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  ASSERT_EQ(qutls_x25519_public(b.data(), pb), 0);
  ASSERT_EQ(qutls_x25519(a.data(), pb, s1), 0);
  ASSERT_EQ(qutls_x25519(b.data(), pa, s2), 0);
  EXPECT_EQ(hexOf(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(hexOf(s1), hexOf(s2));
  uint8_t zero[32] = {};
  EXPECT_EQ(qutls_x25519(a.data(), zero, s1), -2);
}

}  // namespace
}  // namespace quor

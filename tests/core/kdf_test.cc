#include "core/kdf.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/command_output.h"

namespace quor {
namespace {

using test::bytesOfHex;
using test::hexOf;

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    bool sha256;
    size_t ikmLen;
    uint8_t ikmByte;
    const char *salt, *info, *okm;
  } cases[] = {
      {true, 22, 0x0b, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {true, 22, 0x0b, "", "",  // empty salt and info
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {false, 11, 0x0b, "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {false, 22, 0x0c, "", "",  // no salt: a key of zeros
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> ikm(c.ikmLen, c.ikmByte), out(42);
    auto salt = bytesOfHex(c.salt), info = bytesOfHex(c.info);
    if (c.sha256) hkdfSha256(ikm, salt, info, out);
    else hkdfSha1(ikm, salt, info, out);
    EXPECT_EQ(hexOf(out), c.okm);
  }
  // Past 255 digest lengths nothing is derived, never a repeated key stream.
  std::vector<uint8_t> ikm(16, 1), most(255 * 20), past(255 * 20 + 1, 0xff);
  hkdfSha1(ikm, {}, {}, most);
  hkdfSha1(ikm, {}, {}, past);
  EXPECT_NE(std::count(most.begin(), most.end(), 0), long(most.size()));
  EXPECT_EQ(std::count(past.begin(), past.end(), 0), long(past.size()));
}

// Output lengths that are no multiple of the digest, against openssl.
TEST(Hkdf, OutputLengthsMatchOpenssl) {
  if (!test::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  auto ikm = bytesOfHex("00112233445566778899aabbccddeeff");
  auto salt = bytesOfHex("a1a2a3a4a5a6a7a8");
  std::string info = "ss-subkey";
  for (size_t n : {1u, 16u, 20u, 31u, 33u, 100u}) {
    for (bool s256 : {false, true}) {
      std::vector<uint8_t> out(n);
      if (s256) hkdfSha256(ikm, salt, asBytes(info), out);
      else hkdfSha1(ikm, salt, asBytes(info), out);
      std::string ref = test::commandOutput(
          "openssl kdf -keylen " + std::to_string(n) + " -kdfopt digest:" + (s256 ? "SHA256" : "SHA1") +
          " -kdfopt hexkey:" + hexOf(ikm) + " -kdfopt hexsalt:" + hexOf(salt) + " -kdfopt hexinfo:" +
          hexOf(asBytes(info)) + " HKDF");
      EXPECT_EQ(hexOf(out), test::hexDigitsOf(ref)) << n << (s256 ? " sha256" : " sha1");
    }
  }
  // The output of the first bytes does not depend on how many follow.
  std::vector<uint8_t> a(10), b(50);
  hkdfSha1(ikm, salt, {}, a);
  hkdfSha1(ikm, salt, {}, b);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

TEST(Pbkdf2Sha256, VectorsAndOpenssl) {
  struct Case {
    const char *pass, *salt;
    uint32_t iter;
    size_t len;
    const char* want;
  } cases[] = {
      {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 0, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
      {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.len);
    pbkdf2Sha256(asBytes(c.pass), asBytes(c.salt), c.iter, out);
    EXPECT_EQ(hexOf(out), c.want) << c.iter;
  }
  if (!test::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  for (size_t n : {1u, 33u, 70u}) {
    std::vector<uint8_t> out(n);
    pbkdf2Sha256(asBytes("pw"), asBytes("NaCl"), 3, out);
    std::string ref = test::commandOutput("openssl kdf -keylen " + std::to_string(n) +
                                          " -kdfopt digest:SHA256 -kdfopt pass:pw -kdfopt salt:NaCl"
                                          " -kdfopt iter:3 PBKDF2");
    EXPECT_EQ(hexOf(out), test::hexDigitsOf(ref)) << n;
  }
}

TEST(EvpBytesToKey, ChainedMd5) {
  // 32 bytes: MD5(p) || MD5(MD5(p) || p).
  std::string pw = "barfoo!";
  std::vector<uint8_t> out(32);
  evpBytesToKey(asBytes(pw), out);
  auto d1 = md5(asBytes(pw));
  std::vector<uint8_t> m(d1.begin(), d1.end());
  m.insert(m.end(), pw.begin(), pw.end());
  auto d2 = md5(m);
  EXPECT_EQ(hexOf(out), hexOf(d1) + hexOf(d2));
  std::vector<uint8_t> five(5);
  evpBytesToKey(asBytes(pw), five);
  EXPECT_EQ(hexOf(five), hexOf(d1).substr(0, 10));

  // openssl enc -P prints key and IV derived the same way (48 bytes for AES-256-CBC).
  if (!test::haveTool("openssl")) GTEST_SKIP() << "openssl not installed";
  std::string ref = test::commandOutput("openssl enc -aes-256-cbc -k '" + pw + "' -nosalt -md md5 -P 2>/dev/null");
  std::vector<uint8_t> out48(48);
  evpBytesToKey(asBytes(pw), out48);
  std::string key = hexOf(std::span(out48).first(32)), iv = hexOf(std::span(out48).subspan(32));
  for (auto& ch : key) ch = static_cast<char>(toupper(ch));
  for (auto& ch : iv) ch = static_cast<char>(toupper(ch));
  EXPECT_NE(ref.find("key=" + key), std::string::npos) << ref;
  EXPECT_NE(ref.find("iv =" + iv), std::string::npos) << ref;
}

}  // namespace
}  // namespace quor

#include "core/shadowsocks_method.h"

#include <gtest/gtest.h>

#include "core/aead.h"
#include "core/blake3.h"
#include "core/config_diagnostics.h"
#include "core/encoding.h"
#include "core/kdf.h"
#include "support/command_output.h"

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(LookupSsMethod, TableNormalisationAndRefusals) {
  struct Case {
    const char* in;
    const char* name;  // nullptr: refused
    int32_t kind;
    uint64_t keyLen;
    bool is2022, isAes2022;
  } cases[] = {
      {"AES_256_GCM", "aes-256-gcm", 2, 32, false, false},
      {"  aes-256-gcm\t", "aes-256-gcm", 2, 32, false, false},
      {"aes-128-gcm", "aes-128-gcm", 0, 16, false, false},
      {"aes-192-gcm", "aes-192-gcm", 1, 24, false, false},
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305", 3, 32, false, false},
      {"chacha20-poly1305", "chacha20-poly1305", 3, 32, false, false},
      {"XChaCha20-IETF-Poly1305", "xchacha20-ietf-poly1305", 4, 32, false, false},
      {"2022-blake3-aes-128-gcm", "2022-blake3-aes-128-gcm", 0, 16, true, true},
      {"2022-blake3-aes-256-gcm", "2022-blake3-aes-256-gcm", 2, 32, true, true},
      {"2022_BLAKE3_CHACHA20_POLY1305", "2022-blake3-chacha20-poly1305", 3, 32, true, false},
  };
  for (const auto& c : cases) {
    SsMethod m;
    std::string err;
    ASSERT_TRUE(lookupSsMethod(c.in, m, err)) << c.in << ": " << err;
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.kind, c.kind) << c.in;
    EXPECT_EQ(m.keyLength, c.keyLen) << c.in;
    EXPECT_EQ(m.saltLength, c.keyLen) << c.in;
    EXPECT_EQ(m.is2022, c.is2022) << c.in;
    EXPECT_EQ(m.isAes2022, c.isAes2022) << c.in;
  }
  struct Bad {
    const char* in;
    std::string err;
  } bads[] = {
      {"", "cipher is empty"},
      {" \t ", "cipher is empty"},
      {"RC4-MD5",
       "'rc4-md5' is an unauthenticated stream cipher; this kernel does NOT implement it: such cipher streams can be "
       "fingerprinted and tampered byte-by-byte (SIP004 introduced AEAD precisely to address this), and upstream "
       "shadowsocks-rust / sing-box have removed them as well. Ask the server to switch to aes-256-gcm / "
       "chacha20-ietf-poly1305, or the 2022-blake3-* family"},
      {"None", ""},
      {"aes-512-gcm",
       "unknown cipher 'aes-512-gcm' (supported: aes-128/192/256-gcm, chacha20-ietf-poly1305, "
       "xchacha20-ietf-poly1305, 2022-blake3-aes-128/256-gcm, 2022-blake3-chacha20-poly1305)"},
  };
  for (const auto& b : bads) {
    SsMethod m;
    std::string err;
    EXPECT_FALSE(lookupSsMethod(b.in, m, err)) << b.in;
    if (!b.err.empty()) EXPECT_EQ(err, b.err);
    else EXPECT_EQ(err.rfind("'none' is an unauthenticated stream cipher", 0), 0u) << err;
  }
}

SsMethod method(const char* name) {
  SsMethod m;
  std::string err;
  EXPECT_TRUE(lookupSsMethod(name, m, err));
  return m;
}

TEST(SsMethodDeriveKey, PskAndLegacyPasswords) {
  std::string psk16 = base64Encode(std::string(16, '\x11'));
  std::string psk32 = base64Encode(std::string(32, '\x22'));
  struct Case {
    const char* method;
    std::string password;
    bool ok;
    std::string err;
    const char* warnNames;  // counterpart the warning names; nullptr: no warning
  } cases[] = {
      {"2022-blake3-aes-128-gcm", psk16, true, "", nullptr},
      {"2022-blake3-aes-128-gcm", psk32, false,
       "SS-2022 PSK length mismatch: 2022-blake3-aes-128-gcm requires 16 bytes but base64-decoded value is 32 bytes",
       nullptr},
      {"2022-blake3-chacha20-poly1305", "not*base64", false,
       "SS-2022 password must be a base64-encoded PSK; the current value is not valid base64", nullptr},
      {"aes-256-gcm", "", false, "password is empty", nullptr},
      {"aes-256-gcm", psk32, true, "", "2022-blake3-aes-256-gcm"},
      {"aes-128-gcm", psk16, true, "", "2022-blake3-aes-128-gcm"},
      {"chacha20-ietf-poly1305", psk32, true, "", "2022-blake3-chacha20-poly1305"},
      {"aes-192-gcm", base64Encode(std::string(24, 'x')), true, "", nullptr},  // no 2022 counterpart
      {"aes-256-gcm", "correct horse", true, "", nullptr},
  };
  for (const auto& c : cases) {
    SsMethod m = method(c.method);
    ConfigDiagnostics diags;
    Bytes key = {1, 2, 3};
    std::string err;
    ASSERT_EQ(m.deriveKey(c.password, key, err), c.ok) << c.method << " " << c.password;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(key.size(), m.keyLength);
    if (!c.ok) {
      EXPECT_EQ(key, Bytes(m.keyLength, 0));
      continue;
    }
    Bytes want(m.keyLength);
    if (m.is2022) base64Decode(c.password, want);
    else evpBytesToKey(asBytes(c.password), want);
    EXPECT_EQ(key, want) << c.method;
    if (!c.warnNames) {
      EXPECT_TRUE(diags.entries.empty()) << c.method;
      continue;
    }
    ASSERT_EQ(diags.entries.size(), 1u) << c.method;
    EXPECT_EQ(diags.entries[0].level, LogLevel::Warn);
    std::string head = std::string("[ss] cipher = ") + c.method + " is a legacy AEAD but password looks like a " +
                       std::to_string(m.keyLength) + "-byte base64 PSK. If the server runs SS-2022, set cipher to " +
                       c.warnNames + " — otherwise";
    EXPECT_EQ(diags.entries[0].message.substr(0, head.size()), head);
  }
}

TEST(SsMethodSubkey, LegacyHkdfAnd2022Blake3) {
  Bytes master(32), salt(32);
  for (size_t i = 0; i < 32; ++i) master[i] = static_cast<uint8_t>(i), salt[i] = static_cast<uint8_t>(0xF0 ^ i);
  for (const char* name : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SsMethod m = method(name);
    Bytes k(m.keyLength), want(m.keyLength), s(salt.begin(), salt.begin() + m.saltLength);
    Bytes mk(master.begin(), master.begin() + m.keyLength);
    m.sessionSubkey(mk, s, k);
    std::string info = "ss-subkey";
    hkdfSha1(mk, s, asBytes(info), want);
    EXPECT_EQ(k, want) << name;
    EXPECT_TRUE(AeadCipher::create(m.kind, k)) << name;
  }
  if (!test::haveTool("b3sum")) GTEST_SKIP() << "b3sum not installed";
  test::TempDir dir;
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    SsMethod m = method(name);
    Bytes mk(master.begin(), master.begin() + m.keyLength), s(salt.begin(), salt.begin() + m.saltLength);
    Bytes k(m.keyLength);
    m.sessionSubkey(mk, s, k);
    Bytes material = mk;
    material.insert(material.end(), s.begin(), s.end());
    test::writeBytes(dir.file("m"), material);
    std::string ref = test::commandOutput("b3sum --no-names --derive-key 'shadowsocks 2022 session subkey' --length " +
                                          std::to_string(m.keyLength) + " " + dir.file("m"));
    EXPECT_EQ(test::hexOf(k), test::hexDigitsOf(ref)) << name;
  }
}

}  // namespace
}  // namespace quor

#include "core/aead.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "support/command_output.h"
#include "qutls/qutls.h"

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;
using test::bytesOfHex;
using test::hexOf;

constexpr size_t kLens[] = {0, 1, 15, 16, 17, 1000, 16384};

Bytes keyFor(int kind) {
  Bytes k(AeadCipher::keyLength(kind));
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 13 + kind);
  return k;
}

Bytes messageOf(size_t len) {
  Bytes m(len);
  for (size_t i = 0; i < len; ++i) m[i] = static_cast<uint8_t>(i * 31 + len);
  return m;
}

// Reference ciphertexts from python3-cryptography; XChaCha20-Poly1305 is
// built there from HChaCha20 and ChaCha20-Poly1305. One line per message:
// the counter-nonce sequence over kLens, then the message sealed at counter
// 256, then one with an explicit nonce and associated data.
const char* kReference = R"PY(
import struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
def rotl(v, n): return ((v << n) | (v >> (32 - n))) & 0xffffffff
def qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xffffffff; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xffffffff; s[b] = rotl(s[b] ^ s[c], 7)
def hchacha(key, n16):
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack('<8I', key)) + list(struct.unpack('<4I', n16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))
kind = int(sys.argv[1])
klen = [16, 24, 32, 32, 32][kind]
nlen = 24 if kind == 4 else 12
key = bytes((i * 13 + kind) & 0xff for i in range(klen))
def seal(nonce, pt, ad):
    if kind <= 2: return AESGCM(key).encrypt(nonce, pt, ad)
    if kind == 3: return ChaCha20Poly1305(key).encrypt(nonce, pt, ad)
    return ChaCha20Poly1305(hchacha(key, nonce[:16])).encrypt(b'\0' * 4 + nonce[16:], pt, ad)
msg = lambda n: bytes((i * 31 + n) & 0xff for i in range(n))
ctr = lambda i: i.to_bytes(nlen, 'little')
for i, n in enumerate([0, 1, 15, 16, 17, 1000, 16384]): print(seal(ctr(i), msg(n), None).hex())
print(seal(ctr(256), msg(5), None).hex())
print(seal(bytes(range(0xa0, 0xa0 + nlen)), msg(40), b'header').hex())
)PY";

std::vector<std::string> referenceLines(int kind, const std::string& script) {
  std::istringstream in(test::commandOutput("python3 " + script + " " + std::to_string(kind)));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(AeadCipher, EveryKindMatchesIndependentImplementation) {
  int st = 0;
  test::commandOutput("python3 -c 'import cryptography' 2>/dev/null", &st);
  if (st != 0) GTEST_SKIP() << "python3-cryptography not installed";
  test::TempDir dir;
  std::string script = dir.file("ref.py");
  test::writeBytes(script, std::span(reinterpret_cast<const uint8_t*>(kReference), strlen(kReference)));
  for (int kind = 0; kind <= 4; ++kind) {
    auto ref = referenceLines(kind, script);
    ASSERT_EQ(ref.size(), std::size(kLens) + 2) << kind;
    auto sealer = AeadCipher::create(kind, keyFor(kind));
    auto opener = AeadCipher::create(kind, keyFor(kind));
    ASSERT_TRUE(sealer && opener) << kind;
    EXPECT_EQ(sealer->nonceLength(), kind == 4 ? 24u : 12u);
    for (size_t i = 0; i < std::size(kLens); ++i) {
      Bytes out = {0x55};  // appends after what is there
      ASSERT_TRUE(sealer->seal(messageOf(kLens[i]), out));
      EXPECT_EQ(out[0], 0x55);
      EXPECT_EQ(hexOf(std::span(out).subspan(1)), ref[i]) << "kind " << kind << " len " << kLens[i];
      Bytes plain;
      ASSERT_TRUE(opener->open(std::span(out).subspan(1), plain)) << kind;
      EXPECT_EQ(plain, messageOf(kLens[i]));
    }
    // The counter carries into its second byte after 256 messages.
    auto c = AeadCipher::create(kind, keyFor(kind));
    Bytes sink;
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(c->seal({}, sink));
    EXPECT_EQ(c->counter()[0], 0);
    EXPECT_EQ(c->counter()[1], 1);
    Bytes out;
    ASSERT_TRUE(c->seal(messageOf(5), out));
    EXPECT_EQ(hexOf(out), ref[std::size(kLens)]) << kind;
    // Explicit nonce with associated data leaves the counter alone.
    Bytes nonce(c->nonceLength());
    for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(0xa0 + i);
    std::string ad = "header";
    Bytes adb(ad.begin(), ad.end());
    Bytes sealed;
    ASSERT_TRUE(c->sealWithNonce(nonce, messageOf(40), adb, sealed));
    EXPECT_EQ(hexOf(sealed), ref[std::size(kLens) + 1]) << kind;
    Bytes plain;
    EXPECT_TRUE(c->openWithNonce(nonce, sealed, adb, plain));
    EXPECT_EQ(plain, messageOf(40));
    EXPECT_FALSE(c->openWithNonce(nonce, sealed, {}, plain)) << "associated data is authenticated";
    EXPECT_EQ(c->counter()[0], 1);
  }
}

TEST(AeadCipher, PublishedXChaChaVector) {
  Bytes key(32), nonce(24);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  for (int i = 0; i < 24; ++i) nonce[i] = static_cast<uint8_t>(0x40 + i);
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto c = AeadCipher::create(AeadCipher::XChaCha20Poly1305, key);
  ASSERT_TRUE(c);
  Bytes out;
  ASSERT_TRUE(c->sealWithNonce(nonce, Bytes(pt.begin(), pt.end()), bytesOfHex("50515253c0c1c2c3c4c5c6c7"), out));
  EXPECT_EQ(hexOf(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6"
            "708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c9763"
            "7da9768812f615c68b13b52ec0875924c1c7987947deafd8780acf49");
}

TEST(AeadCipher, FailuresLeaveOutputAndCounterAlone) {
  for (int kind = 0; kind <= 4; ++kind) {
    auto s = AeadCipher::create(kind, keyFor(kind));
    auto o = AeadCipher::create(kind, keyFor(kind));
    Bytes a, b;
    ASSERT_TRUE(s->seal(messageOf(100), a));
    ASSERT_TRUE(s->seal({}, b));
    EXPECT_EQ(b.size(), 16u);
    Bytes out = {9};
    // Bad tag, truncated input, and a message out of order all fail.
    Bytes bad = a;
    bad.back() ^= 1;
    EXPECT_FALSE(o->open(bad, out));
    EXPECT_FALSE(o->open(Bytes(15, 0), out));
    EXPECT_FALSE(o->open(b, out));
    EXPECT_EQ(out, Bytes{9});
    EXPECT_EQ(o->counter()[0], 0);
    ASSERT_TRUE(o->open(a, out));
    ASSERT_TRUE(o->open(b, out));  // exactly 16 bytes: empty plaintext
    EXPECT_EQ(out.size(), 101u);
    EXPECT_EQ(o->counter()[0], 2);
    Bytes shortNonce(s->nonceLength() - 1);
    EXPECT_FALSE(s->sealWithNonce(shortNonce, messageOf(3), {}, out));
    EXPECT_FALSE(s->openWithNonce(shortNonce, a, {}, out));
    EXPECT_EQ(out.size(), 101u);
  }
}

TEST(AeadCipher, CreateChecksKindAndKey) {
  EXPECT_TRUE(AeadCipher::create(4, Bytes(32)));
  EXPECT_FALSE(AeadCipher::create(0, Bytes(32)));
  EXPECT_FALSE(AeadCipher::create(1, Bytes(16)));
  EXPECT_FALSE(AeadCipher::create(5, Bytes(32)));
  EXPECT_FALSE(AeadCipher::create(-1, Bytes(16)));
}

TEST(AeadCipher, InPlaceFormsMatchAppendingOnes) {
  auto a = AeadCipher::create(3, keyFor(3));
  auto b = AeadCipher::create(3, keyFor(3));
  Bytes msg = messageOf(300), ref;
  ASSERT_TRUE(a->seal(msg, ref));
  Bytes buf = msg;
  buf.resize(msg.size() + 16);
  ASSERT_TRUE(b->sealInto(std::span(buf).first(msg.size()), buf.data()));
  EXPECT_EQ(buf, ref);
  auto o = AeadCipher::create(3, keyFor(3));
  ASSERT_TRUE(o->openInto(buf, buf.data()));
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
}

TEST(IncrementNonce, LittleEndianCarryAndWrap) {
  struct Case {
    Bytes in, want;
  } cases[] = {
      {{0, 0, 0}, {1, 0, 0}},
      {{0xff, 0, 0}, {0, 1, 0}},
      {{0xff, 0xff, 7}, {0, 0, 8}},
      {{0xff, 0xff, 0xff}, {0, 0, 0}},
  };
  for (auto c : cases) {
    incrementNonce(c.in);
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(QutlsAead, EngineKindsAndArgumentChecks) {
  EXPECT_EQ(qutls_aead_nonce_len(1), 12u);
  EXPECT_EQ(qutls_aead_nonce_len(4), 12u);
  EXPECT_EQ(qutls_aead_nonce_len(5), 24u);
  EXPECT_EQ(qutls_aead_nonce_len(0), 0u);
  EXPECT_EQ(qutls_aead_nonce_len(6), 0u);
  Bytes k16(16), k32(32);
  EXPECT_EQ(qutls_aead_new(3, k16.data(), 16), nullptr);
  EXPECT_EQ(qutls_aead_new(6, k32.data(), 32), nullptr);
  EXPECT_EQ(qutls_aead_new(1, nullptr, 16), nullptr);
  qutls_aead_free(nullptr);
  qutls_aead* a = qutls_aead_new(4, k32.data(), 32);
  ASSERT_NE(a, nullptr);
  uint8_t nonce[12] = {}, in[16] = {}, out[32];
  size_t n = 99;
  EXPECT_EQ(qutls_aead_open(a, nonce, in, 15, nullptr, 0, out, &n), -2);
  ASSERT_EQ(qutls_aead_seal(a, nonce, in, 0, nullptr, 0, out, &n), 0);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(qutls_aead_open(a, nonce, out, 16, nullptr, 0, in, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(qutls_aead_seal(a, nullptr, in, 1, nullptr, 0, out, &n), -2);
  EXPECT_EQ(qutls_aead_seal(a, nonce, in, 1, nullptr, 0, out, nullptr), -2);
  qutls_aead_free(a);
  uint8_t r[32] = {};
  EXPECT_EQ(qutls_random(nullptr, 0), -2);
  EXPECT_EQ(qutls_random(r, 0), 0);
  EXPECT_EQ(qutls_random(r, sizeof r), 0);
}

}  // namespace
}  // namespace quor

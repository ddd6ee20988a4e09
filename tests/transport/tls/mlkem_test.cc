// ML-KEM-768 and ML-KEM-1024 in the patched engine, checked against vectors
// computed by an independent implementation, plus the input checks.

#include <gtest/gtest.h>

#include <openssl/bytestring.h>
#include <openssl/mlkem.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/test_peers.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes unhex(const std::string& s) { return quor::test::bytesOfHex(s); }

Bytes fill(size_t n, int a, int b) {
  Bytes v(n);
  for (size_t j = 0; j < n; j++) v[j] = uint8_t((j * a + b) & 0xff);
  return v;
}

// One parameter set's functions, so both sets run through the same checks.
template <typename Pub, typename Priv, size_t kPub, size_t kCt, size_t kPriv>
struct Kem {
  int (*fromSeed)(Priv*, const uint8_t*, size_t);
  void (*pubFromPriv)(Pub*, const Priv*);
  void (*encapWith)(uint8_t*, uint8_t*, const Pub*, const uint8_t*);
  void (*encap)(uint8_t*, uint8_t*, const Pub*);
  int (*decap)(uint8_t*, const uint8_t*, size_t, const Priv*);
  int (*marshalPub)(CBB*, const Pub*);
  int (*parsePub)(Pub*, CBS*);
  int (*marshalPriv)(CBB*, const Priv*);
  int (*parsePriv)(Priv*, CBS*);

  static Bytes marshal(int (*f)(CBB*, const Pub*), const Pub* k, size_t n) {
    Bytes out(n);
    CBB cbb;
    CBB_init_fixed(&cbb, out.data(), n);
    EXPECT_TRUE(f(&cbb, k));
    EXPECT_EQ(CBB_len(&cbb), n);
    return out;
  }

  // keygen from seed, encapsulation with m, decapsulation and rejection,
  // compared with the reference values.
  void check(const Bytes& seed, const Bytes& m, const Bytes& pk, const Bytes& sk, const Bytes& ct,
             const Bytes& ss, const Bytes& rejected, size_t tampered) {
    auto priv = std::make_unique<Priv>();
    auto pub = std::make_unique<Pub>();
    ASSERT_TRUE(fromSeed(priv.get(), seed.data(), seed.size()));
    pubFromPriv(pub.get(), priv.get());
    EXPECT_EQ(marshal(marshalPub, pub.get(), kPub), pk);

    Bytes skOut(kPriv);
    CBB cbb;
    CBB_init_fixed(&cbb, skOut.data(), kPriv);
    ASSERT_TRUE(marshalPriv(&cbb, priv.get()));
    EXPECT_EQ(skOut, sk);

    // Encapsulating to the parsed reference key gives the reference answer.
    auto parsed = std::make_unique<Pub>();
    CBS cbs;
    CBS_init(&cbs, pk.data(), pk.size());
    ASSERT_TRUE(parsePub(parsed.get(), &cbs));
    Bytes ctOut(kCt), ssOut(MLKEM_SHARED_SECRET_BYTES);
    encapWith(ctOut.data(), ssOut.data(), parsed.get(), m.data());
    EXPECT_EQ(ctOut, ct);
    EXPECT_EQ(ssOut, ss);

    // Decapsulating with the parsed reference private key.
    auto priv2 = std::make_unique<Priv>();
    CBS_init(&cbs, sk.data(), sk.size());
    ASSERT_TRUE(parsePriv(priv2.get(), &cbs));
    Bytes got(MLKEM_SHARED_SECRET_BYTES);
    ASSERT_TRUE(decap(got.data(), ct.data(), ct.size(), priv2.get()));
    EXPECT_EQ(got, ss);
    Bytes bad = ct;
    bad[tampered % bad.size()] ^= 0x01;
    ASSERT_TRUE(decap(got.data(), bad.data(), bad.size(), priv.get()));
    EXPECT_EQ(got, rejected);
  }

  void checkInputs() {
    auto priv = std::make_unique<Priv>();
    auto pub = std::make_unique<Pub>();
    Bytes seed = fill(64, 3, 5);
    EXPECT_FALSE(fromSeed(priv.get(), seed.data(), 63));
    ASSERT_TRUE(fromSeed(priv.get(), seed.data(), 64));
    pubFromPriv(pub.get(), priv.get());
    Bytes pk = marshal(marshalPub, pub.get(), kPub);

    // A random encapsulation round-trips.
    Bytes ct(kCt), ss(32), back(32);
    encap(ct.data(), ss.data(), pub.get());
    ASSERT_TRUE(decap(back.data(), ct.data(), ct.size(), priv.get()));
    EXPECT_EQ(back, ss);
    EXPECT_FALSE(decap(back.data(), ct.data(), ct.size() - 1, priv.get()));

    struct Case {
      const char* name;
      Bytes key;
    };
    Bytes unreduced = pk;
    unreduced[0] = 0xff;  // first coefficient 0x?ff | 0xf.. >= q
    unreduced[1] |= 0x0f;
    std::vector<Case> bad = {
        {"unreduced coefficient", unreduced},
        {"short", Bytes(pk.begin(), pk.end() - 1)},
        {"trailing byte", [&] { Bytes b = pk; b.push_back(0); return b; }()},
    };
    for (const Case& c : bad) {
      SCOPED_TRACE(c.name);
      CBS cbs;
      CBS_init(&cbs, c.key.data(), c.key.size());
      EXPECT_FALSE(parsePub(pub.get(), &cbs));
    }

    // A private key whose embedded public-key hash is wrong is refused.
    Bytes sk(kPriv);
    CBB cbb;
    CBB_init_fixed(&cbb, sk.data(), kPriv);
    ASSERT_TRUE(marshalPriv(&cbb, priv.get()));
    sk[kPriv - 40] ^= 1;
    CBS cbs;
    CBS_init(&cbs, sk.data(), sk.size());
    EXPECT_FALSE(parsePriv(priv.get(), &cbs));
  }
};

Kem<MLKEM768_public_key, MLKEM768_private_key, MLKEM768_PUBLIC_KEY_BYTES, MLKEM768_CIPHERTEXT_BYTES,
    MLKEM768_PRIVATE_KEY_BYTES>
    kem768{MLKEM768_private_key_from_seed, MLKEM768_public_from_private, MLKEM768_encap_external_entropy,
           MLKEM768_encap, MLKEM768_decap, MLKEM768_marshal_public_key, MLKEM768_parse_public_key,
           MLKEM768_marshal_private_key, MLKEM768_parse_private_key};
Kem<MLKEM1024_public_key, MLKEM1024_private_key, MLKEM1024_PUBLIC_KEY_BYTES, MLKEM1024_CIPHERTEXT_BYTES,
    MLKEM1024_PRIVATE_KEY_BYTES>
    kem1024{MLKEM1024_private_key_from_seed, MLKEM1024_public_from_private, MLKEM1024_encap_external_entropy,
            MLKEM1024_encap, MLKEM1024_decap, MLKEM1024_marshal_public_key, MLKEM1024_parse_public_key,
            MLKEM1024_marshal_private_key, MLKEM1024_parse_private_key};

TEST(MlKem, MatchesIndependentImplementation) {
  QUOR_REQUIRE_PEER(noble, "NOBLE_POST_QUANTUM");
  const int count = 4;
  std::string cmd = "node '" QUOR_SOURCE_DIR "/tests/transport/tls/mlkem_vectors.mjs' '" + noble + "' " +
                    std::to_string(count);
  int status = -1;
  std::string out = quor::test::commandOutput(cmd, &status);
  ASSERT_EQ(status, 0) << cmd;

  std::istringstream lines(out);
  std::string line;
  int seen[2] = {0, 0};
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string kem, pk, sk, ct, ss, rej;
    int i;
    ASSERT_TRUE(f >> kem >> i >> pk >> sk >> ct >> ss >> rej) << line.substr(0, 80);
    SCOPED_TRACE("ML-KEM-" + kem + " case " + std::to_string(i));
    // The same seeds as the script.
    Bytes seed = fill(64, 7 + 2 * i, 13 * i + int(kem.size()));
    Bytes m = fill(32, 11 + i, 101 * i + 3);
    if (kem == "768") {
      kem768.check(seed, m, unhex(pk), unhex(sk), unhex(ct), unhex(ss), unhex(rej), size_t(i));
      seen[0]++;
    } else {
      kem1024.check(seed, m, unhex(pk), unhex(sk), unhex(ct), unhex(ss), unhex(rej), size_t(i));
      seen[1]++;
    }
  }
  EXPECT_EQ(seen[0], count);
  EXPECT_EQ(seen[1], count);
}

TEST(MlKem, RefusesMalformedInputs) {
  {
    SCOPED_TRACE("ML-KEM-768");
    kem768.checkInputs();
  }
  {
    SCOPED_TRACE("ML-KEM-1024");
    kem1024.checkInputs();
  }
}

}  // namespace

// The engine's post-quantum groups, the new ALPS code point, requested trust
// anchors and the advertised-only ML-DSA signature algorithms: what the
// patched client writes, and handshakes with a patched server in-process.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/mlkem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "transport/tls/test_server_cert.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint16_t>;

struct Hello {
  std::map<uint16_t, Bytes> ext;

  bool has(uint16_t type) const { return ext.count(type) != 0; }
  Codes u16List(uint16_t type) const {
    Codes out;
    auto it = ext.find(type);
    if (it == ext.end()) return out;
    CBS body, list;
    CBS_init(&body, it->second.data(), it->second.size());
    uint16_t v;
    if (!CBS_get_u16_length_prefixed(&body, &list)) return out;
    while (CBS_get_u16(&list, &v)) out.push_back(v);
    return out;
  }
  // group -> key_exchange, in the order sent
  std::vector<std::pair<uint16_t, Bytes>> shares() const {
    std::vector<std::pair<uint16_t, Bytes>> out;
    auto it = ext.find(TLSEXT_TYPE_key_share);
    if (it == ext.end()) return out;
    CBS body, list, kx;
    CBS_init(&body, it->second.data(), it->second.size());
    uint16_t g;
    if (!CBS_get_u16_length_prefixed(&body, &list)) return out;
    while (CBS_get_u16(&list, &g) && CBS_get_u16_length_prefixed(&list, &kx))
      out.push_back({g, Bytes(CBS_data(&kx), CBS_data(&kx) + CBS_len(&kx))});
    return out;
  }
};

bool parse(const uint8_t* msg, size_t len, Hello* out) {
  CBS cbs, body, sid, suites, comp, exts;
  CBS_init(&cbs, msg, len);
  uint8_t type;
  if (!CBS_get_u8(&cbs, &type) || !CBS_get_u24_length_prefixed(&cbs, &body) || !CBS_skip(&body, 2 + 32) ||
      !CBS_get_u8_length_prefixed(&body, &sid) || !CBS_get_u16_length_prefixed(&body, &suites) ||
      !CBS_get_u8_length_prefixed(&body, &comp) || !CBS_get_u16_length_prefixed(&body, &exts))
    return false;
  while (CBS_len(&exts) > 0) {
    uint16_t t;
    CBS data;
    if (!CBS_get_u16(&exts, &t) || !CBS_get_u16_length_prefixed(&exts, &data)) return false;
    out->ext[t] = Bytes(CBS_data(&data), CBS_data(&data) + CBS_len(&data));
  }
  return true;
}

// What the hook saw: the ClientHello and the exported X25519 key.
struct Seen {
  Hello hello;
  bool parsed = false;
  bool hadKey = false;
  uint8_t key[32] = {};
};

int capture(SSL*, const uint8_t* key, uint8_t* msg, size_t len, void* arg) {
  auto* s = static_cast<Seen*>(arg);
  s->parsed = parse(msg, len, &s->hello);
  s->hadKey = key != nullptr;
  if (key) memcpy(s->key, key, 32);
  return 1;
}

struct GroupPair {
  bssl::UniquePtr<SSL_CTX> cctx{SSL_CTX_new(TLS_method())};
  bssl::UniquePtr<SSL_CTX> sctx{SSL_CTX_new(TLS_method())};
  bssl::UniquePtr<SSL> c, s;
  Seen seen;

  GroupPair() { quor::testing::useTestServerCert(sctx.get()); }
  void make() {
    c.reset(SSL_new(cctx.get()));
    s.reset(SSL_new(sctx.get()));
    BIO *a, *b;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(c.get(), a, a);
    SSL_set_bio(s.get(), b, b);
    SSL_set_connect_state(c.get());
    SSL_set_accept_state(s.get());
    SSL_set_client_hello_callback(c.get(), capture, &seen);
  }
  // Drives both ends; true when both complete and a byte crosses each way.
  bool run() {
    bool cd = false, sd = false;
    for (int i = 0; i < 20 && !(cd && sd); i++) {
      if (!cd) {
        int r = SSL_do_handshake(c.get());
        if (r == 1) cd = true;
        else if (SSL_get_error(c.get(), r) != SSL_ERROR_WANT_READ) return false;
      }
      if (!sd) {
        int r = SSL_do_handshake(s.get());
        if (r == 1) sd = true;
        else if (SSL_get_error(s.get(), r) != SSL_ERROR_WANT_READ) return false;
      }
    }
    char x = 'q', y = 0;
    return cd && sd && SSL_write(c.get(), &x, 1) == 1 && SSL_read(s.get(), &y, 1) == 1 && y == 'q' &&
           SSL_write(s.get(), &x, 1) == 1 && SSL_read(c.get(), &y, 1) == 1;
  }
  // Only writes the ClientHello.
  void helloOnly() {
    ASSERT_EQ(SSL_do_handshake(c.get()), -1);
    ASSERT_TRUE(seen.parsed);
  }
};

Bytes pub(const uint8_t key[32]) {
  uint8_t p[32];
  X25519_public_from_private(p, key);
  return Bytes(p, p + 32);
}

TEST(EngineGroups, GroupNamesAndShares) {
  struct Case {
    const char* groups;
    Codes supported;
    std::vector<std::pair<uint16_t, size_t>> shares;  // group, key_exchange length
  } cases[] = {
      {"X25519MLKEM768:X25519:P-256:P-384", {0x11ec, 29, 23, 24}, {{0x11ec, 1184 + 32}, {29, 32}}},
      {"X25519MLKEM768:X25519:P-256:P-384:P-521", {0x11ec, 29, 23, 24, 25}, {{0x11ec, 1216}, {29, 32}}},
      {"MLKEM1024:P-256", {0x0202, 23}, {{0x0202, 1568}, {23, 65}}},
      {"X25519:X25519MLKEM768", {29, 0x11ec}, {{29, 32}, {0x11ec, 1216}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    GroupPair p;
    p.make();
    ASSERT_TRUE(SSL_set1_groups_list(p.c.get(), c.groups));
    p.helloOnly();
    EXPECT_EQ(p.seen.hello.u16List(TLSEXT_TYPE_supported_groups), c.supported);
    std::vector<std::pair<uint16_t, size_t>> got;
    for (auto& [g, kx] : p.seen.hello.shares()) got.push_back({g, kx.size()});
    EXPECT_EQ(got, c.shares);
  }

  GroupPair p;
  p.make();
  for (const char* bad : {"X25519MLKEM", "x25519mlkem768", "X25519MLKEM768:", "MLKEM768"}) {
    EXPECT_FALSE(SSL_set1_groups_list(p.c.get(), bad)) << bad;
  }
  EXPECT_STREQ(SSL_get_curve_name(SSL_GROUP_X25519_MLKEM768), "X25519MLKEM768");
  EXPECT_STREQ(SSL_get_curve_name(SSL_GROUP_MLKEM1024), "MLKEM1024");

  // TLS 1.2 cannot carry them: dropped from supported_groups, no key shares.
  ASSERT_TRUE(SSL_set1_groups_list(p.c.get(), "X25519MLKEM768:X25519:MLKEM1024:P-256"));
  ASSERT_TRUE(SSL_set_max_proto_version(p.c.get(), TLS1_2_VERSION));
  p.helloOnly();
  EXPECT_EQ(p.seen.hello.u16List(TLSEXT_TYPE_supported_groups), (Codes{29, 23}));
  EXPECT_FALSE(p.seen.hello.has(TLSEXT_TYPE_key_share));
}

TEST(EngineGroups, PostQuantumHandshakes) {
  struct Case {
    const char* client;
    const char* server;
    uint16_t want;
  } cases[] = {
      {"X25519MLKEM768:X25519", "X25519MLKEM768:X25519", SSL_GROUP_X25519_MLKEM768},
      {"X25519MLKEM768", "X25519MLKEM768", SSL_GROUP_X25519_MLKEM768},
      {"MLKEM1024:X25519", "MLKEM1024", SSL_GROUP_MLKEM1024},
      // A server without the hybrid takes the classical share.
      {"X25519MLKEM768:X25519", "X25519:P-256", SSL_GROUP_X25519},
      // A server that only has the hybrid, offered without a share: retry.
      {"X25519:X25519MLKEM768", "X25519MLKEM768", SSL_GROUP_X25519_MLKEM768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " -> " + c.server);
    GroupPair p;
    ASSERT_TRUE(SSL_CTX_set1_groups_list(p.cctx.get(), c.client));
    ASSERT_TRUE(SSL_CTX_set1_groups_list(p.sctx.get(), c.server));
    p.make();
    ASSERT_TRUE(p.run());
    EXPECT_EQ(SSL_get_curve_id(p.c.get()), c.want);
    EXPECT_EQ(SSL_get_curve_id(p.s.get()), c.want);
  }
}

// The hook gets the plain X25519 share's key when there is one, else the
// X25519 half of the hybrid, else nothing.
TEST(EngineGroups, HookKeyFromHybridShare) {
  struct Case {
    const char* groups;
    uint16_t keyFrom;  // 0: no key
  } cases[] = {
      {"X25519MLKEM768:X25519", 29},
      {"X25519MLKEM768:P-256", 0x11ec},
      {"X25519MLKEM768", 0x11ec},
      {"MLKEM1024:P-256", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    GroupPair p;
    p.make();
    ASSERT_TRUE(SSL_set1_groups_list(p.c.get(), c.groups));
    p.helloOnly();
    ASSERT_EQ(p.seen.hadKey, c.keyFrom != 0);
    if (c.keyFrom == 0) continue;
    Bytes share;
    for (auto& [g, kx] : p.seen.hello.shares())
      if (g == c.keyFrom) share = kx;
    ASSERT_FALSE(share.empty());
    // The hybrid share is the ML-KEM-768 key, then the X25519 key.
    Bytes x25519(share.end() - 32, share.end());
    EXPECT_EQ(pub(p.seen.key), x25519);
  }
}

TEST(EngineGroups, AlpsCodePoints) {
  static const uint8_t kAlpn[] = {2, 'h', '2'};
  struct Case {
    const char* name;
    int clientNew, serverNew;
    bool negotiated;
  } cases[] = {
      {"new code point both ends", 1, 1, true},
      {"old code point both ends", 0, 0, true},
      {"client new, server old", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupPair p;
    ASSERT_EQ(SSL_CTX_set_alpn_protos(p.cctx.get(), kAlpn, sizeof kAlpn), 0);
    SSL_CTX_set_alpn_select_cb(
        p.sctx.get(),
        [](SSL*, const uint8_t** out, uint8_t* outlen, const uint8_t*, unsigned, void*) {
          *out = reinterpret_cast<const uint8_t*>("h2");
          *outlen = 2;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    p.make();
    for (SSL* ssl : {p.c.get(), p.s.get()}) {
      ASSERT_TRUE(SSL_add_application_settings(ssl, reinterpret_cast<const uint8_t*>("h2"), 2, nullptr, 0));
    }
    SSL_set_alps_use_new_codepoint(p.c.get(), c.clientNew);
    SSL_set_alps_use_new_codepoint(p.s.get(), c.serverNew);
    ASSERT_TRUE(p.run());
    EXPECT_EQ(p.seen.hello.has(17613), c.clientNew == 1);
    EXPECT_EQ(p.seen.hello.has(17513), c.clientNew == 0);
    EXPECT_EQ(SSL_has_application_settings(p.c.get()), c.negotiated);
    EXPECT_EQ(SSL_has_application_settings(p.s.get()), c.negotiated);
  }
}

TEST(EngineGroups, RequestedTrustAnchors) {
  // Two identifiers: 44947.2.1 and 11129.9.15, as relative-OID contents.
  const Bytes ids = {5, 0x82, 0xdf, 0x13, 0x02, 0x01, 4, 0xd6, 0x79, 0x09, 0x0f};
  GroupPair p;
  ASSERT_TRUE(SSL_CTX_set1_requested_trust_anchors(p.cctx.get(), ids.data(), ids.size()));
  p.make();
  ASSERT_TRUE(p.run());  // a server that does not know the extension
  Bytes want = {0, uint8_t(ids.size())};
  want.insert(want.end(), ids.begin(), ids.end());
  ASSERT_TRUE(p.seen.hello.has(TLSEXT_TYPE_trust_anchors));
  EXPECT_EQ(p.seen.hello.ext[TLSEXT_TYPE_trust_anchors], want);

  // Not in a TLS 1.2-only hello; turned off by an empty list.
  GroupPair old;
  ASSERT_TRUE(SSL_CTX_set1_requested_trust_anchors(old.cctx.get(), ids.data(), ids.size()));
  SSL_CTX_set_max_proto_version(old.cctx.get(), TLS1_2_VERSION);
  old.make();
  old.helloOnly();
  EXPECT_FALSE(old.seen.hello.has(TLSEXT_TYPE_trust_anchors));
  ASSERT_TRUE(SSL_CTX_set1_requested_trust_anchors(p.cctx.get(), nullptr, 0));
  p.seen = Seen();
  p.make();
  p.helloOnly();
  EXPECT_FALSE(p.seen.hello.has(TLSEXT_TYPE_trust_anchors));

  struct Bad {
    const char* name;
    Bytes ids;
  } bad[] = {
      {"empty identifier", {0}},
      {"truncated", {4, 0x82, 0xdf}},
      {"empty after a good one", {1, 5, 0}},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(SSL_CTX_set1_requested_trust_anchors(p.cctx.get(), b.ids.data(), b.ids.size())) << b.name;
  }
}

TEST(EngineGroups, MlDsaCodePointsAreAdvertisedOnly) {
  const Codes prefs = {SSL_SIGN_MLDSA44, SSL_SIGN_MLDSA65, SSL_SIGN_MLDSA87, 0x0403, 0x0804, 0x0401};
  GroupPair p;
  p.make();
  ASSERT_TRUE(SSL_set_verify_algorithm_prefs(p.c.get(), prefs.data(), prefs.size()));
  EXPECT_FALSE(SSL_set_signing_algorithm_prefs(p.s.get(), prefs.data(), prefs.size()));
  ASSERT_TRUE(p.run());  // the server signs with 0x0403
  EXPECT_EQ(p.seen.hello.u16List(TLSEXT_TYPE_signature_algorithms), prefs);
  EXPECT_EQ(SSL_get_peer_signature_algorithm(p.c.get()), 0x0403);
}

}  // namespace

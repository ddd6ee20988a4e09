// The engine's ClientHello additions: cipher-suite order and extra codes, the
// signature_algorithms GREASE value and duplicate, and the ClientHello hook.
// A patched BoringSSL client runs over memory BIOs; the test parses what it
// writes and, where it matters, completes the handshake with a server.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bytestring.h>
#include <openssl/curve25519.h>
#include <openssl/ec_key.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "transport/tls/test_server_cert.h"

namespace {

using Codes = std::vector<uint16_t>;

struct ParsedHello {
  std::vector<uint8_t> sessionId;
  Codes suites;
  std::vector<uint16_t> extOrder;
  std::map<uint16_t, std::vector<uint8_t>> ext;

  Codes sigalgs() const {
    Codes out;
    auto it = ext.find(TLSEXT_TYPE_signature_algorithms);
    if (it == ext.end()) return out;
    CBS body, list;
    CBS_init(&body, it->second.data(), it->second.size());
    uint16_t v;
    if (!CBS_get_u16_length_prefixed(&body, &list)) return out;
    while (CBS_get_u16(&list, &v)) out.push_back(v);
    return out;
  }

  // The key_exchange bytes offered for |group|, empty when none.
  std::vector<uint8_t> keyShare(uint16_t group) const {
    auto it = ext.find(TLSEXT_TYPE_key_share);
    if (it == ext.end()) return {};
    CBS body, list, kx;
    CBS_init(&body, it->second.data(), it->second.size());
    uint16_t g;
    if (!CBS_get_u16_length_prefixed(&body, &list)) return {};
    while (CBS_get_u16(&list, &g) && CBS_get_u16_length_prefixed(&list, &kx)) {
      if (g == group) return {CBS_data(&kx), CBS_data(&kx) + CBS_len(&kx)};
    }
    return {};
  }
};

bool isGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// Parses one ClientHello handshake message (with its 4-byte header).
bool parseHello(const std::vector<uint8_t>& msg, ParsedHello* out) {
  CBS cbs, body, sid, suites, comp, exts;
  CBS_init(&cbs, msg.data(), msg.size());
  uint8_t type;
  uint16_t version;
  if (!CBS_get_u8(&cbs, &type) || type != SSL3_MT_CLIENT_HELLO ||
      !CBS_get_u24_length_prefixed(&cbs, &body) || CBS_len(&cbs) != 0 ||
      !CBS_get_u16(&body, &version) || !CBS_skip(&body, 32) ||
      !CBS_get_u8_length_prefixed(&body, &sid) ||
      !CBS_get_u16_length_prefixed(&body, &suites) ||
      !CBS_get_u8_length_prefixed(&body, &comp) ||
      !CBS_get_u16_length_prefixed(&body, &exts) || CBS_len(&body) != 0) {
    return false;
  }
  out->sessionId.assign(CBS_data(&sid), CBS_data(&sid) + CBS_len(&sid));
  uint16_t v;
  while (CBS_get_u16(&suites, &v)) out->suites.push_back(v);
  while (CBS_len(&exts) > 0) {
    CBS data;
    if (!CBS_get_u16(&exts, &v) || !CBS_get_u16_length_prefixed(&exts, &data)) return false;
    out->extOrder.push_back(v);
    out->ext[v].assign(CBS_data(&data), CBS_data(&data) + CBS_len(&data));
  }
  return true;
}

// Pulls the first handshake message out of TLS records written to |bio|.
std::vector<uint8_t> firstHandshakeMessage(BIO* bio) {
  std::vector<uint8_t> raw(BIO_pending(bio));
  BIO_read(bio, raw.data(), int(raw.size()));
  std::vector<uint8_t> hs;
  size_t off = 0;
  while (off + 5 <= raw.size()) {
    size_t len = size_t(raw[off + 3]) << 8 | raw[off + 4];
    if (raw[off] == SSL3_RT_HANDSHAKE)
      hs.insert(hs.end(), raw.begin() + off + 5, raw.begin() + std::min(raw.size(), off + 5 + len));
    off += 5 + len;
  }
  if (hs.size() < 4) return {};
  size_t mlen = size_t(hs[1]) << 16 | size_t(hs[2]) << 8 | hs[3];
  hs.resize(std::min(hs.size(), 4 + mlen));
  return hs;
}

struct Client {
  bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
  bssl::UniquePtr<SSL> ssl;
  BIO* net = nullptr;  // our end of the pair

  Client() {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  }
  SSL* make() {
    ssl.reset(SSL_new(ctx.get()));
    BIO *ours, *theirs;
    BIO_new_bio_pair(&theirs, 0, &ours, 0);
    SSL_set_bio(ssl.get(), theirs, theirs);
    if (net) BIO_free(net);
    net = ours;
    SSL_set_connect_state(ssl.get());
    return ssl.get();
  }
  ~Client() {
    ssl.reset();
    if (net) BIO_free(net);
  }
  // Writes the first flight and returns the ClientHello it holds.
  ParsedHello hello() {
    EXPECT_EQ(SSL_do_handshake(ssl.get()), -1);
    EXPECT_EQ(SSL_get_error(ssl.get(), -1), SSL_ERROR_WANT_READ);
    ParsedHello h;
    EXPECT_TRUE(parseHello(firstHandshakeMessage(net), &h));
    return h;
  }
};

Codes tls12Suites(SSL* ssl) {
  Codes out;
  for (const SSL_CIPHER* c : SSL_get_ciphers(ssl)) {
    if (SSL_CIPHER_get_min_version(c) <= TLS1_2_VERSION && SSL_CIPHER_get_auth_nid(c) != NID_auth_psk)
      out.push_back(SSL_CIPHER_get_protocol_id(c));
  }
  return out;
}

const uint16_t kAppleOrder[3] = {0x1302, 0x1303, 0x1301};
const uint16_t kExtra[3] = {0xc008, 0xc012, 0x000a};

TEST(ClientHelloShape, SignatureAlgorithmsDuplicateAndGrease) {
  const Codes six = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501};
  const Codes engineDefault = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  struct Case {
    const char* name;
    Codes prefs;  // empty: engine default
    uint16_t duplicate;
    bool grease;
    Codes want;  // after the GREASE value, if any
  } cases[] = {
      {"duplicate 0x0805", six, 0x0805, false, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501}},
      {"duplicate the first", six, 0x0403, false, {0x0403, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501}},
      {"duplicate the last", six, 0x0501, false, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0501}},
      {"duplicate absent", six, 0x0807, false, six},
      {"no duplicate", six, 0, false, six},
      {"engine default list", {}, 0x0805, false,
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}},
      {"grease and duplicate", six, 0x0805, true, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501}},
      {"grease alone", {}, 0, true, engineDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    SSL_CTX_set_grease_sigalgs(cl.ctx.get(), c.grease);
    SSL* ssl = cl.make();
    if (!c.prefs.empty()) {
      ASSERT_TRUE(SSL_set_verify_algorithm_prefs(ssl, c.prefs.data(), c.prefs.size()));
    }
    ASSERT_EQ(SSL_set_client_fingerprint(ssl, kAppleOrder, nullptr, 0, c.duplicate), 1);
    Codes got = cl.hello().sigalgs();
    if (c.grease) {
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(isGrease(got[0])) << std::hex << got[0];
      got.erase(got.begin());
    }
    EXPECT_EQ(got, c.want);
  }
}

// The signature-algorithm GREASE value comes from a seed byte of its own: it
// always has the GREASE form, varies between handshakes and is not tied to
// the cipher-suite GREASE value.
TEST(ClientHelloShape, SignatureAlgorithmGreaseHasItsOwnSeed) {
  Client cl;
  SSL_CTX_set_grease_enabled(cl.ctx.get(), 1);
  SSL_CTX_set_grease_sigalgs(cl.ctx.get(), 1);
  std::set<uint16_t> seen;
  int differsFromCipher = 0;
  for (int i = 0; i < 48; i++) {
    cl.make();
    ParsedHello h = cl.hello();
    Codes sig = h.sigalgs();
    ASSERT_FALSE(sig.empty());
    ASSERT_TRUE(isGrease(sig[0])) << std::hex << sig[0];
    ASSERT_TRUE(isGrease(h.suites.at(0)));
    EXPECT_FALSE(isGrease(sig[1]));
    seen.insert(sig[0]);
    differsFromCipher += sig[0] != h.suites[0];
  }
  EXPECT_GT(seen.size(), 3u);
  EXPECT_GT(differsFromCipher, 24);

  // Without the flag nothing precedes the real algorithms, GREASE or not.
  Client plain;
  SSL_CTX_set_grease_enabled(plain.ctx.get(), 1);
  plain.make();
  EXPECT_EQ(plain.hello().sigalgs().at(0), 0x0403);
}

TEST(ClientHelloShape, CipherSuiteOrderAndExtraCodes) {
  struct Case {
    const char* name;
    bool grease;
    uint16_t minVersion, maxVersion;
    bool fingerprint;
    bool policy;  // a compliance policy overrides the order and drops the extras
    bool aesHw;
  } cases[] = {
      {"profile order, grease", true, TLS1_2_VERSION, TLS1_3_VERSION, true, false, true},
      {"profile order, no grease", false, TLS1_2_VERSION, TLS1_3_VERSION, true, false, true},
      {"TLS 1.3 only: no TLS 1.2 suites, no extras", false, TLS1_3_VERSION, TLS1_3_VERSION, true, false, true},
      {"TLS 1.2 only: extras still written", false, TLS1_2_VERSION, TLS1_2_VERSION, true, false, true},
      {"no fingerprint, AES hardware", false, TLS1_2_VERSION, TLS1_3_VERSION, false, false, true},
      {"no fingerprint, no AES hardware", false, TLS1_2_VERSION, TLS1_3_VERSION, false, false, false},
      {"compliance policy wins", false, TLS1_2_VERSION, TLS1_3_VERSION, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    SSL_CTX_set_grease_enabled(cl.ctx.get(), c.grease);
    bssl::SSL_CTX_set_aes_hw_override_for_testing(cl.ctx.get(), c.aesHw);
    SSL* ssl = cl.make();
    ASSERT_TRUE(SSL_set_min_proto_version(ssl, c.minVersion));
    ASSERT_TRUE(SSL_set_max_proto_version(ssl, c.maxVersion));
    if (c.policy) {
      ASSERT_TRUE(SSL_set_compliance_policy(ssl, ssl_compliance_policy_fips_202205));
    }
    if (c.fingerprint) {
      ASSERT_EQ(SSL_set_client_fingerprint(ssl, kAppleOrder, kExtra, 3, 0), 1);
    }
    ParsedHello h = cl.hello();

    Codes want;
    if (c.maxVersion >= TLS1_3_VERSION) {
      if (c.policy) want = {0x1301, 0x1302};
      else if (c.fingerprint) want = {0x1302, 0x1303, 0x1301};
      else if (c.aesHw) want = {0x1301, 0x1302, 0x1303};
      else want = {0x1303, 0x1301, 0x1302};
    }
    if (c.minVersion < TLS1_3_VERSION) {
      Codes t12 = tls12Suites(ssl);
      want.insert(want.end(), t12.begin(), t12.end());
      if (c.fingerprint && !c.policy) want.insert(want.end(), kExtra, kExtra + 3);
    }
    Codes got = h.suites;
    if (c.grease) {
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(isGrease(got[0]));
      got.erase(got.begin());
    }
    EXPECT_EQ(got, want);
  }
}

// A refused call answers 0 and leaves the earlier fingerprint in force.
TEST(ClientHelloShape, RefusedFingerprintChangesNothing) {
  const uint16_t repeated[3] = {0x1301, 0x1301, 0x1302};
  const uint16_t foreign[3] = {0x1301, 0x1302, 0x1304};
  const uint16_t other[3] = {0x1303, 0x1302, 0x1301};
  struct Case {
    const char* name;
    const uint16_t* order;
    const uint16_t* extra;
    size_t count;
  } cases[] = {
      {"repeated suite", repeated, kExtra, 3},
      {"unknown suite", foreign, kExtra, 3},
      {"null order", nullptr, kExtra, 3},
      {"null extras with a count", other, nullptr, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl;
    SSL* ssl = cl.make();
    ASSERT_EQ(SSL_set_client_fingerprint(ssl, kAppleOrder, kExtra, 3, 0x0805), 1);
    EXPECT_EQ(SSL_set_client_fingerprint(ssl, c.order, c.extra, c.count, 0x0403), 0);
    ParsedHello h = cl.hello();
    EXPECT_EQ(Codes(h.suites.begin(), h.suites.begin() + 3), Codes(kAppleOrder, kAppleOrder + 3));
    EXPECT_EQ(Codes(h.suites.end() - 3, h.suites.end()), Codes(kExtra, kExtra + 3));
    Codes sig = h.sigalgs();
    EXPECT_EQ(std::count(sig.begin(), sig.end(), 0x0805), 2);
    EXPECT_EQ(std::count(sig.begin(), sig.end(), 0x0403), 1);
  }

  // A later good call replaces the order and clears the extras.
  Client cl;
  SSL* ssl = cl.make();
  ASSERT_EQ(SSL_set_client_fingerprint(ssl, kAppleOrder, kExtra, 3, 0), 1);
  ASSERT_EQ(SSL_set_client_fingerprint(ssl, other, nullptr, 0, 0), 1);
  ParsedHello h = cl.hello();
  EXPECT_EQ(Codes(h.suites.begin(), h.suites.begin() + 3), Codes(other, other + 3));
  Codes t12 = tls12Suites(ssl);
  EXPECT_EQ(Codes(h.suites.begin() + 3, h.suites.end()), t12);
}

// A TLS 1.3 server on memory BIOs that records the session id it was sent.
struct Server {
  bssl::UniquePtr<SSL_CTX> ctx{SSL_CTX_new(TLS_method())};
  std::vector<uint8_t> seenSessionId;

  Server() {
    quor::testing::useTestServerCert(ctx.get());
    SSL_CTX_set_ex_data(ctx.get(), 0, this);
    SSL_CTX_set_select_certificate_cb(ctx.get(), [](const SSL_CLIENT_HELLO* ch) {
      auto* self = static_cast<Server*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ch->ssl), 0));
      self->seenSessionId.assign(ch->session_id, ch->session_id + ch->session_id_len);
      return ssl_select_cert_success;
    });
  }
};

// Runs both sides until each is done or neither moves; true when both finish.
bool handshake(SSL* client, SSL* server) {
  bool cDone = false, sDone = false;
  for (int i = 0; i < 20 && !(cDone && sDone); i++) {
    if (!cDone) {
      int r = SSL_do_handshake(client);
      if (r == 1) cDone = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) return false;
    }
    if (!sDone) {
      int r = SSL_do_handshake(server);
      if (r == 1) sDone = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) return false;
    }
  }
  return cDone && sDone;
}

struct Pair {
  Client client;
  Server server;
  bssl::UniquePtr<SSL> s;

  Pair() {
    client.ssl.reset(SSL_new(client.ctx.get()));
    s.reset(SSL_new(server.ctx.get()));
    BIO *a, *b;
    BIO_new_bio_pair(&a, 0, &b, 0);
    SSL_set_bio(client.ssl.get(), a, a);
    SSL_set_bio(s.get(), b, b);
    SSL_set_connect_state(client.ssl.get());
    SSL_set_accept_state(s.get());
  }
};

struct HookLog {
  int calls = 0;
  bool hadKey = false;
  uint8_t key[32] = {};
  std::vector<uint8_t> hello;  // as the hook left it
  std::function<int(uint8_t*, size_t)> body;
};

int recordingHook(SSL*, const uint8_t* key, uint8_t* msg, size_t len, void* arg) {
  auto* log = static_cast<HookLog*>(arg);
  log->calls++;
  log->hadKey = key != nullptr;
  if (key) memcpy(log->key, key, 32);
  int ok = log->body ? log->body(msg, len) : 1;
  log->hello.assign(msg, msg + len);
  return ok;
}

// The hook rewrites the 32-byte session id; the server receives the new bytes,
// echoes them, and the client accepts the echo.
TEST(ClientHelloHook, RewrittenSessionIdIsEchoed) {
  Pair p;
  HookLog log;
  log.body = [](uint8_t* msg, size_t len) {
    if (len < 71 || msg[38] != 32) return 0;
    for (int i = 0; i < 32; i++) msg[39 + i] = uint8_t(0xa0 + i);
    return 1;
  };
  SSL_set_client_hello_callback(p.client.ssl.get(), recordingHook, &log);
  ASSERT_TRUE(handshake(p.client.ssl.get(), p.s.get()));
  EXPECT_EQ(SSL_version(p.client.ssl.get()), TLS1_3_VERSION);
  EXPECT_EQ(log.calls, 1);
  std::vector<uint8_t> want;
  for (int i = 0; i < 32; i++) want.push_back(uint8_t(0xa0 + i));
  EXPECT_EQ(p.server.seenSessionId, want);

  // The key handed to the hook is the private half of the X25519 share sent.
  ParsedHello h;
  ASSERT_TRUE(parseHello(log.hello, &h));
  std::vector<uint8_t> share = h.keyShare(SSL_CURVE_X25519);
  ASSERT_EQ(share.size(), 32u);
  ASSERT_TRUE(log.hadKey);
  uint8_t pub[32];
  X25519_public_from_private(pub, log.key);
  EXPECT_EQ(std::vector<uint8_t>(pub, pub + 32), share);
}

// Without the hook changing anything the handshake is the engine's own, and
// a hook answering 0 stops it before anything is sent.
TEST(ClientHelloHook, HookCanFailTheHandshake) {
  Pair p;
  HookLog log;
  log.body = [](uint8_t*, size_t) { return 0; };
  SSL_set_client_hello_callback(p.client.ssl.get(), recordingHook, &log);
  int r = SSL_do_handshake(p.client.ssl.get());
  EXPECT_EQ(r, -1);
  EXPECT_EQ(SSL_get_error(p.client.ssl.get(), r), SSL_ERROR_SSL);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(BIO_pending(SSL_get_wbio(p.client.ssl.get())), 0u);
}

TEST(ClientHelloHook, KeyArgumentFollowsTheShares) {
  struct Case {
    const char* groups;
    bool wantKey;
  } cases[] = {
      {"P-256", false},
      {"P-384:P-256", false},
      {"P-256:X25519", false},  // X25519 is only listed: the one share is P-256
      {"X25519", true},
      {"X25519:P-256", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    Client cl;
    SSL* ssl = cl.make();
    ASSERT_TRUE(SSL_set1_groups_list(ssl, c.groups));
    HookLog log;
    SSL_set_client_hello_callback(ssl, recordingHook, &log);
    ParsedHello h = cl.hello();
    ASSERT_EQ(log.calls, 1);
    EXPECT_EQ(log.hadKey, c.wantKey);
    EXPECT_EQ(!h.keyShare(SSL_CURVE_X25519).empty(), c.wantKey);
  }
}

// Once the handshake configuration is shed there is nothing to configure.
TEST(ClientHelloShape, FingerprintNeedsHandshakeConfiguration) {
  Pair p;
  SSL_set_shed_handshake_config(p.client.ssl.get(), 1);
  ASSERT_TRUE(handshake(p.client.ssl.get(), p.s.get()));
  EXPECT_EQ(SSL_set_client_fingerprint(p.client.ssl.get(), kAppleOrder, kExtra, 3, 0), 0);
}

}  // namespace

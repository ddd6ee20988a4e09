#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_output.h"
#include "qutls/qutls.h"
#include "qutls/qutls_internal.h"
#include "qutls/qutls_profiles.h"
#include "transport/tls/tls_test_util.h"

namespace quor {
namespace {

void put16(std::vector<uint8_t>& v, size_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// One ECHConfig entry of version 0xfe0d.
std::vector<uint8_t> echEntry(uint16_t kem, std::vector<std::pair<uint16_t, uint16_t>> suites,
                              const std::string& publicName = "public.test", bool trailing = false) {
  std::vector<uint8_t> body{7};
  put16(body, kem);
  put16(body, 32);
  body.insert(body.end(), 32, 0x42);
  put16(body, suites.size() * 4);
  for (auto [kdf, aead] : suites) {
    put16(body, kdf);
    put16(body, aead);
  }
  body.push_back(0);
  body.push_back(uint8_t(publicName.size()));
  body.insert(body.end(), publicName.begin(), publicName.end());
  put16(body, 0);
  if (trailing) body.push_back(0);
  std::vector<uint8_t> entry;
  put16(entry, 0xfe0d);
  put16(entry, body.size());
  entry.insert(entry.end(), body.begin(), body.end());
  return entry;
}

std::vector<uint8_t> echList(std::vector<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> all;
  for (auto& e : entries) all.insert(all.end(), e.begin(), e.end());
  std::vector<uint8_t> out;
  put16(out, all.size());
  out.insert(out.end(), all.begin(), all.end());
  return out;
}

TEST(TlsContext, AlpnTextBecomesWireList) {
  std::string longName(256, 'x');
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  } cases[] = {
      {" h2 , ,http/1.1 ", {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}},
      {nullptr, {}},
      {"", {}},
      {",,", {}},
      {"\th2", {3, '\t', 'h', '2'}},  // only spaces are trimmed
  };
  for (auto& c : cases) EXPECT_EQ(qutls::parseAlpn(c.text), c.want) << (c.text ? c.text : "(null)");
  std::string withLong = "h2," + longName;
  EXPECT_EQ(qutls::parseAlpn(withLong.c_str()), (std::vector<uint8_t>{2, 'h', '2'}));
}

TEST(TlsContext, ProfileNamesAreComparedExactly) {
  uint8_t key[32] = {9};
  qutls_reality reality{key, nullptr, 0, nullptr, nullptr};
  struct Case {
    const char* name;
    bool withReality;
    int32_t profile;
  } cases[] = {
      {"chromium-155", false, 2}, {"chrome", false, 2},      {"auto", false, 2},       {"apple-26", false, 3},
      {"chrome133", false, 1},    {"Chrome", false, 0},      {"chrome ", false, 0},    {"chrome-133", false, 0},
      {"", false, 0},             {nullptr, false, 0},       {"firefox", false, 0},
  };
  for (auto& c : cases) {
    qutls_config cfg{};
    cfg.fingerprint = c.name;
    cfg.insecure = 1;
    qutls_ctx* ctx = qutls_ctx_new(&cfg);
    ASSERT_NE(ctx, nullptr) << (c.name ? c.name : "(null)");
    EXPECT_EQ(ctx->profile, c.profile) << (c.name ? c.name : "(null)");
    qutls_ctx_free(ctx);
  }
  for (const char* name : {"Chrome", "", "firefox"}) {
    qutls_config cfg{};
    cfg.fingerprint = *name ? name : nullptr;
    cfg.reality = &reality;
    qutls_ctx* ctx = qutls_ctx_new(&cfg);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->profile, 1) << name;
    qutls_ctx_free(ctx);
  }
}

TEST(TlsContext, ProfileAlpnDefaults) {
  struct Case {
    const char* fingerprint;
    const char* alpn;
    std::vector<uint8_t> want;
  } cases[] = {
      {"chrome", nullptr, qutls::parseAlpn("h2,http/1.1")},
      {"apple-26", "", qutls::parseAlpn("h2,http/1.1")},
      {"chrome133", nullptr, {}},
      {nullptr, nullptr, {}},
      {"chrome", "http/1.1", qutls::parseAlpn("http/1.1")},
  };
  for (auto& c : cases) {
    qutls_config cfg{};
    cfg.fingerprint = c.fingerprint;
    cfg.alpn = c.alpn;
    cfg.insecure = 1;
    qutls_ctx* ctx = qutls_ctx_new(&cfg);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->alpn, c.want) << (c.fingerprint ? c.fingerprint : "(none)");
    qutls_ctx_free(ctx);
  }
}

TEST(TlsContext, EchConfigListValidation) {
  auto good = echEntry(0x0020, {{1, 1}});
  std::vector<uint8_t> other{0xfe, 0x0a, 0, 3, 1, 2, 3};  // another version: skipped unparsed
  struct Case {
    const char* what;
    std::vector<uint8_t> list;
    bool usable;
  } cases[] = {
      {"x25519 aes-128-gcm", echList({good}), true},
      {"chacha20 suite after an export-only one", echList({echEntry(0x0020, {{1, 0xffff}, {1, 3}})}), true},
      {"unknown version skipped", echList({other, good}), true},
      {"only kem 0x0010", echList({echEntry(0x0010, {{1, 1}})}), false},
      {"export-only aead", echList({echEntry(0x0020, {{1, 0xffff}})}), false},
      {"kdf not hkdf-sha256", echList({echEntry(0x0020, {{2, 1}})}), false},
      {"empty public name", echList({echEntry(0x0020, {{1, 1}}, "")}), false},
      {"bytes left in an entry", echList({echEntry(0x0020, {{1, 1}}, "p.test", true)}), false},
      {"empty list", echList({}), false},
      {"only another version", echList({other}), false},
  };
  for (auto& c : cases) EXPECT_EQ(qutls::echListUsable(c.list.data(), c.list.size()), c.usable) << c.what;
  auto list = echList({good});
  list.push_back(0);  // bytes after the list
  EXPECT_FALSE(qutls::echListUsable(list.data(), list.size()));
}

TEST(TlsContext, EchAndRealityAndCaTextRules) {
  auto list = echList({echEntry(0x0020, {{1, 1}})});
  uint8_t key[32] = {1};
  qutls_reality reality{key, nullptr, 0, nullptr, nullptr};

  qutls_config both{};
  both.ech = list.data();
  both.ech_len = list.size();
  both.reality = &reality;
  EXPECT_EQ(qutls_ctx_new(&both), nullptr);

  qutls_config zeroLen{};
  zeroLen.ech = list.data();
  zeroLen.ech_len = 0;
  zeroLen.insecure = 1;
  qutls_ctx* noEch = qutls_ctx_new(&zeroLen);
  ASSERT_NE(noEch, nullptr);
  EXPECT_TRUE(noEch->ech.empty());
  EXPECT_EQ(qutls_ctx_set_ech_config(noEch, list.data(), list.size()), -2);  // had none to begin with
  qutls_conn* conn = qutls_conn_new(noEch);
  EXPECT_EQ(qutls_conn_ech_status(conn), 0);
  qutls_conn_free(conn);
  qutls_ctx_free(noEch);

  qutls_config withEch{};
  withEch.ech = list.data();
  withEch.ech_len = list.size();
  withEch.insecure = 1;
  qutls_ctx* ech = qutls_ctx_new(&withEch);
  ASSERT_NE(ech, nullptr);
  std::vector<uint8_t> bad = echList({echEntry(0x0010, {{1, 1}})});
  EXPECT_EQ(qutls_ctx_set_ech_config(ech, bad.data(), bad.size()), -2);
  EXPECT_EQ(ech->ech, list);
  conn = qutls_conn_new(ech);
  EXPECT_EQ(qutls_conn_ech_status(conn), 1);
  qutls_conn_free(conn);
  qutls_ctx_free(ech);

  qutls_reality shortIdTooLong{key, key, 9, nullptr, nullptr};
  qutls_config r{};
  r.reality = &shortIdTooLong;
  EXPECT_EQ(qutls_ctx_new(&r), nullptr);
  qutls_reality noKey{nullptr, nullptr, 0, nullptr, nullptr};
  r.reality = &noKey;
  EXPECT_EQ(qutls_ctx_new(&r), nullptr);

  test::TempDir dir;
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("ca"));
  std::string keyOnly = tlstest::slurp(pki.key("ca"));
  std::string badThenGood = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + pki.text("ca");
  struct Case {
    std::string ca;
    bool built;
  } cases[] = {{keyOnly, false}, {"no pem here", false}, {badThenGood, true}, {pki.text("ca"), true}};
  for (auto& c : cases) {
    qutls_config cfg{};
    cfg.ca = c.ca.c_str();
    qutls_ctx* ctx = qutls_ctx_new(&cfg);
    EXPECT_EQ(ctx != nullptr, c.built) << c.ca.substr(0, 40);
    qutls_ctx_free(ctx);
  }
  EXPECT_EQ(qutls_ctx_new(nullptr), nullptr);
}

TEST(TlsContext, ChromeTrustAnchorIdentifiers) {
  std::vector<uint8_t> ids = qutls::chromeTrustAnchors();
  EXPECT_EQ(ids.size(), 184u);
  // 44947.2.1: 44947 in base 128 is 2, 95, 19.
  EXPECT_EQ(std::vector<uint8_t>(ids.begin(), ids.begin() + 6), (std::vector<uint8_t>{5, 0x82, 0xdf, 0x13, 2, 1}));
}

TEST(TlsContext, SessionCacheDropsTheLeastRecentlyUsed) {
  SSL_CTX* ssl = SSL_CTX_new(TLS_method());
  qutls::SessionCache cache;
  std::vector<SSL_SESSION*> made;
  for (size_t i = 0; i < qutls::SessionCache::kCapacity; ++i) {
    SSL_SESSION* s = SSL_SESSION_new(ssl);
    made.push_back(s);
    cache.put("k" + std::to_string(i), s);
  }
  EXPECT_EQ(cache.get("k0"), made[0]);  // used: now the most recent
  cache.put("extra", SSL_SESSION_new(ssl));
  EXPECT_EQ(cache.size(), qutls::SessionCache::kCapacity);
  EXPECT_EQ(cache.get("k1"), nullptr);
  EXPECT_EQ(cache.get("k0"), made[0]);
  SSL_SESSION* replacement = SSL_SESSION_new(ssl);
  cache.put("k0", replacement);  // same key: replaced, not added
  EXPECT_EQ(cache.get("k0"), replacement);
  EXPECT_EQ(cache.size(), qutls::SessionCache::kCapacity);
  SSL_CTX_free(ssl);
}

}  // namespace
}  // namespace quor

#include "outbound/factory/tls_options.h"
#include "outbound/factory/tls_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/encoding.h"
#include "core/event_loop.h"

namespace quor {
namespace {

OutboundCfg entry(std::unordered_map<std::string, std::string> params) {
  OutboundCfg e;
  e.name = "node";
  e.type = "trojan";
  e.params = std::move(params);
  return e;
}

std::vector<std::string> messages(const ConfigDiagnostics& d) {
  std::vector<std::string> out;
  for (auto& e : d.entries) out.push_back(e.message);
  return out;
}

TEST(TlsOptions, ParamsAreExactAndEmptyValuesCount) {
  OutboundCfg e = entry({{"sni", ""}, {"download-alpn", "h2"}});
  EXPECT_EQ(getParam(e, "sni", "x"), "");
  EXPECT_EQ(getParam(e, "SNI", "x"), "x");
  EXPECT_EQ(downloadParam(e, "alpn"), "h2");
  EXPECT_EQ(downloadParam(e, "sni"), "");
  EXPECT_TRUE(normalizedEquals(" H3\t", "h3"));
  EXPECT_TRUE(normalizedEquals("http/ 1.1", "http/1.1"));
  EXPECT_FALSE(normalizedEquals("h3,h2", "h3"));
}

TEST(TlsOptions, FingerprintTable) {
  struct Case {
    std::unordered_map<std::string, std::string> params;
    bool ok;
    std::string profile;
    std::string alpn;
    std::vector<std::string> msgs;
  } cases[] = {
      {{}, true, "chromium-155", "h2,http/1.1", {}},
      {{{"network", "ws"}}, true, "chromium-155", "http/1.1", {}},
      {{{"client-fingerprint", "CHROME"}}, true, "chromium-155", "h2,http/1.1", {}},
      {{{"client-fingerprint", "apple-26"}, {"alpn", "h2"}}, true, "apple-26", "h2", {}},
      {{{"client-fingerprint", "firefox"}}, false, "", "", {"outbound 'node' unsupported client-fingerprint 'firefox', skipped"}},
      {{{"fingerprint", "firefox"}}, true, "chrome133", "", {"outbound 'node' fingerprint 'firefox' has no dedicated profile, using chrome133"}},
      {{{"fingerprint", "chrome120"}}, true, "chrome133", "", {}},
      {{{"fingerprint", "chrome156"}}, true, "chromium-155", "h2,http/1.1", {}},
      {{{"client-fingerprint", "chrome156"}}, false, "", "", {"outbound 'node' unsupported client-fingerprint 'chrome156', skipped"}},
      {{{"fingerprint", "chromium-160"}}, false, "", "", {"outbound 'node' unsupported client-fingerprint 'chromium-160', skipped"}},
      {{{"client-fingerprint", "none"}}, true, "", "", {}},
      {{{"client-fingerprint", ""}, {"fingerprint", "chrome"}}, false, "", "", {"outbound 'node' unsupported client-fingerprint '', skipped"}},
  };
  for (auto& c : cases) {
    OutboundCfg e = entry(c.params);
    TlsDialer::Config cfg;
    cfg.alpn = getParam(e, "alpn");
    ConfigDiagnostics diag;
    EXPECT_EQ(applyFingerprint(e, cfg, ""), c.ok) << c.msgs.size();
    EXPECT_EQ(messages(diag), c.msgs);
    if (!c.ok) continue;
    EXPECT_EQ(cfg.fingerprint, c.profile);
    EXPECT_EQ(cfg.alpn, c.alpn);
  }
  // The download leg falls back to the main keys, and its ALPN default ignores ws.
  OutboundCfg e = entry({{"fingerprint", "chrome157"}, {"network", "ws"}});
  TlsDialer::Config cfg;
  EXPECT_TRUE(applyFingerprint(e, cfg, "download-"));
  EXPECT_EQ(cfg.fingerprint, "chromium-155");
  EXPECT_EQ(cfg.alpn, "h2,http/1.1");
  EXPECT_EQ(chromeVersionOf("Chrome133"), "133");
  EXPECT_EQ(chromeVersionOf("chrome"), "");
  EXPECT_EQ(chromeVersionOf("chrome13a"), "");
}

TEST(TlsOptions, EchConfigText) {
  std::vector<uint8_t> bytes = {0, 5, 0xfe, 0x0d, 0, 1, 7};
  std::string b64 = base64Encode(std::span<const uint8_t>(bytes));
  std::string pem = "-----BEGIN ECH CONFIGS-----\n" + b64.substr(0, 4) + "\n" + b64.substr(4) +
                    "\n-----END ECH CONFIGS-----\n";
  struct Case {
    std::unordered_map<std::string, std::string> params;
    bool ok;
    std::vector<uint8_t> list;
    std::string error;
  } cases[] = {
      {{{"ech-config", b64}}, true, bytes, ""},
      {{{"ech-config", pem}}, true, bytes, ""},
      {{{"ech-config", "AAEC"}}, false, {}, "ech-config is not a valid base64 ECHConfigList"},  // 3 bytes
      {{{"ech-config", "!!!!"}}, false, {}, "ech-config is not a valid base64 ECHConfigList"},
      {{{"ech", "true"}}, false, {}, "ech=true (look up ECH config via DNS) is not yet supported; use ech-config= instead"},
      {{{"ech", "TRUE"}}, true, {}, ""},
      {{}, true, {}, ""},
  };
  for (auto& c : cases) {
    std::vector<uint8_t> list{1};
    std::string error;
    EXPECT_EQ(parseEchConfig(entry(c.params), list, error, ""), c.ok);
    EXPECT_EQ(list, c.list);
    EXPECT_EQ(error, c.error);
  }
}

TEST(TlsOptions, RealityKeyAndShortId) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 7 + 250);
  std::string b64 = base64Encode(std::span<const uint8_t>(key));
  std::string url = b64;
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!url.empty() && url.back() == '=') url.pop_back();
  for (const std::string& text : {toHex(std::span<const uint8_t>(key)), b64, url}) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(parseRealityPublicKey(text, out)) << text;
    EXPECT_EQ(out, key);
  }
  std::vector<uint8_t> k31(31), k33(33), out;
  EXPECT_FALSE(parseRealityPublicKey(toHex(std::span<const uint8_t>(k31)), out));
  EXPECT_FALSE(parseRealityPublicKey(base64Encode(std::span<const uint8_t>(k33)), out));
  EXPECT_TRUE(parseRealityShortId("0123456789abcdef", out));
  EXPECT_EQ(out.size(), 8u);
  EXPECT_FALSE(parseRealityShortId("0123456789abcdef01", out));
  EXPECT_FALSE(parseRealityShortId("abc", out));
  EXPECT_TRUE(parseRealityShortId("", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(realityEnabled(entry({{"public-key", "x"}})));
  EXPECT_TRUE(realityEnabled(entry({{"reality", "true"}})));
  EXPECT_FALSE(realityEnabled(entry({{"reality", "True"}})));
}

// The layer as the protocol builders stack it over their base dialer.
TEST(TlsOptions, StandardLayerReadsOnceAndReportsSkips) {
  auto loop = createEventLoop();
  struct NoDialer final : Dialer {
    void dial(const Endpoint&, Completion done) override { done(Error::Io); }
  } base;
  BuildContext ctx;
  ctx.loop = loop.get();
  Config config;
  // The dialer handed up (null when skipped) and what the slot keeps.
  auto stack = [&](const OutboundCfg& e, const TlsVariant& v, ProxySlot& slot) {
    EntryBuild b{ctx, config, e, slot, false};
    Dialer* d = stackTlsLayer(b, &base, v);
    EXPECT_EQ(d, slot.tlsDialer.get());
    return static_cast<TlsDialer*>(d);
  };
  const TlsVariant trojan{"trojan", "h2", true, false};
  {
    ConfigDiagnostics diag;
    ProxySlot slot;
    TlsDialer* d = stack(entry({{"skip-cert-verify", "true"}}), trojan, slot);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->config().insecure);
    EXPECT_EQ(d->config().alpn, "h2");
    EXPECT_EQ(d->config().fingerprint, "chromium-155");
    EXPECT_EQ(d->tag(), "[tls 'node']");
    EXPECT_EQ(messages(diag), std::vector<std::string>{"[tls] insecure=true: server certificate not verified, for testing only!"});
  }
  {
    ConfigDiagnostics diag;
    ProxySlot slot;
    EXPECT_NE(stack(entry({}), trojan, slot), nullptr);
    EXPECT_EQ(messages(diag), std::vector<std::string>{"trojan 'node' has no sni; TLS certificate hostname verification may fail"});
  }
  {
    ConfigDiagnostics diag;
    ProxySlot slot;
    EXPECT_EQ(stack(entry({{"sni", "a.test"}, {"ech", "true"}}), trojan, slot), nullptr);
    EXPECT_EQ(messages(diag), std::vector<std::string>{
                                  "trojan 'node' ech=true (look up ECH config via DNS) is not yet supported; use "
                                  "ech-config= instead, skipped (will not fall back to plaintext SNI)"});
  }
  {
    ConfigDiagnostics diag;
    ProxySlot slot;
    EXPECT_EQ(stack(entry({{"sni", "a.test"}, {"ech-config", "AAUAAQAB"}}), trojan, slot), nullptr);
    EXPECT_EQ(messages(diag).back(), "trojan 'node' TLS context creation failed, skipped");
  }
  // An HTTPS proxy takes a host-name server as its sni; an address server
  // has none and is warned about once.
  const TlsVariant https{"https", "", true, true};
  for (const char* server : {"proxy.test", "192.0.2.1"}) {
    SCOPED_TRACE(server);
    ConfigDiagnostics diag;
    ProxySlot slot;
    OutboundCfg e = entry({});
    e.server = server;
    TlsDialer* d = stack(e, https, slot);
    ASSERT_NE(d, nullptr);
    const bool named = std::string(server) == "proxy.test";
    EXPECT_EQ(d->config().sni, named ? "proxy.test" : "");
    EXPECT_EQ(messages(diag), named ? std::vector<std::string>{}
                                    : std::vector<std::string>{
                                          "https 'node' has no sni; TLS certificate hostname verification may fail"});
  }
  TlsDialer::Config c;
  c.sni = "a.test";
  c.alpn = "h2";
  EXPECT_EQ(tlsTraceLabel(c), "TLS, sni=a.test, alpn=h2, fingerprint=default");
  c.reality = true;
  c.fingerprint = "chrome133";
  EXPECT_EQ(tlsTraceLabel(c), "REALITY, sni=a.test, fingerprint=chrome133");
}

}  // namespace
}  // namespace quor

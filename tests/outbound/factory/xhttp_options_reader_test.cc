// The xhttp keys of a VLESS entry: the option reader, the checks against
// the HTTP version, and the download leg, built through the factory.
#include "outbound/factory/xhttp_options_reader.h"

#include <gtest/gtest.h>

#include "app/outbound_entries.h"
#include "config/proxy_section.h"
#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "core/tcp_dialer.h"
#include "outbound/udp_dialer.h"
#include "outbound/factory/outbound_factory.h"
#include "transport/tls/tls_dialer.h"
#include "transport/xhttp/xhttp_dialer.h"

namespace quor {
namespace {

class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(Error::Io); }
};

struct Fixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  NoResolver resolver;
  TcpDialer tcp{*loop, resolver};
  UdpDialer udp;
  OutboundFactory factory{context(), outboundEntries()};
  Config config;

  BuildContext context() {
    BuildContext c;
    c.loop = loop.get();
    c.lookup = [](std::string_view) -> Outbound* { return nullptr; };
    c.directTcp = &tcp;
    c.proxyTcp = &tcp;
    c.policyResolver = &resolver;
    c.mainResolver = &resolver;
    c.serverResolver = &resolver;
    c.directUdp = &udp;
    return c;
  }
  struct Built {
    bool ok = false;
    std::vector<std::string> messages;
    ProxySlot slot;
    XhttpDialer* xhttp() const { return static_cast<XhttpDialer*>(slot.xhttpDialer.get()); }
    bool said(const std::string& m) const {
      for (auto& s : messages)
        if (s == m) return true;
      return false;
    }
  };
  Built build(const std::string& params) {
    config.proxies.clear();
    parseProxyLine("x", "vless, 1.2.3.4, 443, uuid=b831381d-6324-4d53-ad4f-8cda48b30811, network=xhttp, " + params,
                   config);
    Built b;
    ConfigDiagnostics diag;
    b.ok = factory.build(config, config.proxies.at(0), b.slot);
    for (auto& m : diag.entries) b.messages.push_back(m.message);
    return b;
  }
};

OutboundCfg entryWith(std::map<std::string, std::string> params) {
  OutboundCfg e;
  e.name = "x";
  for (auto& [k, v] : params) e.params[k] = v;
  return e;
}

TEST(XhttpOptionsReader, ReadsPairsSwitchesHeadersAndUserAgent) {
  XhttpOptions o;
  std::string error;
  ASSERT_TRUE(applyXhttpOptions(entryWith({{"xhttp-padding", "1000-100"},
                                           {"xhttp-max-each-post", "5000"},
                                           {"xhttp-mux-concurrency", "2-4"},
                                           {"xhttp-no-grpc-header", "true"},
                                           {"xhttp-keepalive", "20s"},
                                           {"xhttp-header-X-Custom", "v"},
                                           {"fingerprint", "chrome131"}}),
                                "", o, error));
  EXPECT_EQ(o.padding, (UintRange{100, 1000}));
  EXPECT_EQ(o.maxEachPost, (UintRange{5000, 5000}));
  EXPECT_EQ(o.muxConcurrency, (UintRange{2, 4}));
  EXPECT_TRUE(o.noGrpcHeader);
  EXPECT_EQ(o.keepAliveSecs, 20);
  ASSERT_EQ(o.headers.size(), 1u);
  EXPECT_EQ(o.headers[0], (std::pair<std::string, std::string>{"x-custom", "v"}));
  EXPECT_EQ(o.userAgent, chromeUserAgent("131"));

  XhttpOptions d;
  ASSERT_TRUE(applyXhttpOptions(entryWith({{"client-fingerprint", "chrome131"}, {"xhttp-keepalive", "-1"}}), "", d,
                                error));
  EXPECT_EQ(d.userAgent, chromeUserAgent("155"));
  EXPECT_EQ(d.keepAliveSecs, -1);

  struct Bad {
    const char* key;
    const char* value;
  } bad[] = {{"xhttp-padding", "100-"}, {"xhttp-min-post-interval", "12345678901"}, {"xhttp-mux-reuse-times", "-5"}};
  for (auto& c : bad) {
    XhttpOptions b;
    error.clear();
    EXPECT_FALSE(applyXhttpOptions(entryWith({{c.key, c.value}}), "", b, error)) << c.key;
    EXPECT_EQ(error, std::string(c.key) + "='" + c.value + "' 非法（要 a-b 或单个数）");
  }
  // The download leg reads its own keys only.
  XhttpOptions leg;
  ASSERT_TRUE(applyXhttpOptions(entryWith({{"xhttp-padding", "5"}, {"download-xhttp-padding", "7"}}), "download-",
                                leg, error));
  EXPECT_EQ(leg.padding, (UintRange{7, 7}));
}

TEST(XhttpEntry, ModesAgainstTheHttpVersion) {
  Fixture f;
  struct Case {
    std::string params;
    bool ok;
    std::string message;  // empty: none expected to match
    XhttpMode mode;
    bool http1;
  } cases[] = {
      {"sni=a.test, xhttp-mode=Stream-One", true, "", XhttpMode::StreamOne, false},
      {"sni=a.test, xhttp-mode=stream", false, "outbound 'x' xhttp-mode='stream' not recognized, skipped",
       XhttpMode::Auto, false},
      {"tls=false, xhttp-mode=stream-up", false,
       "outbound 'x' xhttp-mode=stream-up is not valid under HTTP/1.1 (tls=false) (h1 only supports packet-up), "
       "skipped",
       XhttpMode::Auto, true},
      {"tls=false", true, "", XhttpMode::Auto, true},
      {"sni=a.test, alpn= HTTP/1.1 , xhttp-mode=stream-one", false,
       "outbound 'x' xhttp-mode=stream-one is not valid under HTTP/1.1 (alpn=http/1.1) (h1 only supports "
       "packet-up), skipped",
       XhttpMode::Auto, true},
      {"sni=a.test, alpn=http/1.1", true, "", XhttpMode::Auto, true},
      {"sni=a.test, xhttp-padding=100-", false,
       "outbound 'x' xhttp parameter not supported (xhttp-padding='100-' 非法（要 a-b 或单个数）), skipped",
       XhttpMode::Auto, false},
  };
  for (auto& c : cases) {
    auto b = f.build(c.params);
    EXPECT_EQ(b.ok, c.ok) << c.params;
    if (!c.message.empty()) {
      EXPECT_TRUE(b.said(c.message)) << c.params << ": " << (b.messages.empty() ? "" : b.messages.back());
    }
    if (c.ok) {
      ASSERT_NE(b.xhttp(), nullptr) << c.params;
      EXPECT_EQ(b.xhttp()->options().mode, c.mode) << c.params;
      EXPECT_EQ(b.xhttp()->options().http1, c.http1) << c.params;
      EXPECT_EQ(b.xhttp()->tag(), "[xhttp 'x']");
    }
  }
  auto host = f.build("sni=a.test, xhttp-path=/p, xhttp-host=cdn.test");
  ASSERT_TRUE(host.ok);
  EXPECT_EQ(host.xhttp()->options().host, "cdn.test");
  EXPECT_EQ(host.xhttp()->options().path, "/p");
  auto sni = f.build("sni=a.test");
  EXPECT_EQ(sni.xhttp()->options().host, "a.test");
}

TEST(XhttpEntry, DownloadLeg) {
  Fixture f;
  auto missing = f.build("sni=a.test, download-sni=b.test");
  ASSERT_TRUE(missing.ok);
  EXPECT_TRUE(missing.said(
      "outbound 'x' has download-* but download-server is missing; ignored (up and down share one leg)"));
  EXPECT_EQ(missing.xhttp()->downloadDialer(), nullptr);

  for (const char* port : {"0", "70000"}) {
    auto b = f.build(std::string("sni=a.test, download-server=d.test, download-port=") + port);
    ASSERT_TRUE(b.ok) << port;
    EXPECT_TRUE(b.said("outbound 'x' download-port is invalid; ignored (up and down share one leg)")) << port;
    EXPECT_EQ(b.xhttp()->downloadDialer(), nullptr);
  }
  auto other = f.build("sni=a.test, download-server=d.test, download-network=ws");
  EXPECT_TRUE(other.said("outbound 'x' download network='ws' is not xhttp; ignored (up and down share one leg)"));
  auto h3 = f.build("sni=a.test, download-server=d.test, download-alpn=h3");
  EXPECT_EQ(h3.xhttp()->downloadDialer(), nullptr);

  // TLS leg without its own sni: the server's name is the sni and the host;
  // only the path comes from the main leg.
  auto tls = f.build("sni=a.test, xhttp-path=/up, xhttp-padding=5, download-network=splithttp, "
                     "download-server=d.test, download-port=8443");
  ASSERT_TRUE(tls.ok);
  XhttpDialer* down = tls.xhttp()->downloadDialer();
  ASSERT_NE(down, nullptr);
  EXPECT_TRUE(tls.xhttp()->options().splitLegs);
  EXPECT_EQ(down->options().host, "d.test");
  EXPECT_EQ(down->options().path, "/up");
  EXPECT_EQ(down->options().padding, (UintRange{100, 1000}));
  EXPECT_FALSE(down->options().http1);
  EXPECT_EQ(down->tag(), "[xhttp 'x download']");
  EXPECT_EQ(down->authorityFor(Endpoint::fromHost("d.test", 8443)), "d.test");
  ASSERT_TRUE(tls.slot.downloadTlsDialer);
  EXPECT_EQ(static_cast<TlsDialer*>(tls.slot.downloadTlsDialer.get())->config().sni, "d.test");

  auto plain = f.build("sni=a.test, download-server=d.test, download-tls=false, download-xhttp-path=/dn");
  ASSERT_TRUE(plain.ok);
  ASSERT_NE(plain.xhttp()->downloadDialer(), nullptr);
  EXPECT_TRUE(plain.xhttp()->downloadDialer()->options().http1);
  EXPECT_FALSE(plain.xhttp()->downloadDialer()->options().tls);
  EXPECT_EQ(plain.xhttp()->downloadDialer()->options().path, "/dn");
  EXPECT_TRUE(plain.said("outbound 'x' xhttp download tls=false: the download GET uses **plain HTTP/1.1**, payload "
                         "is unencrypted on the wire"));

  auto badKey = f.build("sni=a.test, download-server=d.test, download-public-key=zz");
  EXPECT_FALSE(badKey.ok);
  EXPECT_TRUE(badKey.said("outbound 'x' split-leg parameter not supported (download-public-key is invalid), skipped"));
  auto badPad = f.build("sni=a.test, download-server=d.test, download-xhttp-padding=1-2-3");
  EXPECT_FALSE(badPad.ok);
  auto badEch = f.build("sni=a.test, ech-config=@@@, download-server=d.test");
  EXPECT_FALSE(badEch.ok);
}

}  // namespace
}  // namespace quor

#include <gtest/gtest.h>

#include <cstdio>

#include "app/outbound_entries.h"
#include "config/proxy_section.h"
#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "core/tcp_dialer.h"
#include "outbound/udp_dialer.h"
#include "outbound/factory/base_dialer.h"
#include "outbound/factory/outbound_factory.h"
#include "outbound/outbound_table.h"
#include "subscription/subscription_import.h"
#include "transport/tls/tls_dialer.h"
#include "proxy/anytls/anytls_outbound.h"
#include "proxy/httpconnect/h2_connect_outbound.h"
#include "quicproxy/hy2/hy2_client.h"
#include "quicproxy/hy2/hy2_outbound.h"
#include "quicproxy/masque/masque_ip_outbound.h"
#include "quicproxy/masque/masque_ip_tunnel.h"
#include "quicproxy/masque/masque_outbound.h"
#include "tunnel/snell/snell_outbound.h"

namespace quor {
namespace {

class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(Error::Io); }
};

// A factory over real dialers that never leave the process.
struct Fixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  NoResolver resolver;
  TcpDialer directTcp{*loop, resolver};
  TcpDialer proxyTcp{*loop, resolver};
  UdpDialer udp;
  OutboundFactory factory{context(), outboundEntries()};
  Config config;

  BuildContext context() {
    BuildContext c;
    c.loop = loop.get();
    c.lookup = [](std::string_view) -> Outbound* { return nullptr; };
    c.directTcp = &directTcp;
    c.proxyTcp = &proxyTcp;
    c.policyResolver = &resolver;
    c.mainResolver = &resolver;
    c.serverResolver = &resolver;
    c.directUdp = &udp;
    return c;
  }
  // Parses each "name = value" line as a [Proxy] entry.
  explicit Fixture(std::vector<std::pair<std::string, std::string>> lines) {
    for (auto& [n, v] : lines) parseProxyLine(n, v, config);
  }
  struct Built {
    bool ok;
    std::vector<std::string> messages;
    ProxySlot slot;
  };
  Built build(const std::string& name) {
    Built b;
    ConfigDiagnostics diag;
    for (const auto& e : config.proxies)
      if (e.name == name) b.ok = factory.build(config, e, b.slot);
    for (auto& m : diag.entries) b.messages.push_back(m.message);
    return b;
  }
};

// The messages of a build but the one naming what a refused entry did not read.
std::vector<std::string> reasons(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages)
    if (m.find(") was not built; setting") == std::string::npos) out.push_back(m);
  return out;
}

TEST(OutboundFactory, SkipsWithExactlyOneMessage) {
  Fixture f({
      {"v4", "ss, 1.2.3.4, 8388, cipher=aes-128-gcm, password=x, ip-version=V4-only"},
      {"cap", "Direct"},
      {"fenkpsk", "fenk, 1.2.3.4, 443, psk=c2hvcnQ="},
      {"anynopass", "anytls, 1.2.3.4, 443, sni=a.test"},
      {"baduuid", "vless, 1.2.3.4, 443, uuid=b831381d-6324-4d53-ad4f-8cda48b3081"},
      {"plug", "ss, 1.2.3.4, 8388, cipher=aes-128-gcm, password=x, plugin=obfs-local"},
      {"badcipher", "ss, 1.2.3.4, 8388, cipher=rc4-md5, password=x"},
      {"badpsk", "ss, 1.2.3.4, 8388, cipher=2022-blake3-aes-128-gcm, password=c2hvcnQ="},
      {"longuser", "socks5, 1.2.3.4, 1080, username=" + std::string(256, 'u') + ", password=p"},
      {"nopass", "trojan, 1.2.3.4, 443"},
      {"self", "socks5, 1.2.3.4, 1080, underlying-proxy=self"},
  });
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"v4",
       "outbound 'v4' ip-version='V4-only' not recognized (valid: dual / v4-only / v6-only / prefer-v4 / prefer-v6), "
       "skipped"},
      {"cap", "outbound 'cap' type 'Direct' is not yet supported, skipped (rules referencing it will be discarded)"},
      {"fenkpsk", "fenk 'fenkpsk': psk must be base64 of 32 bytes, skipped"},
      {"baduuid", "vless 'baduuid' uuid is missing or invalid, skipped"},
      {"plug",
       "ss 'plug' uses plugin = obfs-local, SS plugins are not yet implemented, node skipped (for CDN fronting "
       "consider network = ws + tls = true)"},
      {"badcipher", "ss 'badcipher' cipher is not usable: "},
      {"badpsk", "ss 'badpsk' password is not usable: "},
      {"longuser", "socks5 'longuser' username/password exceeds 255 bytes (RFC 1929 limit), skipped"},
      {"nopass", "trojan 'nopass' is missing password, skipped"},
      {"anynopass", "anytls 'anynopass' is missing password, skipped"},
      {"self", "outbound 'self': "},
  };
  for (auto& [name, msg] : expect) {
    auto b = f.build(name);
    EXPECT_FALSE(b.ok) << name;
    ASSERT_EQ(reasons(b.messages).size(), 1u) << name;
    EXPECT_EQ(b.messages[0].substr(0, msg.size()), msg) << name;
    EXPECT_FALSE(b.slot.outbound) << name;
  }
  // Refused before its type's builder looked at any key: no line claims the
  // keys were not read.
  for (const char* name : {"v4", "cap", "self"}) EXPECT_EQ(f.build(name).messages.size(), 1u) << name;
}

// An entry that is not built names the keys it did not read, with the key
// this type uses where another client's is known; a Shadowsocks entry that
// asks for simple-obfs or ShadowTLS is refused, never sent as plain
// Shadowsocks.
TEST(OutboundFactory, RefusedEntriesNameWhatTheyDidNotRead) {
  Fixture f({
      {"alien-ss", "ss, 1.2.3.4, 8388, encrypt-method=aes-128-gcm, password=x"},
      {"obfs", "ss, 1.2.3.4, 8388, cipher=aes-128-gcm, password=x, obfs=http, obfs-host=a.test"},
      {"obfs-host", "ss, 1.2.3.4, 8388, cipher=aes-128-gcm, password=x, obfs-host=a.test"},
      {"shadow-tls", "ss, 1.2.3.4, 8388, cipher=aes-128-gcm, password=x, shadow-tls-password=p, "
                     "shadow-tls-sni=a.test, shadow-tls-version=3"},
      {"huge-key", "ss, 1.2.3.4, 8388, password=x, " + std::string(1 << 20, 'k') + "\x1b=1"},
  });
  const std::string wrap = "(simple-obfs / ShadowTLS), which is not implemented; node skipped rather than sent as "
                           "plain Shadowsocks";
  struct Case {
    std::string name, reason, unread;
  } cases[] = {
      {"alien-ss", "ss 'alien-ss' cipher is not usable: cipher is empty",
       "outbound 'alien-ss' (type ss) was not built; setting it did not read: 'encrypt-method' ('encrypt-method': the "
       "key is 'cipher')"},
      {"obfs", "ss 'obfs' sets obfs " + wrap, ""},
      {"obfs-host", "ss 'obfs-host' sets obfs-host " + wrap, ""},
      {"shadow-tls", "ss 'shadow-tls' sets shadow-tls-password " + wrap, ""},
      {"huge-key", "ss 'huge-key' cipher is not usable: cipher is empty",
       "outbound 'huge-key' (type ss) was not built; setting it did not read: '" + std::string(64, 'k') + "…'"},
  };
  for (const Case& tc : cases) {
    auto b = f.build(tc.name);
    EXPECT_FALSE(b.ok) << tc.name;
    EXPECT_FALSE(b.slot.outbound) << tc.name;
    ASSERT_FALSE(b.messages.empty()) << tc.name;
    EXPECT_EQ(b.messages[0], tc.reason);
    std::vector<std::string> unread(b.messages.begin() + 1, b.messages.end());
    EXPECT_EQ(unread, tc.unread.empty() ? std::vector<std::string>{} : std::vector<std::string>{tc.unread})
        << tc.name;
  }
}

TEST(OutboundFactory, BuildsEntriesWithTheirUdpAndWarnings) {
  Fixture f({
      {"ss", "ss, 1.2.3.4, 8388, cipher=aes-256-gcm, method=rc4-md5, password=x"},
      {"ss-method", "shadowsocks, ss.test, 8388, method=chacha20-ietf-poly1305, password=x, udp=false"},
      {"ws-snell-like", "socks5, 1.2.3.4, 1080, network=ws"},
      {"socks-user", "socks, 1.2.3.4, 1080, user=" + std::string(255, 'u') + ", password=p"},
      {"socks-one", "socks5, 1.2.3.4, 1080, username=u, udp=FALSE"},
      {"http-pw", "http, 1.2.3.4, 3128, password=p, headers=X-A:1;junk secret;:x, udp-relay=true"},
      {"plain-trojan", "trojan, 1.2.3.4, 443, password=p, tls=false"},
      {"ss-ws", "ss, 1.2.3.4, 80, cipher=aes-128-gcm, password=x, network=ws, ws-path=/s"},
      {"trojan-ws", "trojan, 1.2.3.4, 80, password=p, tls=false, network=ws"},
      {"direct", "direct, interface=lo"},
  });
  auto ss = f.build("ss");
  ASSERT_TRUE(ss.ok);
  EXPECT_EQ(ss.messages,
            std::vector<std::string>{"outbound 'ss' (type ss): setting 'method' not read by this type, ignored"});
  EXPECT_NE(ss.slot.outbound->packetDialer(), nullptr);

  auto m = f.build("ss-method");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.slot.outbound->packetDialer(), nullptr);

  auto ws = f.build("ws-snell-like");
  ASSERT_TRUE(ws.ok);
  ASSERT_EQ(ws.messages.size(), 1u);
  EXPECT_EQ(ws.messages[0],
            "outbound 'ws-snell-like' has network = ws but ws transport currently only supports vless / trojan / ss "
            "(this type=socks5); the setting is ignored");

  auto su = f.build("socks-user");
  ASSERT_TRUE(su.ok);
  EXPECT_NE(su.slot.outbound->packetDialer(), nullptr);

  auto one = f.build("socks-one");
  ASSERT_TRUE(one.ok);
  EXPECT_NE(one.slot.outbound->packetDialer(), nullptr);  // only "false" turns UDP off
  EXPECT_EQ(one.messages[0],
            "socks5 'socks-one' has only one of username/password; RFC 1929 requires both, the missing one will be "
            "sent as an empty string");

  auto http = f.build("http-pw");
  ASSERT_TRUE(http.ok);
  EXPECT_EQ(http.slot.outbound->packetDialer(), nullptr);
  ASSERT_EQ(http.messages.size(), 3u);
  // Rejected header entries are counted, never shown: they may carry a value.
  EXPECT_EQ(http.messages[0], "http 'http-pw' headers entries not in 'Name:Value' form ignored: 2 entries");
  EXPECT_EQ(http.messages[1],
            "http 'http-pw' username/password is sent as plaintext Basic auth; use https for public upstreams");
  EXPECT_EQ(http.messages[2], "http 'http-pw' does not support udp-relay (only h2-connect does); ignored");
  for (auto& msg : http.messages) EXPECT_EQ(msg.find("secret"), std::string::npos);

  auto tr = f.build("plain-trojan");
  ASSERT_TRUE(tr.ok);
  ASSERT_EQ(tr.messages.size(), 1u);
  EXPECT_NE(tr.messages[0].find("has tls = false: **no transport encryption"), std::string::npos);
  EXPECT_NE(tr.slot.outbound->packetDialer(), nullptr);

  // The WebSocket layer sits under the stream protocol; Shadowsocks UDP
  // still goes straight to the server, Trojan UDP rides the same streams.
  for (const char* name : {"ss-ws", "trojan-ws"}) {
    auto w = f.build(name);
    ASSERT_TRUE(w.ok) << name;
    EXPECT_TRUE(w.slot.wsDialer) << name;
    EXPECT_NE(w.slot.outbound->packetDialer(), nullptr) << name;
  }

  auto d = f.build("direct");
  ASSERT_TRUE(d.ok);
  EXPECT_TRUE(d.slot.udpDialer);
  EXPECT_EQ(d.slot.outbound->packetDialer(), d.slot.udpDialer.get());
}

TEST(OutboundFactory, MasqueEntries) {
  const std::string pin(64, 'a');
  Fixture f({
      {"bad-mode", "masque, 1.2.3.4, 443, mode=tcp"},
      {"bad-transport", "masque, 1.2.3.4, 443, transport=quic"},
      {"flow-h2", "masque, 1.2.3.4, 443, transport=h2"},
      {"dialect", "masque, 1.2.3.4, 443, dialect=cloudflare"},
      {"bad-header", "masque, 1.2.3.4, 443, auth-header=x-auth"},
      {"bad-hop", "masque, 1.2.3.4, 443, port-hopping=443;;8443"},
      {"bad-pin", "masque, 1.2.3.4, 443, pin-sha256=abc"},
      {"header", "masque, 1.2.3.4, 443, username=u, password=p, auth-header=Proxy-Authorization, path=/u/{target_host}"},
      {"half", "masque, 1.2.3.4, 443, password=p, udp=false"},
      {"hop", "masque, 1.2.3.4, 443, port-hopping=20000-20001, port-hopping-interval=2, insecure=true"},
      {"pinned", "masque, 1.2.3.4, 443, insecure=true, pin-sha256=" + pin},
      {"ip-h2", "masque, 1.2.3.4, 8443, mode=ip, transport=h2, udp=false, username=u, password=p, dns=local"},
      {"ip-h3", "masque, 1.2.3.4, 443, mode=ip, sni=ip.test, dns=2001:db8::1, path=/ip/{x}/"},
      {"ip-h2-insecure", "masque, 1.2.3.4, 443, mode=ip, transport=h2, skip-cert-verify=true, dns=10.0.0.1:5353"},
      {"ip-h2-pinned", "masque, 1.2.3.4, 443, mode=ip, transport=h2, insecure=true, dns=local, pin-sha256=" + pin},
  });
  const std::vector<std::pair<std::string, std::string>> skips = {
      {"bad-mode", "masque 'bad-mode' mode = tcp not recognized (flow / ip), skipped"},
      {"bad-transport", "masque 'bad-transport' transport = quic not recognized (h3 / h2), skipped"},
      {"flow-h2", "masque 'flow-h2' flow mode currently only supports h3 (transport = h2), skipped"},
      {"dialect", "masque 'dialect' dialect = cloudflare is not supported, skipped"},
      {"bad-header", "masque 'bad-header' auth-header = x-auth not recognized (authorization / proxy-authorization), "
                     "skipped"},
      {"bad-hop", "masque 'bad-hop' port-hopping = '443;;8443' could not be parsed (e.g. 20000-30000 or 443;8443), "
                  "skipped"},
      {"bad-pin", "masque 'bad-pin' certificate fingerprint 'abc' is not a 64-hex-digit SHA-256, skipped"},
  };
  for (auto& [name, msg] : skips) {
    auto b = f.build(name);
    EXPECT_FALSE(b.ok) << name;
    ASSERT_EQ(b.messages.size(), 1u) << name;
    EXPECT_EQ(b.messages[0], msg) << name;
  }
  auto client = [](const ProxySlot& slot) {
    auto* ob = dynamic_cast<MasqueOutbound*>(slot.outbound.get());
    return ob ? ob->client() : nullptr;
  };
  auto h = f.build("header");
  ASSERT_TRUE(h.ok);
  EXPECT_TRUE(h.messages.empty());
  ASSERT_TRUE(client(h.slot));
  EXPECT_EQ(client(h.slot)->options().authHeader, "proxy-authorization");
  EXPECT_EQ(client(h.slot)->options().pathTemplate, "/u/{target_host}");
  EXPECT_NE(h.slot.outbound->packetDialer(), nullptr);

  auto half = f.build("half");
  ASSERT_TRUE(half.ok);
  ASSERT_EQ(half.messages.size(), 1u);
  EXPECT_EQ(half.messages[0], "masque 'half' has only one of username / password; connecting without authentication");
  EXPECT_TRUE(client(half.slot)->options().password.empty());
  EXPECT_EQ(half.slot.outbound->packetDialer(), nullptr);

  auto hop = f.build("hop");
  ASSERT_TRUE(hop.ok);
  EXPECT_EQ(client(hop.slot)->options().hopIntervalMs, 5000u);
  EXPECT_EQ(client(hop.slot)->options().hopPorts.count(), 2u);
  ASSERT_EQ(hop.messages.size(), 1u);
  EXPECT_EQ(hop.messages[0], "[masque 'hop'] insecure=true: server certificate not verified, for testing only!");

  // A pinned certificate is checked against the pin: no blanket warning.
  auto pinned = f.build("pinned");
  ASSERT_TRUE(pinned.ok);
  EXPECT_TRUE(pinned.messages.empty());
  EXPECT_EQ(client(pinned.slot)->options().pinSha256.size(), 32u);

  // CONNECT-IP: a tunnel outbound over either carrier.
  auto tunnel = [](const ProxySlot& slot) {
    auto* ob = dynamic_cast<MasqueIpOutbound*>(slot.outbound.get());
    return ob ? ob->tunnel() : nullptr;
  };
  auto ip2 = f.build("ip-h2");
  ASSERT_TRUE(ip2.ok);
  EXPECT_TRUE(ip2.messages.empty());
  ASSERT_TRUE(tunnel(ip2.slot));
  EXPECT_TRUE(tunnel(ip2.slot)->overH2());
  EXPECT_EQ(ip2.slot.outbound->packetDialer(), nullptr);
  auto* tls = dynamic_cast<const TlsDialer*>(ip2.slot.tlsDialer.get());
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->config().alpn, "h2");

  auto ip3 = f.build("ip-h3");
  ASSERT_TRUE(ip3.ok);
  ASSERT_TRUE(tunnel(ip3.slot));
  EXPECT_FALSE(tunnel(ip3.slot)->overH2());
  ASSERT_NE(ip3.slot.outbound->packetDialer(), nullptr);
  EXPECT_TRUE(ip3.slot.outbound->packetDialer()->suitsQuic());
  EXPECT_EQ(ip3.messages, (std::vector<std::string>{
                              "masque 'ip-h3' dns entry '2001:db8::1' is not an IPv4 address (tunnel is v4-only), ignored",
                              "masque 'ip-h3' dns has no usable address; falling back to local resolver (foreign "
                              "domains may be polluted)",
                              "masque 'ip-h3' path = /ip/{x}/ contains '{': ip mode path is a literal string with no "
                              "template expansion (same as Xray)",
                          }));

  // insecure is warned whenever the entry is built; a pin replaces the warning.
  auto insecure = f.build("ip-h2-insecure");
  ASSERT_TRUE(insecure.ok);
  EXPECT_EQ(insecure.messages,
            (std::vector<std::string>{"[tls] insecure=true: server certificate not verified, for testing only!"}));
  EXPECT_FALSE(insecure.slot.outbound->packetDialer()->suitsQuic());
  auto ipPinned = f.build("ip-h2-pinned");
  ASSERT_TRUE(ipPinned.ok);
  EXPECT_TRUE(ipPinned.messages.empty());
  EXPECT_EQ(dynamic_cast<const TlsDialer*>(ipPinned.slot.tlsDialer.get())->config().pinSha256.size(), 32u);
}

// A pin asked for is checked on every TLS protocol, also with insecure; a
// type that cannot check one is not built.
TEST(OutboundFactory, CertificatePinsAreCheckedOrTheEntryIsNotBuilt) {
  const std::string pin(64, 'b'), other(64, 'c');
  Fixture f({
      {"trojan-pin", "trojan, t.example, 443, password=x, insecure=true, server-cert-fingerprint-sha256=" + pin},
      {"vless-pin", "vless, v.example, 443, uuid=1b8ed7a3-2ed4-4b1c-9b7a-000000000001, sni=v.example, pin-sha256=" + pin},
      {"two-pins", "trojan, t.example, 443, password=x, pin-sha256=" + pin + ", server-cert-fingerprint-sha256=" + other},
      {"same-pins", "trojan, t.example, 443, password=x, pin-sha256=" + pin + ", server-cert-fingerprint-sha256=" + pin},
      {"bad-pin", "trojan, t.example, 443, password=x, pin-sha256=zz"},
      {"ss-pin", "ss, s.example, 8388, cipher=aes-128-gcm, password=x, pin-sha256=" + pin},
      {"reality-pin", "vless, v.example, 443, uuid=1b8ed7a3-2ed4-4b1c-9b7a-000000000001, sni=v.example, "
                      "public-key=" + std::string(64, '1') + ", pin-sha256=" + pin},
  });
  for (const char* name : {"trojan-pin", "vless-pin", "same-pins"}) {
    auto b = f.build(name);
    ASSERT_TRUE(b.ok) << name;
    auto* tls = dynamic_cast<TlsDialer*>(b.slot.tlsDialer.get());
    ASSERT_NE(tls, nullptr) << name;
    EXPECT_EQ(tls->config().pinSha256, std::vector<uint8_t>(32, 0xbb)) << name;
    // Checked against the pin: no blanket "not verified" warning.
    for (const std::string& m : b.messages) EXPECT_EQ(m.find("not verified"), std::string::npos) << m;
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"two-pins", "trojan 'two-pins' has two different certificate pins (pin-sha256 and "
                   "server-cert-fingerprint-sha256), skipped"},
      {"bad-pin", "trojan 'bad-pin' certificate fingerprint 'zz' is not a 64-hex-digit SHA-256, skipped"},
      {"ss-pin", "outbound 'ss-pin' (type ss): the certificate pin 'pin-sha256' cannot be checked by this type, "
                 "skipped"},
      {"reality-pin", "vless 'reality-pin' has both REALITY and a certificate pin, which REALITY's certificate never "
                      "matches, skipped"},
  };
  for (const auto& [name, msg] : refused) {
    auto b = f.build(name);
    EXPECT_FALSE(b.ok) << name;
    bool found = false;
    for (const std::string& m : b.messages) found = found || m == msg;
    EXPECT_TRUE(found) << name << ": " << (b.messages.empty() ? "" : b.messages[0]);
  }
}

TEST(OutboundFactory, TlsLayerPerType) {
  Fixture f({
      {"https-name", "https, proxy.test, 443, username=u, password=p"},
      {"https-ip", "https, 1.2.3.4, 443, username=u, password=p"},
      {"https-skip", "https, 1.2.3.4, 443, skip-cert-verify=true"},
      {"http-plain", "http, 1.2.3.4, 3128, tls=TRUE"},
      {"socks-skip", "socks5, 1.2.3.4, 1080, tls=true, sni=s.test, skip-cert-verify=true"},
      {"trojan-cap", "trojan, 1.2.3.4, 443, password=p, tls=False, sni=t.test, alpn=h2"},
      {"ss-ws-tls", "ss, 1.2.3.4, 443, cipher=aes-128-gcm, password=x, tls=true, sni=s.test, network=ws"},
      {"trojan-ech", "trojan, 1.2.3.4, 443, password=p, sni=t.test, ech-config=!!"},
  });
  auto tlsOf = [](const ProxySlot& s) { return dynamic_cast<const TlsDialer*>(s.tlsDialer.get()); };

  // A host-name server is its own sni; an IP literal without one warns.
  auto name = f.build("https-name");
  ASSERT_TRUE(name.ok);
  EXPECT_TRUE(name.messages.empty());
  ASSERT_TRUE(tlsOf(name.slot));
  EXPECT_EQ(tlsOf(name.slot)->config().sni, "proxy.test");
  auto ip = f.build("https-ip");
  ASSERT_TRUE(ip.ok);
  ASSERT_EQ(ip.messages.size(), 1u);
  EXPECT_EQ(ip.messages[0], "https 'https-ip' has no sni; TLS certificate hostname verification may fail");

  // skip-cert-verify counts for the HTTP proxies only.
  auto skip = f.build("https-skip");
  ASSERT_TRUE(skip.ok);
  EXPECT_TRUE(tlsOf(skip.slot)->config().insecure);
  auto socksSkip = f.build("socks-skip");
  ASSERT_TRUE(socksSkip.ok);
  EXPECT_FALSE(tlsOf(socksSkip.slot)->config().insecure);

  auto plain = f.build("http-plain");  // only "true" turns TLS on
  ASSERT_TRUE(plain.ok);
  EXPECT_FALSE(plain.slot.tlsDialer);

  auto tr = f.build("trojan-cap");  // only "false" turns it off: no warning
  ASSERT_TRUE(tr.ok);
  EXPECT_TRUE(tr.messages.empty());
  ASSERT_TRUE(tlsOf(tr.slot));
  EXPECT_EQ(tlsOf(tr.slot)->config().alpn, "h2");

  auto ws = f.build("ss-ws-tls");
  ASSERT_TRUE(ws.ok);
  EXPECT_TRUE(ws.slot.tlsDialer);
  EXPECT_TRUE(ws.slot.wsDialer);
  EXPECT_EQ(tlsOf(ws.slot)->config().alpn, "http/1.1");  // WebSocket needs HTTP/1.1

  auto ech = f.build("trojan-ech");
  EXPECT_FALSE(ech.ok);
  ASSERT_EQ(ech.messages.size(), 1u);
  EXPECT_EQ(ech.messages[0], "trojan 'trojan-ech' ech-config is not a valid base64 ECHConfigList, skipped (will not fall "
                             "back to plaintext SNI)");
}

// A setting nothing of the entry's type reads is named, all of a line in one
// warning after the entry is built; what the type reads is never named.
TEST(OutboundFactory, SettingsNoReaderTookAreNamedOncePerLine) {
  const std::string tail = " not read by this type, ignored";
  Fixture f({
      {"ss", "ss, 1.2.3.4, 8388, encrypt-method=aes-128-gcm, cipher=aes-128-gcm, password=x, tfo=true, udp-relay=true"},
      {"trojan", "trojan, 1.2.3.4, 443, password=p, sni=t.test, skip-cert-verify=true"},
      {"trojan-insecure", "trojan, 1.2.3.4, 443, password=p, sni=t.test, insecure=true"},
      {"vless", "vless, 1.2.3.4, 443, uuid=b831381d-6324-4d53-ad4f-8cda48b30811, ws=true, ws-path=/w"},
      {"vless-ws", "vless, 1.2.3.4, 443, uuid=b831381d-6324-4d53-ad4f-8cda48b30811, network=ws, ws-path=/w, "
                   "sni=v.test, alpn=http/1.1"},
      {"hy2", "hysteria2, 1.2.3.4, 8443, password=p, sni=h.test, skip-cert-verify=true, up=10, down=50"},
      {"socks", "socks5, 1.2.3.4, 1080, sni=s.test, interface=lo, ip-version=v4-only"},
      {"chained", "socks5, 1.2.3.4, 1080, underlying-proxy=DIRECT, test-url=http://127.0.0.1/"},
  });
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ss", {"outbound 'ss' (type ss): settings 'encrypt-method', 'tfo', 'udp-relay'" + tail +
              " ('encrypt-method': the key is 'cipher')"}},
      {"trojan", {"outbound 'trojan' (type trojan): setting 'skip-cert-verify'" + tail}},
      {"trojan-insecure", {}},
      {"vless", {"outbound 'vless' (type vless): settings 'ws', 'ws-path'" + tail}},
      {"vless-ws", {}},
      {"socks", {"outbound 'socks' (type socks5): setting 'sni'" + tail}},
      {"chained", {"outbound 'chained' (type socks5): setting 'test-url'" + tail}},
  };
  for (const auto& [name, want] : cases) {
    auto b = f.build(name);
    ASSERT_TRUE(b.ok) << name;
    std::vector<std::string> named;
    for (const std::string& m : b.messages)
      if (m.find(tail) != std::string::npos) named.push_back(m);
    EXPECT_EQ(named, want) << name;
  }
  auto hy2 = f.build("hy2");
  ASSERT_TRUE(hy2.ok);
  for (const std::string& m : hy2.messages) EXPECT_EQ(m.find(tail), std::string::npos) << m;

  // A subscription's entry carries what its converter wrote: only what an
  // override set on it is named.
  f.config.proxies[0].provider = "https://panel.test/sub";
  auto sub = f.build("ss");
  ASSERT_TRUE(sub.ok);
  EXPECT_TRUE(sub.messages.empty());
  f.config.proxies[0].overridden["tfo"] = std::nullopt;
  f.config.proxies[0].overridden["cipher"] = std::nullopt;
  auto overridden = f.build("ss");
  ASSERT_TRUE(overridden.ok);
  EXPECT_EQ(overridden.messages,
            std::vector<std::string>{"outbound 'ss' (type ss): setting 'tfo'" + tail});
}

// A [Proxy]-line subscription's entries are read only by the factory: what
// they left unread is named once per source when the table builds them.
TEST(OutboundFactory, SubscriptionProxyLinesNameUnreadKeysOncePerSource) {
  const std::string head = "[subscription] '";
  const std::string mid = "' entries carry settings no reader takes, ignored (key×entries): ";
  std::string manyKeys;
  std::string manyListed;
  for (int i = 0; i < 34; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%02d", i);
    manyKeys += std::string(", ") + key + "=1";
    if (i < 32) manyListed += std::string(manyListed.empty() ? "" : ", ") + "'" + key + "'×1";
  }
  struct Case {
    const char* what;
    std::string source;
    std::string body;
    std::vector<std::string> want;  // the source's unread-key lines
  };
  const std::vector<Case> cases = {
      {"two entries, one unknown key",
       "https://user:secret@panel.test/sub?token=t",
       "[Proxy]\na = ss, 127.0.0.1, 8388, cipher=aes-128-gcm, password=x, tfo=true\n"
       "b = ss, 127.0.0.1, 8389, cipher=aes-128-gcm, password=x, tfo=true, udp-relay=true\n",
       {head + "https://panel.test" + mid + "'tfo'×2, 'udp-relay'×1"}},
      {"every key read", "/srv/subs/clean.conf",
       "[Proxy]\na = ss, 127.0.0.1, 8388, cipher=aes-128-gcm, password=x\n", {}},
      {"bounded key list", "/srv/subs/many.conf",
       "[Proxy]\na = socks5, 127.0.0.1, 1080" + manyKeys + "\n",
       {head + "/srv/subs/many.conf" + mid + manyListed + ", and 2 of other keys"}},
      // YAML items name their unread keys while importing, not again here.
      {"yaml", "/srv/subs/list.yaml",
       "proxies:\n"
       "  - {name: s1, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: x, udp: true, tfo: true}\n"
       "  - {name: so, type: socks5, server: 127.0.0.1, port: 5, username: u, password: p, udp: true}\n",
       {}},
  };
  for (const Case& c : cases) {
    Fixture f(std::vector<std::pair<std::string, std::string>>{
        {"own", "ss, 127.0.0.1, 8390, cipher=aes-128-gcm, password=x, tfo=true"}});
    ASSERT_GT(subscription::ingestSubscriptionBody(f.config, c.source, c.body, false), 0u) << c.what;
    OutboundIndex index;
    OutboundTable table{index};
    table.proxyBuilder = [&f](const Config& cfg, const OutboundCfg& e, ProxySlot& slot) {
      return f.factory.build(cfg, e, slot);
    };
    table.groupBuilder = [](const Config&, const ProxyGroupCfg&, GroupSlot&) { return false; };
    std::vector<std::string> lines;
    size_t ownWarnings = 0;
    {
      ConfigDiagnostics diag;
      buildOutboundTable(table, f.config);
      for (const auto& m : diag.entries) {
        if (m.message.find(mid) != std::string::npos) lines.push_back(m.message);
        if (m.message.rfind("outbound 'own' (type ss): setting 'tfo' not read", 0) == 0) ++ownWarnings;
      }
    }
    EXPECT_EQ(lines, c.want) << c.what;
    EXPECT_EQ(ownWarnings, 1u) << c.what;  // the profile's own line keeps its warning
    EXPECT_EQ(table.proxySlots.size(), f.config.proxies.size()) << c.what;
    for (const ProxySlot& s : table.proxySlots) EXPECT_TRUE(s.unreadKeys.empty()) << c.what;
  }
}

TEST(BaseDialer, SharedOwnOrChained) {
  Fixture f({
      {"plain", "socks5, 1.2.3.4, 1080, ip-version=dual"},
      {"direct-chain", "socks5, 1.2.3.4, 1080, underlying-proxy=DIRECT, interface=lo, interface-fallback=FALSE"},
      {"both", "socks5, 1.2.3.4, 1080, underlying-proxy=plain, dialer-proxy=other"},
      {"v6", "direct, ip-version=v6-only"},
  });
  auto entry = [&](const std::string& n) -> const OutboundCfg& {
    for (auto& e : f.config.proxies)
      if (e.name == n) return e;
    throw std::runtime_error(n);
  };
  const BuildContext& ctx = f.factory.context();
  ProxySlot plain;
  Dialer* d1 = acquireBaseDialer(ctx, f.config, entry("plain"), plain);
  EXPECT_EQ(d1, &f.proxyTcp);
  EXPECT_EQ(acquireBaseDialer(ctx, f.config, entry("plain"), plain), d1);
  EXPECT_FALSE(buildPacketDialerChain(ctx, entry("plain"), plain));

  ProxySlot dc;
  Dialer* d2 = acquireBaseDialer(ctx, f.config, entry("direct-chain"), dc);
  ASSERT_TRUE(dc.tcpDialer);  // DIRECT is no chain: the interface applies
  EXPECT_EQ(d2, dc.tcpDialer.get());
  EXPECT_TRUE(dc.tcpDialer->interfaceFallback);  // only "false" forbids it
  EXPECT_FALSE(buildPacketDialerChain(ctx, entry("direct-chain"), dc));

  ProxySlot both;
  acquireBaseDialer(ctx, f.config, entry("both"), both);
  ASSERT_TRUE(both.chainDialer);
  EXPECT_EQ(both.chainDialer->chain(), "plain");
  auto p1 = buildPacketDialerChain(ctx, entry("both"), both);
  EXPECT_TRUE(p1);
  EXPECT_EQ(p1, buildPacketDialerChain(ctx, entry("both"), both));

  ProxySlot v6;
  acquireBaseDialer(ctx, f.config, entry("v6"), v6);
  ASSERT_TRUE(v6.tcpDialer);
  EXPECT_EQ(v6.tcpDialer->ipVersion, IpVersion::V6Only);
}

TEST(OutboundFactory, SnellSettingsAreCheckedExactly) {
  const std::string k255(255, 'k'), k256(256, 'k');
  Fixture f({
      {"nopsk", "snell, 1.2.3.4, 443, version=4, obfs=http"},
      {"v7", "snell, 1.2.3.4, 443, psk=p, version=7"},
      {"capmode", "snell, 1.2.3.4, 443, psk=p, version=6, mode=Default"},
      {"longkey", "snell, 1.2.3.4, 443, psk=p, userkey=" + k256},
      {"v6obfs", "snell, 1.2.3.4, 443, psk=p, version=6, obfs=http"},
      {"tlsobfs", "snell, 1.2.3.4, 443, psk=p, obfs=tls"},
      {"capobfs", "snell, 1.2.3.4, 443, psk=p, obfs=HTTP"},
      {"v6capnone", "snell, 1.2.3.4, 443, psk=p, version=6, obfs=NONE"},
      {"v6capobfs", "snell, 1.2.3.4, 443, psk=p, version=6, obfs=Http"},
      {"v4", "snell, 1.2.3.4, 443, psk=p, mode=anything, reuse=TRUE, udp=FALSE"},
      {"v5", "snell, 1.2.3.4, 443, psk=p, version=5, userkey=" + k255 + ", obfs=http, reuse=true"},
      {"v6", "snell, snell.test, 443, psk=p, version=6, obfs=none, udp=false"},
      {"v6u", "snell, 1.2.3.4, 443, psk=p, version=6, mode=unshaped, obfs=off, obfs-host=ignored.test"},
  });
  const std::vector<std::pair<std::string, std::string>> skips = {
      {"nopsk", "snell 'nopsk': missing psk, skipped"},
      {"v7", "snell 'v7': version = 7 not supported (4 / 5 / 6 only), skipped"},
      {"capmode", "snell 'capmode': mode = Default not supported (v6 has default / unshaped), skipped"},
      {"longkey", "snell 'longkey': userkey longer than 255 bytes, skipped"},
      {"v6obfs", "snell 'v6obfs': v6 has no obfs (use mode for traffic shaping), skipped"},
      {"tlsobfs", "snell 'tlsobfs': obfs = tls not supported (http only), skipped"},
      {"v6capobfs", "snell 'v6capobfs': v6 has no obfs (use mode for traffic shaping), skipped"},
  };
  for (auto& [name, msg] : skips) {
    auto b = f.build(name);
    EXPECT_FALSE(b.ok) << name;
    ASSERT_EQ(reasons(b.messages).size(), 1u) << name;
    EXPECT_EQ(b.messages[0], msg);
    EXPECT_FALSE(b.slot.outbound) << name;
  }
  struct Want {
    std::string name;
    int32_t mode;
    bool obfs, reuse, udp;
    size_t userkey;
    std::vector<std::string> messages;
  } wants[] = {
      // v4 has no mode, v6 no obfs host: each is named as ignored.
      {"v4", 0, false, false, true, 0, {"outbound 'v4' (type snell): setting 'mode' not read by this type, ignored"}},
      {"v5", 0, true, true, true, 255, {}},
      {"capobfs", 0, true, false, true, 0, {}},  // obfs alone is lower-cased first
      {"v6capnone", 1, false, false, true, 0, {}},
      {"v6", 1, false, false, false, 0, {}},
      {"v6u", 2, false, false, true, 0,
       {"outbound 'v6u' (type snell): setting 'obfs-host' not read by this type, ignored"}},
  };
  for (const auto& w : wants) {
    auto b = f.build(w.name);
    ASSERT_TRUE(b.ok) << w.name;
    EXPECT_EQ(b.messages, w.messages) << w.name;
    auto* ob = dynamic_cast<SnellOutbound*>(b.slot.outbound.get());
    ASSERT_NE(ob, nullptr);
    const SnellConfig& c = ob->config();
    EXPECT_EQ(c.mode, w.mode) << w.name;
    EXPECT_EQ(c.profile != nullptr, w.mode == 1) << w.name;
    EXPECT_EQ(c.obfs, w.obfs) << w.name;
    EXPECT_EQ(c.reuse, w.reuse) << w.name;
    EXPECT_EQ(ob->pool() != nullptr, w.reuse) << w.name;
    EXPECT_EQ(ob->packetDialer() != nullptr, w.udp) << w.name;
    EXPECT_EQ(c.userkey.size(), w.userkey) << w.name;
    EXPECT_TRUE(c.obfsHost.empty()) << w.name;
    EXPECT_EQ(c.psk, "p");
  }
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

TEST(OutboundFactory, FenkCarriersAndUdp) {
  const std::string psk = "psk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  Fixture f({
      {"tcp-udp", "fenk, 1.2.3.4, 443, " + psk + ", udp=true, udp-payload=1500"},
      {"noise-udp", "fenk, 1.2.3.4, 443, " + psk + ", carrier=tls, tls-inner=noise, udp=true, sni=a.test"},
      {"token-udp", "fenk, 1.2.3.4, 443, " + psk + ", carrier=tls, udp=true, sni=a.test, wait-ack=true"},
      {"token", "fenk, 1.2.3.4, 443, " + psk + ", carrier=tls, tls-inner=token, sni=a.test"},
      {"caps", "fenk, 1.2.3.4, 443, " + psk + ", carrier=TLS"},
      {"inner", "fenk, 1.2.3.4, 443, " + psk + ", carrier=tls, tls-inner=quic"},
  });
  struct Case {
    const char* name;
    bool ok;
    bool udp;
    const char* message;  // the only message, or none
  };
  const Case cases[] = {
      {"tcp-udp", true, true, "fenk 'tcp-udp': udp-payload 1500 clamped to 1452"},
      {"noise-udp", true, false, "fenk 'noise-udp': udp is not supported with tls-inner=noise, ignored"},
      {"token-udp", true, true, nullptr},
      {"token", true, false, nullptr},
      {"caps", false, false, "fenk 'caps': unknown carrier 'TLS' (tcp / tls), skipped"},
      {"inner", false, false, "fenk 'inner': unknown tls-inner 'quic' (token / noise), skipped"},
  };
  for (const Case& c : cases) {
    auto b = f.build(c.name);
    EXPECT_EQ(b.ok, c.ok) << c.name;
    ASSERT_EQ(b.messages.size(), c.message ? 1u : 0u) << c.name;
    if (c.message) EXPECT_EQ(b.messages[0], c.message) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(b.slot.outbound->packetDialer() != nullptr, c.udp) << c.name;
    EXPECT_EQ(b.slot.outbound->packetDialer() != nullptr, b.slot.packetDialer != nullptr) << c.name;
  }
}

TEST(OutboundFactory, EntryKeyEdgeCases) {
  const std::string psk = "psk=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  Fixture f({
      {"up", "socks5, 127.0.0.1, 1080"},
      {"h2-50abc", "h2-connect, 1.2.3.4, 443, sni=h.test, max-streams=50abc"},
      {"h2-100", "h2-connect, 1.2.3.4, 443, sni=h.test, max-streams=100"},
      {"h2-101", "h2-connect, 1.2.3.4, 443, sni=h.test, max-streams=101"},
      {"h2-0", "h2-connect, 1.2.3.4, 443, sni=h.test, max-streams=0"},
      {"h2-abc", "h2-connect, 1.2.3.4, 443, sni=h.test, max-streams=abc"},
      {"any-50abc", "anytls, 1.2.3.4, 443, password=p, sni=a.test, max-streams=50abc"},
      {"any-x5", "anytls, 1.2.3.4, 443, password=p, sni=a.test, max-streams=x5"},
      {"any-0", "anytls, 1.2.3.4, 443, password=p, sni=a.test, max-streams=0"},
      {"any-huge", "anytls, 1.2.3.4, 443, password=p, sni=a.test, max-streams=99999999999999999999"},
      {"fenk-ech", "fenk, 1.2.3.4, 443, " + psk + ", carrier=tls, sni=a.test, ech=true"},
      {"fenk-echcfg", "fenk, 1.2.3.4, 443, " + psk + ", carrier=tls, tls-inner=noise, sni=a.test, ech-config=!!"},
      {"hy2-under", "hysteria2, 1.2.3.4, 8443, password=p, sni=h.test, underlying-proxy=up, port-hopping=20000-20010"},
      {"ip-nosni", "masque, 1.2.3.4, 8443, mode=ip, sni=, dns=local"},
      {"ip-sni", "masque, 1.2.3.4, 443, mode=ip, sni=ip.test, dns=local"},
  });
  auto h2Streams = [](uint64_t n) {
    return [n](const ProxySlot& s) { EXPECT_EQ(dynamic_cast<H2ConnectOutbound&>(*s.outbound).maxStreams(), n); };
  };
  auto anyStreams = [](uint64_t n) {
    return [n](const ProxySlot& s) { EXPECT_EQ(dynamic_cast<AnyTlsOutbound&>(*s.outbound).maxStreams(), n); };
  };
  auto authority = [](const ProxySlot& s) {
    return dynamic_cast<MasqueIpOutbound&>(*s.outbound).tunnel()->config().authority;
  };
  const std::string h2Range = "' out of range 1..100, using 3";
  const uint64_t anyDefault = AnyTlsOutbound::kDefaultStreams;
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    std::function<void(const ProxySlot&)> check;
  };
  const Case cases[] = {
      // h2-connect reads the leading number; AnyTLS too, but 0 is invalid there.
      {"h2-50abc", {}, h2Streams(50)},
      {"h2-100", {}, h2Streams(100)},
      {"h2-101", {"h2-connect 'h2-101' max-streams='101" + h2Range}, h2Streams(3)},
      {"h2-0", {"h2-connect 'h2-0' max-streams='0" + h2Range}, h2Streams(3)},
      {"h2-abc", {"h2-connect 'h2-abc' max-streams='abc" + h2Range}, h2Streams(3)},
      {"any-50abc", {}, anyStreams(50)},
      {"any-x5", {"anytls 'any-x5' max-streams='x5' is invalid, using default"}, anyStreams(anyDefault)},
      {"any-0", {"anytls 'any-0' max-streams='0' is invalid, using default"}, anyStreams(anyDefault)},
      {"any-huge",
       {"anytls 'any-huge' max-streams='99999999999999999999' is invalid, using default"},
       anyStreams(anyDefault)},
      // The Fenk TLS carrier reads no ECH keys at all, and says so.
      {"fenk-ech",
       {"outbound 'fenk-ech' (type fenk): setting 'ech' not read by this type, ignored"},
       [](const ProxySlot& s) { EXPECT_TRUE(s.tlsDialer); }},
      {"fenk-echcfg",
       {"outbound 'fenk-echcfg' (type fenk): setting 'ech-config' not read by this type, ignored"},
       [](const ProxySlot& s) { EXPECT_TRUE(s.tlsDialer); }},
      {"hy2-under",
       {"hysteria2 'hy2-under' port-hopping is ignored with underlying-proxy; using port 8443"},
       [](const ProxySlot& s) {
         const Hy2Config& c = dynamic_cast<Hy2Outbound&>(*s.outbound).client().config();
         EXPECT_EQ(c.hopPorts.count(), 0u);
         EXPECT_TRUE(c.underlying);
       }},
      {"ip-nosni", {}, [&](const ProxySlot& s) { EXPECT_EQ(authority(s), "1.2.3.4:8443"); }},
      {"ip-sni", {}, [&](const ProxySlot& s) { EXPECT_EQ(authority(s), "ip.test:443"); }},
  };
  for (const Case& c : cases) {
    auto b = f.build(c.name);
    EXPECT_EQ(b.messages, c.messages) << c.name;
    EXPECT_TRUE(b.ok) << c.name;
    if (b.ok) c.check(b.slot);
  }
}

}  // namespace
}  // namespace quor

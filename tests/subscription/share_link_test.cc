#include "subscription/share_link.h"

#include <gtest/gtest.h>

#include <map>

#include "core/encoding.h"
#include "core/json_depth.h"

namespace quor::subscription {
namespace {

using Params = std::map<std::string, std::string>;

Params sortedParams(const ParamMap& p) { return Params(p.begin(), p.end()); }

// An xhttp link whose extra nests `levels` deep, under its download leg.
std::string nestedExtraLink(size_t levels) {
  std::string extra = "{\"downloadSettings\":{\"xhttpSettings\":";
  for (size_t i = 3; i < levels; ++i) extra += "{\"a\":";
  extra += "{}" + std::string(levels - 1, '}');
  return "vless://id@h:443?type=xhttp&extra=" + extra;
}

struct Accepted {
  std::string link;
  const char* name;
  const char* type;
  const char* server;
  uint16_t port;
  Params params;
};

TEST(ShareLink, AcceptedLinksGiveTheEntryAProxyLineWould) {
  const std::string ssPlainB64 = base64Encode(std::string_view("aes-256-gcm:p@ss:w0rd@10.0.0.1:8388"));
  const std::string ssUserB64 = base64Encode(std::string_view("chacha20-ietf-poly1305:pa+ss"));
  std::string ssUserNoPad = ssUserB64;
  while (!ssUserNoPad.empty() && ssUserNoPad.back() == '=') ssUserNoPad.pop_back();
  std::string ssUserPctPad = ssUserNoPad;
  for (size_t i = ssUserNoPad.size(); i < ssUserB64.size(); ++i) ssUserPctPad += "%3D";
  const std::string uuid = "a3482e88-686a-4a58-8126-99c9df64b7bf";
  const std::vector<Accepted> cases = {
      {"vless://a3482e88-686a-4a58-8126-99c9df64b7bf@[2001:db8::1]:443?type=ws&path=%2Fabc&host=h.example"
       "&security=tls&sni=s.example#My%20Node",
       "My Node", "vless", "2001:db8::1", 443,
       {{"uuid", uuid}, {"network", "ws"}, {"ws-path", "/abc"}, {"ws-host", "h.example"}, {"tls", "true"},
        {"sni", "s.example"}}},
      {"vless://a3482e88-686a-4a58-8126-99c9df64b7bf@[2001:db8::1]:443?type=tcp", "2001:db8::1:443", "vless",
       "2001:db8::1", 443, {{"uuid", uuid}}},
      {"vless://id@h:8443/?security=reality&flow=xtls-rprx-vision&sid=ab&fp=chrome", "h:8443", "vless", "h", 8443,
       {{"uuid", "id"}, {"reality", "true"}, {"public-key", ""}, {"short-id", "ab"}, {"flow", "xtls-rprx-vision"},
        {"fingerprint", "chrome"}}},
      {"vless://id@h:1?security=none&type=nonsense&sni=&peer=p.example", "h:1", "vless", "h", 1,
       {{"uuid", "id"}, {"tls", "false"}, {"sni", "p.example"}}},
      // Any of the three insecure words; an upper-case value reads false.
      {"trojan://p%40ss+word@t.example:443?insecure=0&allowInsecure=1#T", "T", "trojan", "t.example", 443,
       {{"password", "p@ss+word"}, {"insecure", "true"}}},
      {"trojan://pw@t.example:443?insecure=TRUE", "t.example:443", "trojan", "t.example", 443, {{"password", "pw"}}},
      {"anytls://p%41w@a.example:443", "a.example:443", "anytls", "a.example", 443, {{"password", "p%41w"}}},
      {"ss://" + ssPlainB64 + "#B64", "B64", "ss", "10.0.0.1",
       8388, {{"cipher", "aes-256-gcm"}, {"password", "p@ss:w0rd"}}},
      {"ss://" + ssUserB64 + "@s.example:8388", "s.example:8388", "ss", "s.example", 8388,
       {{"cipher", "chacha20-ietf-poly1305"}, {"password", "pa+ss"}}},
      {"ss://" + ssUserNoPad + "@s.example:8388", "s.example:8388", "ss", "s.example", 8388,
       {{"cipher", "chacha20-ietf-poly1305"}, {"password", "pa+ss"}}},
      {"ss://" + ssUserPctPad + "@s.example:8388", "s.example:8388", "ss", "s.example", 8388,
       {{"cipher", "chacha20-ietf-poly1305"}, {"password", "pa+ss"}}},
      {"ss://aes-128-gcm:a+b%2Bc@s.example:8388abc?plugin=obfs-local%3Bobfs%3Dhttp", "s.example:8388", "ss",
       "s.example", 8388, {{"cipher", "aes-128-gcm"}, {"password", "a+b+c"}, {"plugin", "obfs-local;obfs=http"}}},
      {"socks5://user:pa%3Ass@k.example:1080?tls=1", "k.example:1080", "socks5", "k.example", 1080,
       {{"username", "user"}, {"password", "pa:ss"}, {"tls", "true"}}},
      {"socks://" + base64Encode(std::string_view("u:p")) + "@k.example:1080", "k.example:1080", "socks",
       "k.example", 1080, {{"username", "u"}, {"password", "p"}}},
      // Credentials of an http link are kept: the proxy needs them.
      {"http://alice:s3cr%2Bt@p.example:3128#Office", "Office", "http", "p.example", 3128,
       {{"username", "alice"}, {"password", "s3cr+t"}}},
      {"vless://id@x.example:443?type=xhttp&path=%2Fx&mode=packet-up&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D",
       "x.example:443", "vless", "x.example", 443,
       {{"uuid", "id"}, {"network", "xhttp"}, {"xhttp-path", "/x"}, {"xhttp-mode", "packet-up"},
        {"xhttp-padding", "100-1000"}}},
      {"hysteria2://pa+ss%2F@hy.example:20000-30000/?sni=s&obfs=salamander&obfs-password=o&downmbps=100%20mbps"
       "&insecure=1#H",
       "H", "hysteria2", "hy.example", 20000,
       {{"password", "pa+ss/"}, {"port-hopping", "20000-30000"}, {"sni", "s"}, {"obfs", "salamander"},
        {"obfs-password", "o"}, {"download-bandwidth", "100 mbps"}, {"insecure", "true"}}},
      {"hy2://pw@[::1]?auth=other&obfs=none&mport=1000,2000", "::1:443", "hysteria2", "::1", 443,
       {{"password", "other"}, {"port-hopping", "1000,2000"}}},
      {"masque://tok+en@m.example:443?user=bob&network=h2&udp=0", "m.example:443", "masque", "m.example", 443,
       {{"mode", "ip"}, {"password", "tok+en"}, {"username", "bob"}, {"transport", "h2"}, {"udp", "false"}}},
      // The pin goes to the key the MASQUE entry checks.
      {"masque://t@h:443?pinSHA256=ab", "h:443", "masque", "h", 443, {{"mode", "ip"}, {"password", "t"},
                                                                      {"pin-sha256", "ab"}}},
      {"mierus://bob:pa:ss@mi.example/?port=2000-2100&protocol=UDP&port=3000&protocol=TCP&traffic-pattern=x#M", "M",
       "mieru", "mi.example", 3000, {{"username", "bob"}, {"password", "pa:ss"}, {"traffic-pattern", "x"}}},
      {"mierus://bob:pw@[::1]?port=4000", "::1:4000", "mieru", "::1", 4000, {{"username", "bob"}, {"password", "pw"}}},
      {nestedExtraLink(kMaxJsonDepth), "h:443", "vless", "h", 443,
       {{"uuid", "id"}, {"network", "xhttp"}, {"download-tls", "false"}}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.link.substr(0, 200));
    OutboundCfg out;
    std::string reason;
    ASSERT_TRUE(parseShareLink(c.link, out, reason)) << reason;
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.server, c.server);
    EXPECT_EQ(out.port, c.port);
    EXPECT_EQ(sortedParams(out.params), c.params);
  }
}

TEST(ShareLink, RefusedLinksNameTheirReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vmess://eyJhZGQiOiJ4In0=", "vmess"},
      {"VLESS://id@h:443", "VLESS"},
      {"vless://id@h:0", "vless"},
      {"vless://id@h:65536", "vless"},
      {"vless://id@h", "vless"},
      {"vless://id@:443", "vless"},
      {"https://h:443", "https"},
      {"ss://bm9jb2xvbg@h:8388", "ss"},
      {"vless://id@h:443?type=grpc", "vless(grpc 传输未支持)"},
      {"trojan://pw@h:443?ech=dns.example", "trojan(ECH DNS 查询未支持)"},
      {"vless://id@h:443?type=xhttp&extra=%5B1%5D", "vless(xhttp extra 不是 JSON 对象)"},
      {"vless://id@h:443?type=xhttp&extra=%7B%22seqPlacement%22%3A1%2C%22xPaddingObfsMode%22%3A1%7D",
       "vless(xhttp 含未实现项 xPaddingObfsMode)"},
      {"hysteria2://pw@h:0", "hysteria2"},
      {"hy2://pw@[::1", "hy2"},
      {"masque://t@h:443?mode=tcp", "masque(mode=tcp 未知)"},
      {"masque://t@h:443?network=quic", "masque(quic 承载未支持)"},
      {"masque://t@h:443?mode=flow&network=h2", "masque(flow 模式 h2 承载未支持)"},
      {"masque://t@h:443?ech=x.example", "masque(ECH DNS 查询未支持)"},
      {"masque://t@h", "masque"},
      {"mierus://bob:pw@h?port=2000&protocol=UDP", "mieru(UDP 传输未支持)"},
      {"mierus://bob:pw@h", "mierus"},
      {"mierus://bobpw@h?port=1", "mierus"},
      {"://x", ""},
      // Refused before parsing: copying a document that deep would recurse
      // off the stack.
      {nestedExtraLink(kMaxJsonDepth + 1), "vless(xhttp extra 嵌套过深（最多 100 层）)"},
      {nestedExtraLink(100000), "vless(xhttp extra 嵌套过深（最多 100 层）)"},
  };
  for (const auto& [link, reason] : cases) {
    SCOPED_TRACE(link.substr(0, 200));
    OutboundCfg out;
    std::string got;
    EXPECT_FALSE(parseShareLink(link, out, got));
    EXPECT_EQ(got, reason);
  }
}

TEST(ShareLink, LinesAreCountedSkippedAndCrLfIsIgnored) {
  const std::string body =
      "# trojan://pw@commented:443\r\n"
      "not a link\r\n"
      "trojan://pw@a.example:443#A\r\n"
      "vmess://abc\r\n"
      "\r\n"
      "://\r\n"
      "trojan://pw@b.example:443#B";
  ImportReport report;
  auto entries = parseShareLinkLines(body, report);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[1].name, "B");
  EXPECT_EQ(report.total, 4u);
  EXPECT_EQ(report.skipped["vmess"], 1u);
  EXPECT_EQ(report.skipped["<无法解析>"], 1u);
}

TEST(ShareLink, QueryKeepsTheLastValueOfARepeatedKey) {
  ParamMap q = parseQueryParams("sni=a&&sni=b&flag&x=%zz+1");
  EXPECT_EQ(q["sni"], "b");
  EXPECT_EQ(q.count("flag"), 1u);
  EXPECT_EQ(q["x"], "%zz 1");
  OutboundCfg out;
  std::string reason;
  ASSERT_TRUE(parseShareLink("trojan://pw@h:443?sni=a&sni", out, reason));
  EXPECT_EQ(out.params.count("sni"), 0u);
}

// Query keys no reader took are handed back, ones without a value left out;
// a check of the server the reader cannot make refuses the link.
TEST(ShareLink, UnreadQueryKeysAreNamedAndUnhonouredChecksRefuse) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> accepted = {
      {"vless://id@h:443?encryption=none&type=tcp&headerType=none&security=tls&sni=s&spx=%2F", {"spx"}},
      {"vless://id@h:443?type=ws&path=%2Fp&headerType=http", {"headerType"}},
      {"trojan://pw@h:443?security=tls&udp=1&tfo=1#T", {"tfo", "udp"}},
      {"trojan://pw@h:443?sni=a&servername=b", {"servername"}},
      {"vless://id@h:443?type=tcp&path=%2Fnot-ws", {"path"}},
      // An http proxy is not reached over TLS here: its tls is named.
      {"http://h:3128?tls=1", {"tls"}},
      {"hy2://pw@h:443?pinSHA256=ab&obfs=none&fastopen=1", {"fastopen"}},
      {"masque://t@h:443?mode=flow&network=h3&congestion=bbr", {"congestion"}},
      {"mierus://bob:pw@h?port=1&protocol=TCP&port=2&mtu=1400&flag", {"mtu"}},
      {"trojan://pw@h:443?pbk=&pcs=&ca", {}},
  };
  for (const auto& [link, keys] : accepted) {
    SCOPED_TRACE(link);
    OutboundCfg out;
    std::string reason;
    std::vector<std::string> unread{"stale"};
    ASSERT_TRUE(parseShareLink(link, out, reason, &unread)) << reason;
    EXPECT_EQ(unread, keys);
  }
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"trojan://pw@h:443?pbk=abc&sid=1", "trojan(pbk 未支持：不能照办的安全设置)"},
      {"trojan://pw@h:443?pcs=ab12", "trojan(pcs 未支持：不能照办的安全设置)"},
      {"vless://id@h:443?security=tls&pinnedPeerCertSha256=ab", "vless(pinnedPeerCertSha256 未支持：不能照办的安全设置)"},
      {"ss://aes-128-gcm:pw@h:8388?fingerprint=ab", "ss(fingerprint 未支持：不能照办的安全设置)"},
      {"anytls://pw@h:443?ca=%2Fetc%2Fca.pem", "anytls(ca 未支持：不能照办的安全设置)"},
      {"socks5://u:p@h:1080?tls=1&vcn=x.example", "socks5(vcn 未支持：不能照办的安全设置)"},
      {"mierus://bob:pw@h?port=1&cert=ab", "mierus(cert 未支持：不能照办的安全设置)"},
      {"hysteria2://pw@h:443?insecure=1&certificate=ab", "hysteria2(certificate 未支持：不能照办的安全设置)"},
      {"vless://id@h:443?encryption=mlkem768x25519plus.native.0rtt.abc", "vless(encryption 未支持)"},
  };
  for (const auto& [link, reason] : refused) {
    SCOPED_TRACE(link);
    OutboundCfg out;
    std::string got;
    EXPECT_FALSE(parseShareLink(link, out, got));
    EXPECT_EQ(got, reason);
  }
}

TEST(ShareLink, UnreadKeysAreCountedPerBodyAndBounded) {
  const std::string body =
      "trojan://pw@a:443?tfo=1&udp=1#A\n"
      "trojan://pw@b:443?tfo=1#B\n"
      "trojan://pw@c:443?tfo=1&pcs=ab#C\n";
  ImportReport report;
  EXPECT_EQ(parseShareLinkLines(body, report).size(), 2u);
  EXPECT_EQ(report.unread.keys, (std::map<std::string, uint64_t>{{"tfo", 2}, {"udp", 1}}));
  EXPECT_EQ(report.skipped["trojan(pcs 未支持：不能照办的安全设置)"], 1u);

  std::string many;
  for (size_t i = 0; i < UnreadKeyTally::kMaxKeys + 5; ++i)
    many += "trojan://pw@h:443?k" + std::to_string(i) + "=1\n";
  ImportReport bounded;
  EXPECT_EQ(parseShareLinkLines(many, bounded).size(), UnreadKeyTally::kMaxKeys + 5);
  EXPECT_EQ(bounded.unread.keys.size(), UnreadKeyTally::kMaxKeys);
  EXPECT_EQ(bounded.unread.other, 5u);
}

}  // namespace
}  // namespace quor::subscription

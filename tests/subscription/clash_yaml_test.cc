#include "subscription/clash_yaml.h"

#include <gtest/gtest.h>

#include <map>

namespace quor::subscription {
namespace {

using Params = std::map<std::string, std::string>;

Params sorted(const ParamMap& p) { return Params(p.begin(), p.end()); }

std::vector<OutboundCfg> parse(const std::string& body, ImportReport& report) {
  return parseClashYamlProxies(body, report);
}

TEST(ClashYaml, MixedListKeepsSupportedItemsAndCountsTheRest) {
  const std::string body = R"(port: 7890
proxies:
  - {name: "HK 1", type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm, password: "p#w", udp: true}
  - name: V
    type: vless
    server: v.example
    port: 443
    uuid: u-1 # not a comment: part of the value
    tls: false
    network: ws
    # an indented comment line
    ws-opts:
      path: /ws
      headers:
        Host: w.example
  - {name: M, type: vmess, server: m, port: 1}
  - {name: M2, type: vmess, server: m, port: 1}
  - {name: G, type: trojan, server: g, port: 443, password: x, network: grpc}
  - {name: Q, type: masque, server: q, port: 443}
  - {name: T, type: Trojan, server: t, port: 443}
  - {name: U, type: mieru, server: u, port: 1, username: a, password: b, transport: UDP}
  - {name: E, type: trojan, server: e, port: 443, password: x, ech-opts: {enable: true}}
  - {name: nothing}
  - {type: trojan, server: noport, password: x}
rules:
  - MATCH,DIRECT
)";
  ImportReport report;
  auto entries = parse(body, report);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "HK 1");
  EXPECT_EQ(entries[0].type, "ss");
  EXPECT_EQ(sorted(entries[0].params),
            (Params{{"cipher", "aes-128-gcm"}, {"password", "p#w"}, {"udp", "true"}}));
  EXPECT_EQ(entries[1].name, "V");
  EXPECT_EQ(entries[1].server, "v.example");
  EXPECT_EQ(entries[1].port, 443);
  EXPECT_EQ(sorted(entries[1].params), (Params{{"uuid", "u-1 # not a comment: part of the value"},
                                               {"tls", "false"},
                                               {"network", "ws"},
                                               {"ws-path", "/ws"},
                                               {"ws-host", "w.example"}}));
  EXPECT_EQ(report.total, 11u);
  EXPECT_EQ(report.skipped, (std::unordered_map<std::string, uint64_t>{
                                {"vmess", 2},
                                {"trojan(grpc 传输未支持)", 1},
                                {"masque(Clash YAML 不收，请用配置文件的代理行或 masque:// 链接)", 1},
                                {"Trojan", 1},
                                {"mieru(UDP 传输未支持)", 1},
                                {"trojan(ECH DNS 查询未支持)", 1},
                                {"<无 type>", 1},
                                {"trojan", 1},
                            }));
}

TEST(ClashYaml, FlowAndBlockFormsAndLineEndsGiveTheSameEntry) {
  const std::string flow =
      "proxies:\n"
      "  - {name: A, type: vless, server: a, port: 443, uuid: id, alpn: [h2, \"http/1.1\"], "
      "public-key: pk, short-id: sid, tls: false, skip-cert-verify: false}\n";
  const std::string block =
      "proxies:\n"
      "\t- name: A\n"
      "\t  type: vless\n"
      "\t  server: a\n"
      "\t  port: 443\n"
      "\t  uuid: id\n"
      "\t  alpn:\n"
      "\t    - h2\n"
      "\t    - 'http/1.1'\n"
      "\t  public-key: pk\n"
      "\t  short-id: sid\n"
      "\t  tls: false\n"
      "\t  skip-cert-verify: false\n";
  std::string crlf;
  for (char c : block) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::vector<Params> seen;
  for (const std::string* body : std::vector<const std::string*>{&flow, &block, &crlf}) {
    ImportReport report;
    auto entries = parse(*body, report);
    ASSERT_EQ(entries.size(), 1u);
    seen.push_back(sorted(entries[0].params));
  }
  const Params expected = {{"uuid", "id"}, {"alpn", "h2,http/1.1"}, {"reality", "true"}, {"public-key", "pk"},
                           {"short-id", "sid"}};
  for (const Params& p : seen) EXPECT_EQ(p, expected);
}

TEST(ClashYaml, TypeRowsAndNaming) {
  const std::string body = R"(proxies:
  - {type: hysteria2, server: h, ports: "20000-30000", password: pw, up: 30, down: 100, obfs: none, hop-interval: 30, fingerprint: ab}
  - {name: S, type: snell, server: s, port: 1, psk: k, version: 4, mode: http, host: o.example, reuse: true}
  - {name: W, type: http, server: w, port: 8080, username: u, password: p, tls: true}
  - {name: K, type: socks5, server: k, port: 1080, udp: false}
  - {name: MI, type: mieru, server: mi, port-range: 2000-2010, username: u, password: p, transport: TCP}
  - {name: D, type: direct, server: d, port: 1}
  - {name: R, type: trojan, server: r, port: 443, password: x, sni: "", servername: sn.example, ech-opts: {enable: true, config: AAA=}}
)";
  ImportReport report;
  auto e = parse(body, report);
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[0].name, "h:");
  EXPECT_EQ(e[0].type, "hysteria2");
  EXPECT_EQ(e[0].port, 20000);
  EXPECT_EQ(sorted(e[0].params), (Params{{"password", "pw"},
                                         {"upload-bandwidth", "30"},
                                         {"download-bandwidth", "100"},
                                         {"port-hopping", "20000-30000"},
                                         {"port-hopping-interval", "30"},
                                         {"pin-sha256", "ab"}}));
  EXPECT_EQ(sorted(e[1].params), (Params{{"psk", "k"},
                                         {"version", "4"},
                                         {"obfs", "http"},
                                         {"obfs-host", "o.example"},
                                         {"reuse", "true"}}));
  EXPECT_EQ(e[2].type, "https");
  EXPECT_EQ(sorted(e[2].params), (Params{{"username", "u"}, {"password", "p"}}));
  EXPECT_EQ(sorted(e[3].params), (Params{{"udp", "false"}}));
  EXPECT_EQ(e[4].port, 2000);
  EXPECT_EQ(sorted(e[4].params), (Params{{"username", "u"}, {"password", "p"}, {"transport", "TCP"}}));
  EXPECT_TRUE(e[5].params.empty());
  EXPECT_EQ(sorted(e[6].params), (Params{{"password", "x"}, {"sni", "sn.example"}, {"ech-config", "AAA="}}));
}

TEST(ClashYaml, DownloadSettingsStayUnderTheirPrefix) {
  const std::string body = R"(proxies:
  - name: X
    type: vless
    server: x.example
    port: 443
    uuid: id
    network: xhttp
    servername: x-sni.example
    client-fingerprint: chrome
    alpn: [h2]
    xhttp-opts:
      path: /up
      mode: packet-up
      download-settings:
        server: d.example
        path: /down
  - name: Y
    type: vless
    server: y.example
    port: 443
    uuid: id
    network: xhttp
    tls: false
    xhttp-opts: {path: /p, host: y-host, download-settings: {server: dy}}
  - {name: Z, type: vless, server: z, port: 443, uuid: id, network: xhttp}
  - download-settings:
      server: dw
    name: W
    type: vless
    server: w.example
    port: 443
    uuid: id
    network: xhttp
)";
  ImportReport report;
  auto e = parse(body, report);
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(sorted(e[0].params), (Params{{"uuid", "id"},
                                         {"network", "xhttp"},
                                         {"sni", "x-sni.example"},
                                         {"fingerprint", "chrome"},
                                         {"alpn", "h2"},
                                         {"xhttp-path", "/up"},
                                         {"xhttp-mode", "packet-up"},
                                         {"download-server", "d.example"},
                                         {"download-port", "443"},
                                         {"download-sni", "x-sni.example"},
                                         {"download-alpn", "h2"},
                                         {"download-fingerprint", "chrome"},
                                         {"download-xhttp-path", "/down"},
                                         {"download-xhttp-host", "x-sni.example"}}));
  EXPECT_EQ(sorted(e[1].params), (Params{{"uuid", "id"},
                                         {"tls", "false"},
                                         {"network", "xhttp"},
                                         {"xhttp-path", "/p"},
                                         {"xhttp-host", "y-host"},
                                         {"download-server", "dy"},
                                         {"download-port", "443"},
                                         {"download-tls", "false"},
                                         {"download-xhttp-path", "/p"},
                                         {"download-xhttp-host", "y-host"}}));
  for (const auto& [k, v] : e[2].params) EXPECT_NE(k.rfind("download-", 0), 0u) << k;
  // A subtree opened on the "-" line ends at the next key of its column,
  // which is the item's own.
  EXPECT_EQ(e[3].name, "W");
  EXPECT_EQ(e[3].server, "w.example");
  EXPECT_EQ(e[3].params.at("download-server"), "dw");
}

// A new item starts with no open keys: nothing of the item before reaches it.
TEST(ClashYaml, ANewItemOpensNoKeyOfTheItemBefore) {
  const std::string a = "  - name: A\n    type: trojan\n    server: a\n    port: 443\n    password: x\n";
  const std::vector<std::pair<std::string, Params>> cases = {
      // A deeper sequence element under a flow item has no key to join.
      {a + "    alpn:\n      - h2\n  - {name: B, type: trojan, server: b, port: 443, password: x}\n      - h3\n",
       {{"password", "x"}}},
      // A bare "-" whose first key sits deeper than the block before.
      {a + "    network: xhttp\n    download-settings:\n      server: d\n  -\n      sni: s.example\n"
           "    name: B\n    type: trojan\n    server: b\n    port: 443\n    password: x\n",
       {{"password", "x"}, {"sni", "s.example"}}},
  };
  for (const auto& [list, params] : cases) {
    SCOPED_TRACE(list);
    ImportReport report;
    auto e = parse("proxies:\n" + list, report);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].name, "B");
    EXPECT_EQ(sorted(e[1].params), params);
  }
}

TEST(ClashYaml, NoListOrABrokenDocumentImportsNothing) {
  for (const std::string body : {"proxies:\nrules: []\n", "proxies:", "  proxies:\n  - {type: ss}\n"}) {
    ImportReport report;
    EXPECT_TRUE(parse(body, report).empty()) << body;
    EXPECT_EQ(report.total, 0u) << body;
  }
  // A broken section elsewhere does not cost the proxy list.
  ImportReport report;
  auto e = parse("rules: [unclosed\nproxies:\n  - {name: A, type: trojan, server: a, port: 443, password: x}\n",
                 report);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].name, "A");
}

TEST(ClashYaml, OneMalformedItemCostsOnlyItself) {
  struct Case {
    const char* middle;
    std::vector<std::string> names;
    std::unordered_map<std::string, uint64_t> skipped;
  };
  const Case cases[] = {
      // Not strict YAML, but each line still reads as key and value.
      {"  - name: B\n    type: trojan\n    server: b\n    port: 443\n    password: a: b\n", {"A", "B", "C"}, {}},
      {"  - {name: B, type: trojan, server: b, port: 443, password: x #y}\n", {"A", "B", "C"}, {}},
      // The unbalanced quote swallows the rest of the flow item: no port.
      {"  - {name: B, type: trojan, server: \"b, port: 443, password: x}\n", {"A", "C"}, {{"trojan", 1}}},
      {"  - [not, a, map]\n", {"A", "C"}, {{"<无 type>", 1}}},
  };
  for (const Case& c : cases) {
    const std::string body = std::string("proxies:\n") +
                             "  - {name: A, type: trojan, server: a, port: 443, password: x}\n" + c.middle +
                             "  - {name: C, type: trojan, server: c, port: 443, password: x}\n";
    ImportReport report;
    auto e = parse(body, report);
    std::vector<std::string> names;
    for (const OutboundCfg& o : e) names.push_back(o.name);
    EXPECT_EQ(names, c.names) << c.middle;
    EXPECT_EQ(report.total, 3u) << c.middle;
    EXPECT_EQ(report.skipped, c.skipped) << c.middle;
  }
  ImportReport report;
  auto e = parse("proxies:\n  - name: B\n    type: trojan\n    server: b\n    port: 443\n    password: a: b\n",
                 report);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].params.at("password"), "a: b");
}

TEST(ClashYaml, DeeplyNestedFlowMapsCostOnlyTheirItem) {
  std::string deep = "  - {name: D, type: trojan, server: d, port: 443, password: x, o: ";
  for (int i = 0; i < 200000; ++i) deep += "{k: ";
  deep += "v";
  for (int i = 0; i < 200000; ++i) deep += "}";
  deep += "}\n";
  ImportReport report;
  auto e = parse("proxies:\n" + deep + "  - {name: A, type: trojan, server: a, port: 443, password: x}\n", report);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].name, "D");
  EXPECT_EQ(e[1].name, "A");
}

TEST(ClashYaml, ValuesAndKeysStayAsWritten) {
  const std::string body = R"(proxies:
  - {"name": Q, type: trojan, server: q, port: 443, password: "'x'"}
  - {name: N, type: ss, server: n, port: 1, cipher: aes-128-gcm, password: ~, udp: null, plugin: null}
  - name: R
    type: trojan
    server: r
    port: 443
    password: x
    password: y
# a comment at the left margin ends the list
  - {name: Later, type: trojan, server: l, port: 443, password: x}
)";
  ImportReport report;
  auto e = parse(body, report);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(report.total, 3u);
  // A quoted key is read as its text; one pair of outer quotes goes.
  EXPECT_EQ(e[0].name, "Q");
  EXPECT_EQ(e[0].params.at("password"), "'x'");
  // "~" and "null" are texts like any other.
  EXPECT_EQ(sorted(e[1].params),
            (Params{{"cipher", "aes-128-gcm"}, {"password", "~"}, {"udp", "false"}, {"plugin", "null"}}));
  EXPECT_EQ(e[2].params.at("password"), "y");
}

// JSON is YAML: converters write the list with quoted keys, escaped
// strings, and as one flow sequence on the "proxies:" line.
TEST(ClashYaml, JsonFormsReadLikeTheirYaml) {
  const std::string yaml = R"(proxies:
  - name: A
    type: trojan
    server: a
    port: 443
    password: p"w/
    network: ws
    ws-opts:
      path: /ws
      headers:
        Host: h
    alpn:
      - h2
      - http/1.1
  - {name: "B \u00e9\ud83d\ude00", type: ss, server: b, port: 8388, cipher: aes-128-gcm, password: x}
)";
  const std::string a =
      R"({"name": "A", "type": "trojan", "server": "a", "port": 443, "password": "p\"w\/", "network": "ws", )"
      R"("ws-opts": {"path": "\/ws", "headers": {"Host": "h"}}, "alpn": ["h2", "http/1.1"]})";
  const std::string b =
      R"({"name": "B \u00e9\ud83d\ude00", "type": "ss", "server": "b", "port": 8388, "cipher": "aes-128-gcm", )"
      R"("password": "x"})";
  const std::pair<const char*, std::string> forms[] = {
      {"block items of flow maps", "proxies:\n  - " + a + "\n  - " + b + "\n"},
      {"one line", "proxies: [" + a + "," + b + "]\nrules: []\n"},
      {"one line, spaced, trailing comma", "proxies: [ " + a + " , " + b + " , ]\n"},
      {"over several lines", "port: 1\nproxies: [\n  " + a + ",\n  " + b + "\n]\nrules:\n  - MATCH,DIRECT\n"},
      {"a quoted list key", "\"port\": 1\n\"proxies\": [" + a + ", " + b + "]\n"},
      {"quoted block keys",
       "proxies:\n  - \"name\": A\n    'type': trojan\n    \"server\": a\n    \"port\": 443\n"
       "    \"password\": \"p\\\"w\\/\"\n    \"network\": ws\n    \"ws-opts\":\n      \"path\": /ws\n"
       "      \"headers\":\n        \"Host\": h\n    \"alpn\":\n      - \"h2\"\n      - 'http/1.1'\n  - " +
           b + "\n"},
  };
  ImportReport expectedReport;
  const auto expected = parse(yaml, expectedReport);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].params.at("password"), "p\"w/");
  EXPECT_EQ(expected[1].name, "B \xc3\xa9\xf0\x9f\x98\x80");
  for (const auto& [label, body] : forms) {
    SCOPED_TRACE(label);
    ImportReport report;
    auto e = parse(body, report);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(report.total, 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(e[i].name, expected[i].name);
      EXPECT_EQ(e[i].type, expected[i].type);
      EXPECT_EQ(e[i].server, expected[i].server);
      EXPECT_EQ(e[i].port, expected[i].port);
      EXPECT_EQ(sorted(e[i].params), sorted(expected[i].params));
    }
  }
}

TEST(ClashYaml, AFlowListKeepsTheReadersBounds) {
  const std::string item = R"({"name": "n", "type": "trojan", "server": "h", "port": 1, "password": "x"})";
  // The entry bound stops the list where it stands.
  std::string list = "proxies: [";
  for (int i = 0; i < 5; ++i) list += item + ",";
  list += "]\n";
  ImportReport bounded;
  EXPECT_EQ(parseClashYamlProxies(list, bounded, 3).size(), 3u);
  EXPECT_TRUE(bounded.truncated);
  EXPECT_EQ(bounded.total, 3u);

  // A nesting too deep, a bracket and a quote in a value, an element that is
  // no map and an unclosed list each cost at most their element.
  std::string deep = R"({"name": "D", "type": "trojan", "server": "d", "port": 1, "password": "x", "o": )";
  for (int i = 0; i < 100000; ++i) deep += "{\"k\": ";
  deep += "1";
  for (int i = 0; i < 100000; ++i) deep += "}";
  deep += "}";
  const std::string odd = R"({"name": "Q", "type": "trojan", "server": "q", "port": 1, "password": "]}, {\"["})";
  ImportReport report;
  auto e = parseClashYamlProxies("proxies: [" + deep + ", " + odd + ", [1, 2], \"text\", " + item, report);
  std::vector<std::string> names;
  for (const OutboundCfg& o : e) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"D", "Q", "n"}));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1].params.at("password"), "]}, {\"[");
  EXPECT_EQ(report.total, 5u);
  EXPECT_EQ(report.skipped, (std::unordered_map<std::string, uint64_t>{{"<无 type>", 2}}));
}

TEST(ClashYaml, DialerProxyBecomesTheChain) {
  for (const std::string body :
       {std::string("proxies:\n  - {name: A, type: trojan, server: a, port: 443, password: x, dialer-proxy: B}\n"),
        std::string("proxies:\n  - name: A\n    type: trojan\n    server: a\n    port: 443\n    password: x\n"
                    "    dialer-proxy: \"B\"\n")}) {
    ImportReport report;
    auto e = parse(body, report);
    ASSERT_EQ(e.size(), 1u) << body;
    EXPECT_EQ(e[0].params.at("underlying-proxy"), "B") << body;
  }
}

// A key no reader takes is counted per source; an item whose certificate pin
// or CA cannot be honoured is refused, never built to connect unchecked.
TEST(ClashYaml, UnreadKeysAreCountedAndUnhonouredSecurityKeysRefuse) {
  const std::string body = R"(proxies:
  - {name: pinned, type: trojan, server: t, port: 443, password: x, skip-cert-verify: true, fingerprint: "ab:cd"}
  - {name: ca, type: trojan, server: t, port: 443, password: x, ca-str: "-----BEGIN"}
  - {name: reality, type: trojan, server: t, port: 443, password: x, reality-opts: {public-key: k}}
  - {name: vpin, type: vless, server: v, port: 443, uuid: u, tls: true, fingerprint: "ab"}
  - {name: hy, type: hysteria2, server: h, port: 443, password: p, fingerprint: "ab", tfo: true}
  - {name: a, type: trojan, server: t, port: 443, password: x, udp: true, tfo: true}
  - {name: b, type: trojan, server: t, port: 443, password: x, udp: true, ws-opts: {}}
  - {name: c, type: trojan, server: t, port: 443, password: x, udp: false}
  - {name: r, type: vless, server: v, port: 443, uuid: u, tls: true, udp: true, reality-opts: {public-key: k}}
  - {name: enc, type: vless, server: v, port: 443, uuid: u, encryption: mlkem768x25519plus.native.0rtt.abc}
  - {name: encnone, type: vless, server: v, port: 443, uuid: u, encryption: none}
)";
  ImportReport report;
  auto entries = parse(body, report);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"hy", "a", "b", "c", "r", "encnone"}));
  EXPECT_EQ(entries[0].params.at("pin-sha256"), "ab");  // hysteria2 does honour its pin
  EXPECT_EQ(report.skipped, (std::unordered_map<std::string, uint64_t>{
                                {"trojan(fingerprint 未支持：不能照办的安全设置)", 1},
                                {"trojan(ca-str 未支持：不能照办的安全设置)", 1},
                                {"trojan(public-key 未支持：不能照办的安全设置)", 1},
                                {"vless(fingerprint 未支持：不能照办的安全设置)", 1},
                                {"vless(encryption 未支持)", 1},
                            }));
  // UDP that these protocols always carry, and TLS under REALITY, ask for
  // nothing unread; a udp: false would switch off what they cannot.
  EXPECT_EQ(report.unread.keys, (std::map<std::string, uint64_t>{{"tfo", 2}, {"udp", 1}}));
  EXPECT_EQ(report.unread.other, 0u);

  // Distinct keys are counted up to a bound; the rest only as a number.
  std::string many = "proxies:\n";
  for (size_t i = 0; i < UnreadKeyTally::kMaxKeys + 5; ++i)
    many += "  - {name: n" + std::to_string(i) + ", type: trojan, server: t, port: 1, password: x, k" +
            std::to_string(i) + ": v}\n";
  ImportReport bounded;
  EXPECT_EQ(parse(many, bounded).size(), UnreadKeyTally::kMaxKeys + 5);
  EXPECT_EQ(bounded.unread.keys.size(), UnreadKeyTally::kMaxKeys);
  EXPECT_EQ(bounded.unread.other, 5u);
}

}  // namespace
}  // namespace quor::subscription

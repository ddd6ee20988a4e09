#include "subscription/import_rules.h"

#include <gtest/gtest.h>

#include <map>

#include "core/encoding.h"
#include "subscription/xhttp_settings.h"

namespace quor::subscription {
namespace {

TEST(ImportRules, TransportsAndBooleanWords) {
  for (const char* w : {"", "nonsense", "tcp", "raw", "ws", "xhttp", "splithttp"}) EXPECT_TRUE(transportSupported(w)) << w;
  for (const char* w : {"grpc", "h2", "http", "httpupgrade", "quic", "kcp", "mkcp"}) EXPECT_FALSE(transportSupported(w)) << w;
  for (const char* w : {"1", "true", "yes"}) EXPECT_TRUE(parseBoolWord(w)) << w;
  for (const char* w : {"True", "on", "2", ""}) EXPECT_FALSE(parseBoolWord(w)) << w;
}

TEST(ImportRules, EchValueIsAConfigListOrADnsName) {
  std::string list = base64Encode(std::string_view("\x00\x03" "abc", 5));
  std::string withPlus = base64Encode(std::string_view("\x00\x04\x00\xfb\xef\xbe", 6));
  ASSERT_NE(withPlus.find('+'), std::string::npos);
  std::string spaced = withPlus;
  for (char& c : spaced)
    if (c == '+') c = ' ';
  struct Case {
    std::string value;
    std::map<std::string, std::string> params;
  };
  const std::vector<Case> cases = {
      {list, {{"ech-config", list}}},
      {spaced, {{"ech-config", withPlus}}},
      {base64Encode(std::string_view("abc")), {{"ech", "true"}, {"ech-query-name", "YWJj"}}},
      {base64Encode(std::string_view("\x00\x09" "abc", 5)), {{"ech", "true"}, {"ech-query-name", "AAlhYmM="}}},
      {"cloudflare-ech.com https://doh.example/dns-query",
       {{"ech", "true"}, {"ech-query-name", "cloudflare-ech.com"}}},
      {"https://doh.example/dns-query", {{"ech", "true"}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ParamMap p;
    applyEchParam(c.value, p);
    using Sorted = std::map<std::string, std::string>;
    EXPECT_EQ(Sorted(p.begin(), p.end()), c.params);
  }
  EXPECT_FALSE(echNeedsDnsLookup({{"ech", "true"}, {"ech-config", ""}}));
  EXPECT_FALSE(echNeedsDnsLookup({{"ech", "1"}}));
  EXPECT_TRUE(echNeedsDnsLookup({{"ech", "true"}}));
}

TEST(ImportRules, ScalarsLinesPortsAndDecoding) {
  EXPECT_EQ(unquoteYamlScalar("  \"word\" "), "word");
  EXPECT_EQ(unquoteYamlScalar("\"mixed'"), "\"mixed'");
  EXPECT_EQ(unquoteYamlScalar("''"), "");
  EXPECT_TRUE(looksLikeProxyLines("# comment\nHK = VMess, h, 443, username=x\n"));
  EXPECT_FALSE(looksLikeProxyLines("HK = vless\n"));
  EXPECT_FALSE(looksLikeProxyLines("vless://id@h:443?a=b,c\n"));
  EXPECT_EQ(parsePortRangeStart("2000-3000"), 2000u);
  EXPECT_EQ(parsePortRangeStart("0"), 0u);
  EXPECT_EQ(parsePortRangeStart("70000"), 0u);
  EXPECT_EQ(parsePortRangeStart("-5"), 0u);
  EXPECT_EQ(percentDecode("%2Fa%2fb+c%zz%"), "/a/b c%zz%");
  EXPECT_EQ(percentDecodeComponent("p%2Bq+r%"), "p+q+r%");
}

TEST(XhttpExtra, MembersFlattenAndUnimplementedKeysRefuse) {
  struct Case {
    std::string extra;
    bool ok;
    std::string detail;
    std::map<std::string, std::string> params;
  };
  const std::vector<Case> cases = {
      {"[1]", false, "extra 不是 JSON 对象", {}},
      {"\"s\"", false, "extra 不是 JSON 对象", {}},
      {"{broken", false, "extra 不是 JSON 对象", {}},
      {"{}", true, "", {}},
      {R"({"xPaddingBytes":"100-1000","noGRPCHeader":false,"scMinPostsIntervalMs":30.9,
          "xmux":{"maxConcurrency":"16-32","hKeepAlivePeriod":15},"headers":{"X-Key":"v","bad":1}})",
       true,
       "",
       {{"xhttp-padding", "100-1000"},
        {"xhttp-no-grpc-header", "false"},
        {"xhttp-min-post-interval", "30"},
        {"xhttp-mux-concurrency", "16-32"},
        {"xhttp-keepalive", "15"},
        {"xhttp-header-x-key", "v"}}},
      {R"({"seqPlacement":"x","xPaddingObfsMode":true})", false, "含未实现项 xPaddingObfsMode", {}},
      {R"({"downloadSettings":{"address":"d","port":443,"network":"ws","security":"reality"}})",
       true,
       "",
       {{"download-server", "d"}, {"download-port", "443"}, {"download-network", "ws"}, {"download-reality", "true"}}},
      {R"({"downloadSettings":{"security":"none","network":"xhttp","xhttpSettings":{"path":"/d","extra":{"xPaddingBytes":"1-2"}}}})",
       true,
       "",
       {{"download-tls", "false"}, {"download-xhttp-path", "/d"}, {"download-xhttp-padding", "1-2"}}},
      {R"({"downloadSettings":{"security":"tls","tlsSettings":{"serverName":"s","allowInsecure":"true","alpn":["h2",1,"h3"]}}})",
       true,
       "",
       {{"download-sni", "s"}, {"download-alpn", "h2,h3"}}},
      {R"({"downloadSettings":{"xhttpSettings":{"sessionIdTable":1}}})", false, "含未实现项 sessionIdTable",
       {{"download-tls", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    ParamMap p;
    std::string detail;
    EXPECT_EQ(applyXhttpExtra(c.extra, p, detail), c.ok);
    EXPECT_EQ(detail, c.detail);
    using Sorted = std::map<std::string, std::string>;
    EXPECT_EQ(Sorted(p.begin(), p.end()), c.params);
  }
}

}  // namespace
}  // namespace quor::subscription

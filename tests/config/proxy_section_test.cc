#include "config/proxy_section.h"

#include <gtest/gtest.h>

#include "config/parse_capture.h"

namespace quor {
namespace {

using test::parseCollecting;
using Params = std::unordered_map<std::string, std::string>;

TEST(ProxySection, Lines) {
  struct Case {
    const char* line;
    const char* type;
    const char* server;
    uint16_t port;
    Params params;
  };
  const Case cases[] = {
      {"p = ss, 127.0.0.1, 8388, cipher=aes-128-gcm", "ss", "127.0.0.1", 8388, {{"cipher", "aes-128-gcm"}}},
      {"p = http, 127.0.0.1, 3128, user, \"pw\"", "http", "127.0.0.1", 3128, {{"username", "user"}, {"password", "pw"}}},
      {"p = HTTP, 127.0.0.1, 3128, user, pw", "HTTP", "127.0.0.1", 3128, {}},
      {"p = socks5, 127.0.0.1, 1080, username=x, user, pw", "socks5", "127.0.0.1", 1080,
       {{"username", "x"}, {"password", "pw"}}},
      {"p = socks5, 127.0.0.1, 1080, user, pw, username=x", "socks5", "127.0.0.1", 1080,
       {{"username", "x"}, {"password", "pw"}}},
      {"p = socks5-tls, 127.0.0.1, 1080, u, p, extra", "socks5-tls", "127.0.0.1", 1080,
       {{"username", "u"}, {"password", "p"}}},
      {"p = vless, 127.0.0.1, 443, stray, uuid=u", "vless", "127.0.0.1", 443, {{"uuid", "u"}}},
      {"p = ss, 127.0.0.1, 70000", "ss", "127.0.0.1", 0, {}},
      {"p = ss, 127.0.0.1, abc", "ss", "127.0.0.1", 0, {}},
      {"p = ss, 127.0.0.1, 443abc", "ss", "127.0.0.1", 443, {}},
      {"p = trojan", "trojan", "", 0, {}},
      {"p = trojan, 127.0.0.1, 443, sni = \"a,b\" , sni=c", "trojan", "127.0.0.1", 443, {{"sni", "c"}}},
      {"p = ws, 127.0.0.1, 80, path=\"/x,y\"", "ws", "127.0.0.1", 80, {{"path", "/x,y"}}},
      {"p = ss, , 8388", "ss", "", 8388, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto p = parseCollecting(std::string("[Proxy]\n") + c.line);
    EXPECT_TRUE(p.warnings.empty());
    ASSERT_EQ(p.config.proxies.size(), 1u);
    const OutboundCfg& o = p.config.proxies[0];
    EXPECT_EQ(o.name, "p");
    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.params, c.params);
    EXPECT_TRUE(o.provider.empty() && o.overridden.empty());
  }
}

TEST(ProxySection, EmptyValueAndDuplicates) {
  auto p = parseCollecting("[Proxy]\nempty =\nnoeq\na = ss, 127.0.0.1, 1\na = ss, 127.0.0.2, 2\n");
  ASSERT_EQ(p.config.proxies.size(), 2u);
  EXPECT_EQ(p.config.proxies[0].server, "127.0.0.1");
  EXPECT_EQ(p.config.proxies[1].server, "127.0.0.2");
  EXPECT_TRUE(p.warnings.empty());
}

}  // namespace
}  // namespace quor

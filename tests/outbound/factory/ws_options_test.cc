#include "outbound/factory/ws_options.h"

#include <gtest/gtest.h>

#include "core/system_resolver.h"
#include "core/tcp_dialer.h"

namespace quor {
namespace {

OutboundCfg wsEntry(std::unordered_map<std::string, std::string> params) {
  OutboundCfg e;
  e.name = "p";
  e.type = "vless";
  e.server = "192.0.2.1";
  e.port = 443;
  e.params = std::move(params);
  return e;
}

TEST(WsOptions, ReadFromTheEntry) {
  EXPECT_FALSE(readWsOptions(wsEntry({})));
  EXPECT_FALSE(readWsOptions(wsEntry({{"network", "WS"}})));  // exact, lower case only
  EXPECT_FALSE(readWsOptions(wsEntry({{"network", "tcp"}, {"ws-path", "/x"}})));

  auto o = readWsOptions(wsEntry({{"network", "ws"}}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->path, "/");
  EXPECT_EQ(o->host, "");
  EXPECT_TRUE(o->headers.empty());
  EXPECT_EQ(o->handshakeTimeoutMs, 10000u);

  o = readWsOptions(wsEntry({{"network", "ws"}, {"ws-path", "ray?ed=2048"}, {"sni", "front.example"},
                           {"ws-user-agent", "Mozilla/5.0"}}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->path, "ray?ed=2048");  // as written; the dialer adds the '/'
  EXPECT_EQ(o->host, "front.example");
  ASSERT_EQ(o->headers.size(), 1u);
  EXPECT_EQ(o->headers[0].first, "User-Agent");
  EXPECT_EQ(o->headers[0].second, "Mozilla/5.0");

  o = readWsOptions(wsEntry({{"network", "ws"}, {"ws-host", "cdn.example"}, {"sni", "front.example"}, {"ws-user-agent", ""}}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->host, "cdn.example");
  EXPECT_TRUE(o->headers.empty());
}

TEST(WsOptions, BuildWrapsOnlyWebSocketEntries) {
  auto loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer base(*loop, resolver);
  std::unique_ptr<Dialer> slot;
  EXPECT_EQ(buildWsDialer(*loop, wsEntry({}), slot, base), &base);
  EXPECT_FALSE(slot);
  Dialer* d = buildWsDialer(*loop, wsEntry({{"network", "ws"}, {"ws-path", "/a"}}), slot, base);
  ASSERT_NE(d, &base);
  EXPECT_EQ(d, slot.get());
  ASSERT_NE(dynamic_cast<WsDialer*>(d), nullptr);
  EXPECT_EQ(dynamic_cast<WsDialer*>(d)->config().path, "/a");
  Dialer* again = buildWsDialer(*loop, wsEntry({{"network", "ws"}, {"ws-path", "/b"}}), slot, base);
  EXPECT_EQ(again, slot.get());
  EXPECT_EQ(dynamic_cast<WsDialer*>(again)->config().path, "/b");
}

}  // namespace
}  // namespace quor

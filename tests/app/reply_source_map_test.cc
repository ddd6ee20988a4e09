#include "app/reply_source_map.h"

#include <gtest/gtest.h>

namespace quor::app {
namespace {

Endpoint ep(const char* ip, uint16_t port) { return Endpoint::fromIp(ip, port, false); }

TEST(ReplySourceMap, RepliesComeFromWhereTheClientSent) {
  ReplySourceMap m;
  Endpoint client = ep("10.0.0.2", 40000);
  m.remember(client, ep("198.18.0.7", 53), Endpoint::fromHost("dns.test", 53));  // a fake IP
  m.remember(client, ep("10.9.0.1", 123), ep("10.9.0.1", 123));
  struct Case {
    Endpoint sender, want;
    const char* why;
  } cases[] = {
      {ep("10.9.0.1", 123), ep("10.9.0.1", 123), "a real destination answers as itself"},
      {ep("203.0.113.5", 53), ep("198.18.0.7", 53), "the real host behind the fake IP answers as the fake IP"},
      {ep("203.0.113.5", 99), ep("203.0.113.5", 99), "no destination on that port: unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.replySource(client, c.sender), c.want) << c.why;
  EXPECT_EQ(m.replySource(ep("10.0.0.3", 1), ep("203.0.113.5", 53)), ep("203.0.113.5", 53));
  m.clear();
  EXPECT_EQ(m.replySource(client, ep("203.0.113.5", 53)), ep("203.0.113.5", 53));
}

}  // namespace
}  // namespace quor::app

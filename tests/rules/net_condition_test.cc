// Network-condition syntax, the stored network and the wildcard test.
#include <gtest/gtest.h>

#include "rules/net_condition.h"

namespace quor {
namespace {

TEST(NetCondition, Parse) {
  struct Case {
    const char* text;
    bool ok;
    int kind;
    const char* value;
  } cases[] = {
      {"Home:5G", true, NetCondition::Ssid, "Home:5G"},
      {" ssid : Office ", true, NetCondition::Ssid, "Office"},
      {"bssid:AA:BB:*", true, NetCondition::Bssid, "AA:BB:*"},
      {"Router: 192.168.1.1", true, NetCondition::Router, "192.168.1.1"},
      {"TYPE:wifi", true, NetCondition::Type, "wifi"},
      {"TYPE:", false, 0, ""},
      {"   ", false, 0, ""},
      {":x", true, NetCondition::Ssid, ":x"},
  };
  for (const auto& c : cases) {
    NetCondition n;
    ASSERT_EQ(NetCondition::parse(c.text, n), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(n.kind, c.kind) << c.text;
    EXPECT_EQ(n.value, c.value) << c.text;
  }
}

TEST(NetCondition, Matches) {
  NetworkState net;
  auto cond = [](const char* text) {
    NetCondition c;
    EXPECT_TRUE(NetCondition::parse(text, c)) << text;
    return c;
  };
  EXPECT_FALSE(NetCondition::matchesPattern(cond("*"), net));  // nothing reported yet
  EXPECT_TRUE(net.update("WiFi", "Office", "AA:BB:CC:DD:EE:FF", "192.168.1.1"));
  EXPECT_EQ(net.type, "WIFI");
  EXPECT_EQ(net.bssid, "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(NetCondition::matchesPattern(cond("TYPE:wifi"), net));
  EXPECT_FALSE(NetCondition::matchesPattern(cond("SSID:office"), net));
  EXPECT_TRUE(NetCondition::matchesPattern(cond("Off?ce"), net));
  EXPECT_TRUE(NetCondition::matchesPattern(cond("BSSID:AA:BB:*"), net));
  EXPECT_FALSE(NetCondition::matchesPattern(cond("BSSID:AA:BB"), net));
  EXPECT_TRUE(NetCondition::matchesPattern(cond("ROUTER:192.168.*.1"), net));

  uint64_t gen = net.generation;
  EXPECT_FALSE(net.update("wifi", "Office", "aa:bb:cc:dd:ee:ff", "192.168.1.1"));
  EXPECT_EQ(net.generation, gen);
  EXPECT_TRUE(net.update("ethernet", "", "", "10.0.0.1"));
  EXPECT_EQ(net.generation, gen + 1);
  // A wired connection has no SSID: even '*' does not match it.
  EXPECT_FALSE(NetCondition::matchesPattern(cond("*"), net));
}

}  // namespace
}  // namespace quor

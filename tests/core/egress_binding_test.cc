#include "core/egress_binding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/interface_table.h"
#include "support/netns.h"

namespace quor {
namespace {

TEST(EgressBinding, InterfaceTextIsAnIndexOrAName) {
  uint32_t lo = if_nametoindex("lo");
  struct Case {
    const char* text;
    uint32_t want;
  } cases[] = {{"lo", lo}, {"7", 7}, {"0", 0}, {"", 0}, {"no-such-if0", 0}, {"99999999999", 0}};
  for (auto& c : cases) EXPECT_EQ(interfaceIndexFromText(c.text), c.want) << c.text;
}

TEST(EgressBinding, BindsByIndexAndTheHookReplacesBinding) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_TRUE(bindToInterface(s, false, 0));
  EXPECT_FALSE(bindToInterface(s, false, 999999));
  uint32_t lo = if_nametoindex("lo");
  EXPECT_TRUE(bindToInterface(s, false, lo));
  int hooked = -1;
  socketHook = [&](Socket fd) {
    hooked = fd;
    return false;
  };
  EXPECT_FALSE(bindToInterface(s, false, 0));
  EXPECT_EQ(hooked, s);
  socketHook = nullptr;
  close(s);
}

class EgressNs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::canUseNetNs()) GTEST_SKIP() << "needs root and iproute2";
    ns = std::make_unique<test::NetNs>();
    ASSERT_TRUE(ns->ok());
  }
  // A veth pair with both ends up (carrier on) and an address on the near end.
  void link(const std::string& name, const std::string& net) {
    ASSERT_TRUE(ns->ip("link add " + name + " type veth peer name " + name + "p"));
    ASSERT_TRUE(ns->ip("link set " + name + " up"));
    ASSERT_TRUE(ns->ip("link set " + name + "p up"));
    ASSERT_TRUE(ns->ip("addr add " + net + ".1/24 dev " + name));
  }
  std::unique_ptr<test::NetNs> ns;
};

TEST_F(EgressNs, DefaultEgressIsTheLowestMetricRouteWithAGatewayOnAUsableInterface) {
  link("ea", "10.1.0");
  link("eb", "10.2.0");
  ASSERT_TRUE(ns->ip("route add default via 10.1.0.2 dev ea metric 200"));
  ASSERT_TRUE(ns->ip("route add default via 10.2.0.2 dev eb metric 100"));
  ASSERT_TRUE(ns->ip("route add default dev ea metric 5"));  // no gateway: not an egress
  uint32_t ea = 0, eb = 0, picked = 0, pickedWithTun = 0, pickedAfterDown = 0;
  ns->run([&] {
    ea = if_nametoindex("ea");
    eb = if_nametoindex("eb");
    picked = defaultEgressIfIndex();
    // A TUN adapter with a better default route must never become our egress.
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, "qtun0", 6);
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &ifr), 0);
    ASSERT_TRUE(ns->ip("link set qtun0 up"));
    ASSERT_TRUE(ns->ip("addr add 10.3.0.1/24 dev qtun0"));
    ASSERT_TRUE(ns->ip("route add default via 10.3.0.2 dev qtun0 metric 10"));
    pickedWithTun = defaultEgressIfIndex();
    close(tun);
    ASSERT_TRUE(ns->ip("link set eb down"));
    pickedAfterDown = defaultEgressIfIndex();
  });
  EXPECT_EQ(picked, eb);
  EXPECT_EQ(pickedWithTun, eb);
  EXPECT_EQ(pickedAfterDown, ea);
}

TEST_F(EgressNs, NoDefaultRouteMeansNoEgress) {
  link("ea", "10.1.0");
  uint32_t picked = 1;
  ns->run([&] { picked = defaultEgressIfIndex(); });
  EXPECT_EQ(picked, 0u);
}

TEST_F(EgressNs, InterfaceTableNamesTheAdapterAndRefreshesLazily) {
  link("ea", "10.1.0");
  ns->run([&] {
    InterfaceTable table;
    const uint64_t t0 = 1000000;
    EXPECT_EQ(table.findAt("10.1.0.1", t0), "ea");
    EXPECT_EQ(table.findAt("127.0.0.1", t0), "lo");
    EXPECT_EQ(table.findAt("", t0), "");
    ASSERT_TRUE(ns->ip("addr add 10.1.0.7/24 dev ea"));
    EXPECT_EQ(table.findAt("10.1.0.7", t0 + 1000), "");  // a miss refreshes only after 5 s
    EXPECT_EQ(table.findAt("10.1.0.7", t0 + 5000), "ea");
    ASSERT_TRUE(ns->ip("addr del 10.1.0.1/24 dev ea"));
    EXPECT_EQ(table.findAt("10.1.0.1", t0 + 6000), "ea");   // known addresses are cached
    EXPECT_EQ(table.findAt("10.1.0.1", t0 + 35000), "");    // for at most 30 s
  });
}

}  // namespace
}  // namespace quor

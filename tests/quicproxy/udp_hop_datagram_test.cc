#include "quicproxy/udp_hop_datagram.h"

#include <gtest/gtest.h>

#include <set>

#include "core/event_loop.h"
#include "core/udp_socket.h"
#include "support/live_net.h"

namespace quor {
namespace {

// Server sockets on 127.0.0.1 for the ports a range names.
struct Servers {
  std::vector<std::unique_ptr<UdpSocket>> socks;
  std::vector<uint16_t> ports;
  Servers(int n, const char* host) {
    for (int i = 0; i < n; ++i) {
      uint16_t p = 0;
      socks.push_back(UdpSocket::bind(host, 0, p));
      if (!socks.back()) return;
      ports.push_back(p);
    }
  }
  PortRanges ranges() const {
    PortRanges r;
    for (uint16_t p : ports) r.ranges.emplace_back(p, p);
    return r;
  }
  // Index of the socket that got a packet, with its sender; -1 for none.
  int receive(Endpoint& from, std::string& data) {
    char buf[2048];
    for (size_t i = 0; i < socks.size(); ++i) {
      IoResult r = socks[i]->recvFrom(buf, sizeof(buf), from);
      if (r.isOk()) {
        data.assign(buf, r.bytes);
        return int(i);
      }
    }
    return -1;
  }
};

TEST(UdpHop, PortsMapAcrossRangesAndEveryHopMoves) {
  auto loop = createEventLoop();
  PortRanges pr;
  ASSERT_TRUE(parsePortRanges("20000-20002,443", pr));
  EXPECT_EQ(pr.count(), 4u);
  EXPECT_EQ(pr.portAt(3), 443);
  auto d = UdpHopDatagram::create(*loop, "127.0.0.1", false, pr, 60000, "n");
  ASSERT_TRUE(d);
  std::set<uint16_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint16_t before = d->currentPort();
    d->hop();
    EXPECT_NE(d->currentPort(), before);
    seen.insert(d->currentPort());
  }
  EXPECT_EQ(seen, (std::set<uint16_t>{443, 20000, 20001, 20002}));

  PortRanges one;
  ASSERT_TRUE(parsePortRanges("5000", one));
  auto single = UdpHopDatagram::create(*loop, "127.0.0.1", false, one, 60000, "");
  ASSERT_TRUE(single);
  Socket s0 = single->socket();
  single->hop();
  EXPECT_EQ(single->currentPort(), 5000);
  EXPECT_NE(single->socket(), s0);  // the socket is replaced all the same

  EXPECT_FALSE(UdpHopDatagram::create(*loop, "127.0.0.1", false, one, 0, ""));
  EXPECT_FALSE(UdpHopDatagram::create(*loop, "127.0.0.1", false, PortRanges{}, 1000, ""));
  EXPECT_FALSE(UdpHopDatagram::create(*loop, "", false, one, 1000, ""));
}

TEST(UdpHop, RepliesFromTheServerOnEitherSocketOthersDropped) {
  auto loop = createEventLoop();
  Servers srv(2, "::1");
  if (srv.ports.size() != 2) GTEST_SKIP() << "no IPv6 loopback";
  // The profile's literal is not the canonical form the replies carry.
  auto d = UdpHopDatagram::create(*loop, "0:0:0:0:0:0:0:1", true, srv.ranges(), 60000, "t");
  ASSERT_TRUE(d);
  int readable = 0;
  d->setReadyCallback([&](uint32_t) { ++readable; });
  ASSERT_TRUE(d->sendTo("one", 3, Endpoint::fromIp("0:0:0:0:0:0:0:1", 443, true)).isOk());
  Endpoint from;
  std::string data;
  int idx = -1;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return (idx = srv.receive(from, data)) >= 0; }));
  EXPECT_EQ(data, "one");
  EXPECT_EQ(srv.ports[idx], d->currentPort());
  const Endpoint oldClient = from;
  d->hop();
  // A reply to the socket from before the hop is still delivered, reported from port 443.
  srv.socks[idx]->sendTo("late", 4, oldClient);
  char buf[64];
  Endpoint src;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return readable > 0; }));  // the previous socket is still watched
  IoResult r = d->recvFrom(buf, sizeof(buf), src);
  ASSERT_TRUE(r.isOk());
  EXPECT_EQ(std::string(buf, r.bytes), "late");
  EXPECT_EQ(src.port, 443);
}

TEST(UdpHop, PacketsFromAnotherAddressAreNeverDelivered) {
  auto loop = createEventLoop();
  Servers srv(1, "127.0.0.1");
  ASSERT_EQ(srv.ports.size(), 1u);
  auto d = UdpHopDatagram::create(*loop, "127.0.0.1", false, srv.ranges(), 60000, "");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->sendTo("hi", 2, Endpoint::fromIp("127.0.0.1", 443, false)).isOk());
  Endpoint client;
  std::string data;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return srv.receive(client, data) >= 0; }));
  uint16_t sp = 0;
  auto stranger = UdpSocket::bind("127.0.0.2", 0, sp);
  ASSERT_TRUE(stranger);
  stranger->sendTo("evil", 4, client);
  testing::runUntil(*loop, [] { return false; }, 50);  // give the stray packet time to arrive
  srv.socks[0]->sendTo("good", 4, client);
  char buf[64];
  Endpoint src;
  IoResult r;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return (r = d->recvFrom(buf, sizeof(buf), src)).isOk(); }));
  EXPECT_EQ(std::string(buf, r.bytes), "good");
  EXPECT_EQ(src.port, 443);
}

}  // namespace
}  // namespace quor

#include "core/udp_socket.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "core/config_diagnostics.h"
#include "core/egress_binding.h"

namespace quor {
namespace {

TEST(UdpSocket, BindReportsThePortAndRefusesAPortInUse) {
  uint16_t port = 0;
  auto a = UdpSocket::bind("127.0.0.1", 0, port);
  ASSERT_TRUE(a);
  EXPECT_NE(port, 0);
  ConfigDiagnostics diag;
  uint16_t again = 0;
  EXPECT_FALSE(UdpSocket::bind("127.0.0.1", port, again));
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "UDP port 127.0.0.1:" + std::to_string(port) +
                                         " is already in use (another quor still running? or another program holds "
                                         "this port)");
  EXPECT_FALSE(UdpSocket::bind("example.com", 0, again));  // names are not resolved
  ASSERT_EQ(diag.entries.size(), 2u);
  EXPECT_EQ(diag.entries[1].message, "udp: listen address 'example.com' is not an IP address (write an IPv4 address, "
                                     "an IPv6 address in brackets, or localhost)");
  EXPECT_TRUE(UdpSocket::bind("localhost", 0, again));
  EXPECT_TRUE(UdpSocket::bind("[::1]", 0, again));
}

TEST(UdpSocket, OversizeDatagramAnswersIoAndTheNextOneStillArrives) {
  uint16_t port = 0;
  auto server = UdpSocket::bind("127.0.0.1", 0, port);
  auto client = UdpSocket::open(false, 0, false);
  ASSERT_TRUE(server && client);
  Endpoint to = Endpoint::fromIp("127.0.0.1", port, false);
  std::string big(100, 'b');
  ASSERT_EQ(client->sendTo(big.data(), big.size(), to).bytes, 100u);
  ASSERT_EQ(client->sendTo("", 0, to).error, Error::Ok);
  ASSERT_EQ(client->sendTo("small", 5, to).bytes, 5u);

  char buf[50];
  Endpoint from;
  IoResult r = server->recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(r.error, Error::Io);  // cut short would corrupt the payload
  EXPECT_EQ(r.bytes, 0u);
  r = server->recvFrom(buf, sizeof buf, from);
  EXPECT_EQ(r.error, Error::Ok);  // an empty datagram is a datagram
  EXPECT_EQ(r.bytes, 0u);
  r = server->recvFrom(buf, sizeof buf, from);
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(std::string(buf, r.bytes), "small");
  EXPECT_EQ(from.ip, "127.0.0.1");
  EXPECT_NE(from.port, 0);
  EXPECT_EQ(server->recvFrom(buf, sizeof buf, from).error, Error::Again);
}

TEST(UdpSocket, SendToANameOrBadTextSendsNothing) {
  auto s = UdpSocket::open(false, 0, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->sendTo("x", 1, Endpoint::fromHost("example.test", 53)).error, Error::Config);
  EXPECT_EQ(s->sendTo("x", 1, Endpoint::fromIp("not-an-ip", 53, false)).error, Error::Config);
}

// The socket keeps the last target's address: every change of target, and a
// refused one between, must still reach the right peer.
TEST(UdpSocket, EachDatagramReachesItsOwnTargetAsTargetsChange) {
  uint16_t pa = 0, pb = 0;
  auto a = UdpSocket::bind("127.0.0.1", 0, pa);
  auto b = UdpSocket::bind("127.0.0.1", 0, pb);
  auto client = UdpSocket::open(false, 0, false);
  ASSERT_TRUE(a && b && client);
  const Endpoint toA = Endpoint::fromIp("127.0.0.1", pa, false), toB = Endpoint::fromIp("127.0.0.1", pb, false);
  ASSERT_EQ(client->sendTo("a1", 2, toA).bytes, 2u);
  ASSERT_EQ(client->sendTo("b1", 2, toB).bytes, 2u);
  ASSERT_EQ(client->sendTo("a2", 2, toA).bytes, 2u);
  EXPECT_EQ(client->sendTo("x", 1, Endpoint::fromIp("not-an-ip", pa, false)).error, Error::Config);
  ASSERT_EQ(client->sendTo("a3", 2, toA).bytes, 2u);
  ASSERT_EQ(client->sendTo("b2", 2, Endpoint::fromIp("127.0.0.1", pb, true)).error, Error::Config);  // not IPv6 text
  ASSERT_EQ(client->sendTo("b3", 2, toB).bytes, 2u);
  auto drain = [](UdpSocket& s) {
    std::string got;
    char buf[8];
    Endpoint from;
    for (IoResult r; (r = s.recvFrom(buf, sizeof buf, from)).error == Error::Ok;) got += std::string(buf, r.bytes) + " ";
    return got;
  };
  EXPECT_EQ(drain(*a), "a1 a2 a3 ");
  EXPECT_EQ(drain(*b), "b1 b3 ");
}

TEST(UdpSocket, IPv6Works) {
  uint16_t port = 0;
  auto server = UdpSocket::bind("::1", 0, port);
  auto client = UdpSocket::open(true, 0, false);
  ASSERT_TRUE(server && client);
  ASSERT_EQ(client->sendTo("six", 3, Endpoint::fromIp("::1", port, true)).bytes, 3u);
  char buf[8];
  Endpoint from;
  IoResult r = server->recvFrom(buf, sizeof buf, from);
  ASSERT_EQ(r.error, Error::Ok);
  EXPECT_EQ(from.ip, "::1");
  EXPECT_TRUE(from.ipv6);
}

TEST(UdpSocket, OpenWithAMissingInterfaceIsRefusedOnlyWhenStrict) {
  EXPECT_FALSE(UdpSocket::open(false, 999999, true));
  EXPECT_TRUE(UdpSocket::open(false, 999999, false));
  uint32_t lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto s = UdpSocket::open(false, lo, true);
  ASSERT_TRUE(s);
  int bound = 0;
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockopt(s->socket(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len), 0);
  EXPECT_EQ(static_cast<uint32_t>(bound), lo);
}

// A port nobody holds: the kernel answers with ICMP port unreachable, which
// only a socket tied to that peer hears, once per ICMP.
TEST(UdpSocket, OnlyAConnectedSocketHearsARefusalAndOnlyOnce) {
  uint16_t port = 0;
  { auto gone = UdpSocket::bind("127.0.0.1", 0, port); }
  Endpoint peer = Endpoint::fromIp("127.0.0.1", port, false);
  for (bool connected : {true, false}) {
    auto s = UdpSocket::open(false, 0, false);
    ASSERT_TRUE(s);
    if (connected) {
      ASSERT_TRUE(s->connectPeer(peer));
    }
    ASSERT_EQ(s->sendTo("x", 1, peer).error, Error::Ok);
    pollfd p{s->socket(), POLLIN, 0};
    int ready = ::poll(&p, 1, connected ? 2000 : 300);
    char buf[8];
    Endpoint from;
    if (connected) {
      ASSERT_EQ(ready, 1);
      EXPECT_NE(p.revents & POLLERR, 0);
      EXPECT_EQ(s->recvFrom(buf, sizeof buf, from).error, Error::Refused);
      // Read once, the error is gone: no endless EPOLLERR.
      EXPECT_EQ(s->recvFrom(buf, sizeof buf, from).error, Error::Again);
      p.revents = 0;
      EXPECT_EQ(::poll(&p, 1, 0), 0);
    } else {
      EXPECT_EQ(ready, 0);
      EXPECT_EQ(s->recvFrom(buf, sizeof buf, from).error, Error::Again);
    }
  }
  EXPECT_FALSE(UdpSocket::open(false, 0, false)->connectPeer(Endpoint::fromHost("quic.test", 443)));
}

}  // namespace
}  // namespace quor

#include "dispatch/process_lookup.h"

#include <gtest/gtest.h>

#include "core/udp_socket.h"
#include "dispatch/process_cache.h"
#include "support/live_net.h"

namespace quor {
namespace {

Endpoint localEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}
Endpoint peerEnd(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

TEST(ProcessLookup, FindsOwnerOfTcpAndUdpSockets) {
  auto [fd, stream] = testing::tcpPair();
  Endpoint app = localEnd(fd), other = peerEnd(fd);
  auto p = lookupProcess(app, other, false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->pid, currentProcessId());
  EXPECT_EQ(p->path, imagePathOf(currentProcessId()));
  EXPECT_EQ(p->name, imageNameOf(p->path));
  EXPECT_FALSE(p->name.empty());
  // Families must agree for TCP.
  EXPECT_FALSE(lookupProcess(app, Endpoint::fromIp("::1", other.port, true), false).has_value());

  ProcessCache cache;
  auto c = cache.lookup(app, other);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pid, currentProcessId());
  Endpoint mapped = Endpoint::fromIp("::ffff:" + app.ip, app.port, true);
  EXPECT_TRUE(cache.lookup(mapped, other).has_value());
  Endpoint upper = Endpoint::fromIp("::FFFF:" + app.ip, app.port, true);
  EXPECT_FALSE(cache.lookup(upper, other).has_value());
  Endpoint wrongRemote = other;
  wrongRemote.port = static_cast<uint16_t>(other.port + 1);
  EXPECT_FALSE(cache.lookup(app, wrongRemote).has_value());
  ::close(fd);

  // A UDP socket bound to the wildcard address is found for any local address.
  uint16_t port = 0;
  auto udp = UdpSocket::bind("0.0.0.0", 0, port);
  ASSERT_TRUE(udp);
  auto u = lookupProcess(Endpoint::fromIp("127.0.0.5", port, false), {}, true);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->pid, currentProcessId());
  EXPECT_EQ(imageNameOf("C:\\x\\curl.exe"), "curl.exe");
}

}  // namespace
}  // namespace quor

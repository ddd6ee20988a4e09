// The ICMP echo forwarder against the loopback host: a reply comes back with
// the application's id and sequence, also when the reply callback destroys
// the forwarder (the TUN stopping from inside a callback).
#include "inbound/tun/icmp_echo_forwarder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/live_net.h"

namespace quor {
namespace {

TEST(IcmpEchoForwarder, ReplyCallbackMayDestroyTheForwarder) {
  auto loop = createEventLoop();
  int replies = 0;
  uint16_t gotId = 0, gotSeq = 0;
  std::unique_ptr<IcmpEchoForwarder> fwd;
  fwd = std::make_unique<IcmpEchoForwarder>(
      *loop, [&](const Endpoint&, const Endpoint& dst, uint16_t id, uint16_t seq, uint8_t, std::span<const uint8_t>) {
        ++replies;
        gotId = id;
        gotSeq = seq;
        EXPECT_EQ(dst.ip, "127.0.0.1");
        fwd.reset();
      });
  const std::vector<uint8_t> payload(56, 0xab);
  // Two requests in flight: the second reply must find a forwarder no more.
  Endpoint app = Endpoint::fromIp("172.19.0.2", 0, false), host = Endpoint::fromIp("127.0.0.1", 0, false);
  if (!fwd->sendEcho(app, host, 0x1234, 7, payload)) GTEST_SKIP() << "no ICMP socket allowed here";
  ASSERT_TRUE(fwd->sendEcho(app, host, 0x1234, 8, payload));
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return replies > 0; }));
  loop->addTimer(200, [&] { loop->stop(); });
  loop->run();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(gotId, 0x1234);
  EXPECT_EQ(gotSeq, 7);
}

}  // namespace
}  // namespace quor

// UDP over HTTP/2 extended CONNECT: the capsule codec, and what the waiting
// destinations and dials hear when their connection or outbound goes away.
#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "proxy/httpconnect/h2_connect_outbound.h"
#include "proxy/httpconnect/h2_connect_packet_dialer.h"
#include "proxy/tunnel_datagram.h"
#include "support/hanging_dialer.h"
#include "support/live_net.h"

namespace quor {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::runUntil;
using testing::tcpPair;

TEST(H2ConnectUdp, CapsuleDecodeTable) {
  struct Case {
    const char* what;
    Bytes in;
    bool ok;
    std::vector<Bytes> payloads;
    size_t left;
  };
  Bytes big{0x00, 0x80, 0x01, 0x00, 0x11};  // length 65553, nothing of the value yet
  Bytes limit{0x00, 0x80, 0x01, 0x00, 0x10};  // length 65552 waits for its value
  const Case cases[] = {
      {"one datagram", {0x00, 0x04, 0x00, 'a', 'b', 'c'}, true, {{'a', 'b', 'c'}}, 0},
      {"empty payload", {0x00, 0x01, 0x00}, true, {{}}, 0},
      {"other type skipped", {0x01, 0x02, 0x09, 0x09, 0x00, 0x02, 0x00, 'x'}, true, {{'x'}}, 0},
      {"other context id skipped", {0x00, 0x02, 0x02, 'y', 0x00, 0x02, 0x00, 'z'}, true, {{'z'}}, 0},
      {"incomplete tail kept", {0x00, 0x02, 0x00, 'q', 0x00, 0x05, 0x00, 'r'}, true, {{'q'}}, 4},
      {"split length varint", {0x00, 0x40}, true, {}, 2},
      {"empty datagram value", {0x00, 0x00}, false, {}, 2},
      {"length over the limit", big, false, {}, 5},
      {"length at the limit", limit, true, {}, 5},
  };
  for (const Case& c : cases) {
    Bytes in = c.in;
    std::vector<Bytes> got;
    EXPECT_EQ(decodeDatagramCapsules(in, [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); }),
              c.ok)
        << c.what;
    EXPECT_EQ(got, c.payloads) << c.what;
    if (c.ok) EXPECT_EQ(in.size(), c.left) << c.what;
  }
  Bytes out;
  encodeDatagramCapsule(Bytes{'a', 'b', 'c'}, out);
  EXPECT_EQ(out, (Bytes{0x00, 0x04, 0x00, 'a', 'b', 'c'}));
}

// Hands out the code-side end of a fresh loopback TCP pair; the test keeps
// the other end and plays a proxy that never sends SETTINGS.
struct PairDialer final : Dialer {
  std::vector<int> peers;
  ~PairDialer() override {
    for (int fd : peers) ::close(fd);
  }
  void dial(const Endpoint&, Completion done) override {
    auto [peer, stream] = tcpPair();
    peers.push_back(peer);
    done(std::move(stream));
  }
};

struct Fixture {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  Endpoint server = Endpoint::fromIp("127.0.0.1", 443, false);
};

TEST(H2ConnectUdp, ConnectionEndingBeforeSettingsFailsWaitingDestinations) {
  Fixture f;
  PairDialer dialer;
  H2ConnectOutbound ob(*f.loop, &dialer, f.server, {}, 3, "p");
  H2ConnectPacketDialer pd(*f.loop, ob);
  DatagramPtr dg;
  pd.dial({}, [&](Result<DatagramPtr> r) { dg = r.take(); });
  ASSERT_TRUE(dg);
  const uint8_t q[] = {1, 2, 3};
  EXPECT_EQ(dg->sendTo(q, sizeof q, Endpoint::fromIp("127.0.0.1", 53, false)).bytes, 3u);
  auto* tunnels = static_cast<TunnelDatagram*>(dg.get());
  EXPECT_EQ(tunnels->destinations(), 1u);
  ASSERT_EQ(dialer.peers.size(), 1u);
  // The proxy leaves before its SETTINGS: the destination is dropped, so the
  // next datagram to it opens a new tunnel instead of waiting for ever.
  ::shutdown(dialer.peers[0], SHUT_RDWR);
  EXPECT_TRUE(runUntil(*f.loop, [&] { return tunnels->destinations() == 0; }));
  EXPECT_EQ(ob.slotCount(), 0u);
  dg->sendTo(q, sizeof q, Endpoint::fromIp("127.0.0.1", 53, false));
  EXPECT_EQ(dialer.peers.size(), 2u);
}

TEST(H2ConnectUdp, DestroyedOutboundFailsWaitersAndLaterDestinations) {
  Fixture f;
  test::HangingDialer dialer;
  auto ob = std::make_unique<H2ConnectOutbound>(*f.loop, &dialer, f.server, HttpProxyOptions{}, 3, "p");
  H2ConnectPacketDialer pd(*f.loop, *ob);
  DatagramPtr dg;
  pd.dial({}, [&](Result<DatagramPtr> r) { dg = r.take(); });
  ASSERT_TRUE(dg);
  auto* tunnels = static_cast<TunnelDatagram*>(dg.get());
  const uint8_t q[] = {1};
  dg->sendTo(q, 1, Endpoint::fromHost("dns.test", 53));
  std::optional<Error> tcp;
  ob->dial(Endpoint::fromHost("web.test", 80), [&](Result<StreamPtr> r) { tcp = r ? Error::Ok : r.error(); });
  EXPECT_EQ(tunnels->destinations(), 1u);
  ob.reset();
  EXPECT_TRUE(runUntil(*f.loop, [&] { return tunnels->destinations() == 0 && tcp; }));
  EXPECT_EQ(tcp, Error::Closed);
  // A destination met after the outbound went is refused at once.
  dg->sendTo(q, 1, Endpoint::fromHost("other.test", 53));
  EXPECT_EQ(tunnels->destinations(), 0u);
  // The dial that was still running answers into nothing.
  for (auto& d : dialer.pending) d(Error::Io);
}

}  // namespace
}  // namespace quor

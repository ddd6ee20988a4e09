// H3Connector against ngtcp2's example server: ready sessions, one
// connection per call, the first resolved address, refusals that answer
// from a posted task, and the idle drain.
#include "transport/quic/h3_connector.h"

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "support/live_net.h"
#include "support/peer_process.h"
#include "support/test_peers.h"
#include "transport/quic/h3_stream.h"
#include "transport/quic/quic_test_util.h"

namespace quor {
namespace {

using quictest::TestPki;
using testing::runUntil;

class ListResolver : public Resolver {
 public:
  std::vector<Endpoint> answer;
  int calls = 0;
  void resolve(std::string_view, uint16_t port, Completion done) override {
    ++calls;
    std::vector<Endpoint> out = answer;
    for (auto& e : out) e.port = port;
    done(out);
  }
};

struct Harness {
  TestPki pki;
  test::TempDir docs;
  uint16_t port = 0;
  std::unique_ptr<test::PeerProcess> server;
  std::unique_ptr<EventLoop> loop = createEventLoop();

  // Another test can bind the port before the server does: the server then
  // exits and a fresh port is tried.
  bool start(const std::string& bin) {
    if (!pki.ok) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = test::freeLoopbackUdpPort();
      server = std::make_unique<test::PeerProcess>(
          std::vector<std::string>{bin, "-q", "-d", docs.path(), "127.0.0.1", std::to_string(port), pki.key(),
                                   pki.cert()},
          docs.file("server.log"));
      if (server->waitForUdpPort(port, 10000)) return true;
    }
    return false;
  }
  H3Connector::Options options() const {
    H3Connector::Options o;
    o.sni = "localhost";
    o.ca = pki.pki.text("quic-ca");
    o.name = "node";
    return o;
  }
};

// Runs connect and the loop until the completion; counts calls.
std::shared_ptr<H3Session> connectOnce(Harness& h, H3Connector& c, const Endpoint& node, int* calls = nullptr) {
  std::shared_ptr<H3Session> got;
  int n = 0;
  bool inside = true;
  bool calledInside = false;
  c.connect(node, [&](std::shared_ptr<H3Session> s) {
    got = std::move(s);
    ++n;
    calledInside = inside;
  });
  inside = false;
  runUntil(*h.loop, [&] { return n > 0; }, 12000);
  runUntil(*h.loop, [] { return false; }, 20);
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(calledInside);
  if (calls) *calls = n;
  return got;
}

TEST(H3Connector, ConnectsByAddressAndByNameOneConnectionPerCall) {
  QUOR_REQUIRE_PEER(bin, "NGTCP2_SERVER");
  Harness h;
  ASSERT_TRUE(h.start(bin));
  ListResolver resolver;
  resolver.answer = {Endpoint::fromIp("127.0.0.1", 0, false), Endpoint::fromIp("127.0.0.2", 0, false)};
  auto c = H3Connector::create(*h.loop, &resolver, h.options());
  ASSERT_TRUE(c->tlsContext());

  auto a = connectOnce(h, *c, quictest::loopback(h.port));
  ASSERT_TRUE(a) << test::readFile(h.docs.file("server.log"));
  EXPECT_TRUE(a->isUsable());
  EXPECT_EQ(a->quic()->alpn(), "h3");
  // Only the first resolved address is tried (nothing answers on 127.0.0.2).
  auto b = connectOnce(h, *c, Endpoint::fromHost("node.test", h.port));
  ASSERT_TRUE(b);
  EXPECT_EQ(resolver.calls, 1);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(a->quic().get(), b->quic().get());

  // The shared context outlives the connector through its connections.
  c.reset();
  HttpRequest get{"GET", "https", "localhost", "/", "", {}, false, std::nullopt};
  auto st = b->openStream(get);
  ASSERT_TRUE(st);
  ASSERT_TRUE(runUntil(*h.loop, [&] { return st->hasResponse(); }, 5000));
  EXPECT_EQ(st->status(), 404);
}

TEST(H3Connector, RefusalsAnswerNullFromAPostedTask) {
  Harness h;
  ASSERT_TRUE(h.pki.ok);
  // A name and no resolver.
  {
    auto c = H3Connector::create(*h.loop, nullptr, h.options());
    EXPECT_FALSE(connectOnce(h, *c, Endpoint::fromHost("node.test", 443)));
  }
  // A name that resolves to nothing.
  {
    ListResolver empty;
    auto c = H3Connector::create(*h.loop, &empty, h.options());
    EXPECT_FALSE(connectOnce(h, *c, Endpoint::fromHost("node.test", 443)));
  }
  // No TLS context: nothing touches the network.
  {
    H3Connector::Options o = h.options();
    o.echConfig = {1, 2, 3};  // not an ECHConfigList
    ListResolver resolver;
    auto c = H3Connector::create(*h.loop, &resolver, o);
    EXPECT_FALSE(c->tlsContext());
    EXPECT_FALSE(connectOnce(h, *c, Endpoint::fromHost("node.test", 443)));
    EXPECT_EQ(resolver.calls, 0);
  }
  // A server that never answers: the handshake time-out ends the call.
  {
    uint16_t port = 0;
    auto hole = UdpSocket::bind("127.0.0.1", 0, port);
    H3Connector::Options o = h.options();
    o.handshakeTimeoutMs = 300;
    auto c = H3Connector::create(*h.loop, nullptr, o);
    EXPECT_FALSE(connectOnce(h, *c, quictest::loopback(port)));
  }
}

TEST(H3Connector, IdleWatchDrainsOnlyWithoutOpenStreams) {
  QUOR_REQUIRE_PEER(bin, "NGTCP2_SERVER");
  Harness h;
  ASSERT_TRUE(h.start(bin));
  auto c = H3Connector::create(*h.loop, nullptr, h.options());
  auto s = connectOnce(h, *c, quictest::loopback(h.port));
  ASSERT_TRUE(s);
  // A request whose body never ends stays open.
  HttpRequest post{"POST", "https", "localhost", "/", "", {}, true, std::nullopt};
  auto st = s->openStream(post);
  ASSERT_TRUE(st);
  watchIdle(*h.loop, s, 0, "[h3 'node']", 20, 100);
  // A stream open (not yet destroyed) keeps the connection.
  runUntil(*h.loop, [] { return false; }, 300);
  EXPECT_TRUE(s->isUsable());
  EXPECT_FALSE(s->isDraining());
  st.reset();
  EXPECT_TRUE(runUntil(*h.loop, [&] { return s->isDraining(); }, 2000));
  EXPECT_TRUE(runUntil(*h.loop, [&] { return !s->isUsable(); }, 1000));
}

}  // namespace
}  // namespace quor

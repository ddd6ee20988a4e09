// The HTTP/3 kind of the xhttp pool: XhttpDialer over H3Connector against
// the QUIC test server, whose xhttp mode joins the requests of a session,
// carries bytes both ways in every mode, and a drained pool lets its open
// sessions finish before the connection closes.
#include <gtest/gtest.h>

#include "fixtures/quic/quic_fixture_server.h"
#include "support/hanging_dialer.h"
#include "transport/quic/h3_connector.h"
#include "transport/quic/quic_test_util.h"
#include "transport/ws/stream_pump.h"
#include "transport/xhttp/xhttp_dialer.h"

namespace quor {
namespace {

using quictest::TestPki;
using test::QuicFixtureServer;
using testing::pump;
using testing::runUntil;

class NoH3Resolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(Error::Io); }
};

// An XhttpDialer whose pool is HTTP/3 connections to its own QUIC test
// server.
struct H3Client {
  explicit H3Client(XhttpMode mode) {
    H3Connector::Options o;
    o.sni = "localhost";
    o.ca = pki.pki.text("quic-ca");
    o.name = "xh3";
    connector = H3Connector::create(*loop, &resolver, o);
    XhttpOptions x;
    x.path = "/x";
    x.mode = mode;
    dialer = std::make_unique<XhttpDialer>(*loop, unused, x);
    dialer->http3Connect = [c = connector](const Endpoint& server, XhttpDialer::TransportCallback done) {
      c->connect(server, [done](std::shared_ptr<H3Session> s) { done(std::move(s)); });
    };
  }
  bool ok() const { return pki.ok && connector->tlsContext() && server.ok(); }
  StreamPtr dial() {
    StreamPtr s;
    bool answered = false;
    dialer->dial(quictest::loopback(server.port()), [&](Result<StreamPtr> r) {
      answered = true;
      if (r) s = r.take();
    });
    runUntil(*loop, [&] { return answered; }, 10000);
    return s;
  }

  TestPki pki;
  QuicFixtureServer server{QuicFixtureServer::Mode::H3Xhttp, pki.cert(), pki.key()};
  std::unique_ptr<EventLoop> loop = createEventLoop();
  NoH3Resolver resolver;
  std::shared_ptr<H3Connector> connector;
  test::HangingDialer unused;
  std::unique_ptr<XhttpDialer> dialer;
};

std::string pattern(size_t n, int salt) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 13 + i / 509 + salt);
  return out;
}

TEST(XhttpH3, EachModeCarriesBytesBothWays) {
  for (XhttpMode mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    H3Client client(mode);
    ASSERT_TRUE(client.ok());
    StreamPtr s = client.dial();
    ASSERT_TRUE(s) << xhttpModeName(mode);
    const std::string out = pattern(1 << 20, 0);
    auto got = pump(*client.loop, *s, out, out.size(), 30000);
    EXPECT_EQ(got.in.size(), out.size()) << xhttpModeName(mode) << " " << errorName(got.end);
    EXPECT_TRUE(got.in == out) << xhttpModeName(mode);
    if (mode != XhttpMode::PacketUp) {
      ASSERT_EQ(s->shutdownWrite(), Error::Ok);
      EXPECT_EQ(pump(*client.loop, *s, "", 1, 10000).end, Error::Eof) << xhttpModeName(mode);
    }
    s.reset();
    client.dialer->discardPool();
    runUntil(*client.loop, [] { return false; }, 50);
  }
}

// packet-up moves its uploads to a fresh connection once its own drains, and
// the test server takes one connection at a time: the HTTP/2 fixture test
// shows that mode.
TEST(XhttpH3, ADrainedPoolFinishesOpenStreams) {
  for (XhttpMode mode : {XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    H3Client client(mode);
    ASSERT_TRUE(client.ok());
    StreamPtr s = client.dial();
    ASSERT_TRUE(s) << xhttpModeName(mode);
    const std::string first = pattern(1 << 19, 1), second = pattern(1 << 19, 2);
    ASSERT_TRUE(pump(*client.loop, *s, first, first.size(), 20000).in == first) << xhttpModeName(mode);
    // GOAWAY on the stream's connection: the session itself goes on.
    client.dialer->discardPool();
    EXPECT_EQ(client.dialer->poolSize(), 0u);
    auto b = pump(*client.loop, *s, second, second.size(), 20000);
    EXPECT_TRUE(b.in == second) << xhttpModeName(mode) << " got " << b.in.size() << " end " << errorName(b.end);
    EXPECT_FALSE(client.server.closeReceived) << xhttpModeName(mode);
    // Once its last stream has gone the drained connection closes.
    s.reset();
    EXPECT_TRUE(runUntil(*client.loop, [&] { return client.server.closeReceived.load(); }, 10000)) << xhttpModeName(mode);
  }
}

}  // namespace
}  // namespace quor

// The HTTP/3 kind of the xhttp pool: XhttpDialer over H3Connector against
// the QUIC test server, whose xhttp mode joins the requests of a session,
// carries bytes both ways in every mode.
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

class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(Error::Io); }
};

TEST(XhttpH3, EachModeCarriesBytesBothWays) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  for (XhttpMode mode : {XhttpMode::PacketUp, XhttpMode::StreamUp, XhttpMode::StreamOne}) {
    QuicFixtureServer server(QuicFixtureServer::Mode::H3Xhttp, pki.cert(), pki.key());
    ASSERT_TRUE(server.ok());
    auto loop = createEventLoop();
    NoResolver resolver;
    H3Connector::Options o;
    o.sni = "localhost";
    o.ca = pki.pki.text("quic-ca");
    o.name = "xh3";
    auto connector = H3Connector::create(*loop, &resolver, o);
    ASSERT_TRUE(connector->tlsContext());
    test::HangingDialer unused;
    XhttpOptions x;
    x.path = "/x";
    x.mode = mode;
    XhttpDialer dialer(*loop, unused, x);
    dialer.http3Connect = [connector](const Endpoint& server, XhttpDialer::TransportCallback done) {
      connector->connect(server, [done](std::shared_ptr<H3Session> s) { done(std::move(s)); });
    };
    StreamPtr s;
    bool answered = false;
    dialer.dial(quictest::loopback(server.port()), [&](Result<StreamPtr> r) {
      answered = true;
      if (r) s = r.take();
    });
    ASSERT_TRUE(runUntil(*loop, [&] { return answered; }, 10000));
    ASSERT_TRUE(s) << xhttpModeName(mode);
    std::string out(1 << 20, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 13 + i / 509);
    auto got = pump(*loop, *s, out, out.size(), 30000);
    EXPECT_EQ(got.in.size(), out.size()) << xhttpModeName(mode) << " " << errorName(got.end);
    EXPECT_TRUE(got.in == out) << xhttpModeName(mode);
    if (mode != XhttpMode::PacketUp) {
      ASSERT_EQ(s->shutdownWrite(), Error::Ok);
      EXPECT_EQ(pump(*loop, *s, "", 1, 10000).end, Error::Eof) << xhttpModeName(mode);
    }
    s.reset();
    dialer.discardPool();
    runUntil(*loop, [] { return false; }, 50);
  }
}

}  // namespace
}  // namespace quor

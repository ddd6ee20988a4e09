// The MASQUE client, outbound and datagram against the in-process HTTP/3
// test server: one connection shared by plain CONNECT and CONNECT-UDP
// streams, the request fields on the wire, HTTP Datagrams both ways, the
// warnings of a server without extended CONNECT, status mapping, and
// connection attempts ended by closeSession.
#include <gtest/gtest.h>

#include "fixtures/quic/quic_fixture_server.h"
#include "quicproxy/masque/masque_client.h"
#include "quicproxy/masque/masque_datagram.h"
#include "quicproxy/masque/masque_outbound.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "transport/quic/h3_stream.h"
#include "transport/quic/quic_test_util.h"

namespace quor {
namespace {

using quictest::TestPki;
using test::QuicFixtureServer;
using testing::runUntil;

struct Harness {
  TestPki pki;
  std::unique_ptr<EventLoop> loop = createEventLoop();

  MasqueOptions options(uint16_t port) {
    MasqueOptions o;
    o.server = "127.0.0.1";
    o.port = port;
    o.sni = "localhost";
    o.caPem = pki.pki.text("quic-ca");
    o.name = "m";
    return o;
  }
};

// Reads what a stream has until Eof, or Again when more may come.
Error drain(Stream& s, std::string& out) {
  char buf[4096];
  while (true) {
    IoResult r = s.read(buf, sizeof buf);
    if (r.error != Error::Ok) return r.error;
    out.append(buf, r.bytes);
  }
}

TEST(MasqueClient, TunnelsShareOneConnectionAndUdpTravelsAsHttpDatagrams) {
  Harness h;
  ASSERT_TRUE(h.pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, h.pki.cert(), h.pki.key(), 1200);
  ASSERT_TRUE(server.ok());
  test::LogCapture log;
  auto client = MasqueClient::create(*h.loop, nullptr, h.options(server.port()));
  ASSERT_TRUE(client->hasTlsContext());
  MasqueOutbound ob(client, "m");

  // Two dials before any connection: one attempt, answered in call order.
  std::vector<int> order;
  StreamPtr a, b;
  ob.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) {
    order.push_back(1);
    if (r) a = r.take();
  });
  ob.dial(Endpoint::fromIp("2001:db8::1", 443, true), [&](Result<StreamPtr> r) {
    order.push_back(2);
    if (r) b = r.take();
  });
  ASSERT_TRUE(runUntil(*h.loop, [&] { return order.size() == 2; }));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(client->sessionGeneration(), 1u);
  EXPECT_EQ(server.lastRequest(), ":method=CONNECT;:authority=[2001:db8::1]:443;");
  EXPECT_EQ(a->write("ping", 4).bytes, 4u);
  std::string echoed;
  ASSERT_TRUE(runUntil(*h.loop, [&] {
    drain(*a, echoed);
    return echoed == "ping";
  }));

  // UDP: the request names the target in the template's path, and the
  // datagram echoed by the server comes back from that target.
  ASSERT_TRUE(ob.packetDialer());
  DatagramPtr dg;
  ob.packetDialer()->dial({}, [&](Result<DatagramPtr> r) { dg = r.take(); });
  ASSERT_TRUE(dg);
  int ready = 0;
  dg->setReadyCallback([&](uint32_t) { ++ready; });
  const Endpoint dns = Endpoint::fromIp("2001:db8::53", 53, true);
  EXPECT_EQ(dg->sendTo("query", 5, dns).bytes, 5u);
  char buf[64];
  Endpoint from;
  IoResult got = IoResult::fail(Error::Again);
  ASSERT_TRUE(runUntil(*h.loop, [&] { return (got = dg->recvFrom(buf, sizeof buf, from)).error == Error::Ok; }));
  EXPECT_EQ(std::string(buf, got.bytes), "query");
  EXPECT_EQ(from.toString(), dns.toString());
  EXPECT_GE(ready, 1);
  EXPECT_EQ(server.lastRequest(),
            ":method=CONNECT;:protocol=connect-udp;:scheme=https;:authority=localhost:" +
                std::to_string(server.port()) + ";:path=/.well-known/masque/udp/2001%3Adb8%3A%3A53/53/;");
  // A buffer smaller than the datagram takes what fits; the rest is gone.
  dg->sendTo("0123456789", 10, dns);
  ASSERT_TRUE(runUntil(*h.loop, [&] { return (got = dg->recvFrom(buf, 4, from)).error == Error::Ok; }));
  EXPECT_EQ(std::string(buf, got.bytes), "0123");
  EXPECT_EQ(dg->recvFrom(buf, sizeof buf, from).error, Error::Again);
  EXPECT_EQ(client->sessionGeneration(), 1u);
  EXPECT_FALSE(log.has("UDP unavailable"));
}

TEST(MasqueClient, ServerWithoutExtendedConnectStillCarriesTcp) {
  Harness h;
  ASSERT_TRUE(h.pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, h.pki.cert(), h.pki.key(), 1200, false);
  ASSERT_TRUE(server.ok());
  test::LogCapture log;
  auto client = MasqueClient::create(*h.loop, nullptr, h.options(server.port()));
  MasqueOutbound ob(client, "m");
  std::optional<Error> tcp;
  ob.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) { tcp = r ? Error::Ok : r.error(); });
  ASSERT_TRUE(runUntil(*h.loop, [&] { return tcp.has_value(); })) << server.lastRequest();
  EXPECT_EQ(tcp, Error::Ok);
  EXPECT_TRUE(log.has("[masque 'm'] server did not advertise extended CONNECT: UDP unavailable"));

  // A UDP target's request cannot even be opened: dropped, and backed off.
  DatagramPtr dg;
  ob.packetDialer()->dial({}, [&](Result<DatagramPtr> r) { dg = r.take(); });
  auto* md = static_cast<MasqueDatagram*>(dg.get());
  const Endpoint t = Endpoint::fromIp("127.0.0.1", 53, false);
  EXPECT_EQ(dg->sendTo("q", 1, t).bytes, 1u);
  runUntil(*h.loop, [] { return false; }, 200);
  EXPECT_FALSE(md->hasStream(t));
  EXPECT_EQ(md->targetCount(), 1u);

  // Without UDP configured there is no packet dialer and no warning. The
  // server takes one connection at a time: the first client leaves first.
  ob.dropSessions();
  ASSERT_TRUE(runUntil(*h.loop, [&] { return server.closeReceived.load(); }));
  test::LogCapture quiet;
  MasqueOptions o = h.options(server.port());
  o.udp = false;
  auto noUdp = MasqueClient::create(*h.loop, nullptr, o);
  MasqueOutbound ob2(noUdp, "m");
  EXPECT_EQ(ob2.packetDialer(), nullptr);
  tcp.reset();
  ob2.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) { tcp = r ? Error::Ok : r.error(); });
  ASSERT_TRUE(runUntil(*h.loop, [&] { return tcp.has_value(); }));
  EXPECT_EQ(tcp, Error::Ok);
  EXPECT_FALSE(quiet.has("UDP unavailable"));
}

TEST(MasqueClient, StatusesMapToErrorsWithTheirMessages) {
  Harness h;
  ASSERT_TRUE(h.pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, h.pki.cert(), h.pki.key(), 1200);
  ASSERT_TRUE(server.ok());
  MasqueOptions o = h.options(server.port());
  o.username = "u";
  o.password = "p";
  auto client = MasqueClient::create(*h.loop, nullptr, o);
  MasqueOutbound ob(client, "m");
  struct Case {
    int status;
    Error error;
    const char* line;
  };
  const Case cases[] = {
      {204, Error::Ok, nullptr},
      {407, Error::Proto, "[masque 'm'] a.test:80 failed: auth failed (407, check username/password)"},
      {403, Error::Rejected, "[masque 'm'] a.test:80 failed: server rejected (403)"},
      {503, Error::Io, "[masque 'm'] a.test:80 failed: server could not reach target (503)"},
  };
  std::vector<StreamPtr> kept;
  for (const Case& c : cases) {
    test::LogCapture log;
    server.responseStatus = c.status;
    std::optional<Error> got;
    ob.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) {
      got = r ? Error::Ok : r.error();
      if (r) kept.push_back(r.take());
    });
    ASSERT_TRUE(runUntil(*h.loop, [&] { return got.has_value(); })) << c.status;
    EXPECT_EQ(got, c.error) << c.status;
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.status;
    }
  }
  EXPECT_EQ(client->sessionGeneration(), 1u);
}

TEST(MasqueClient, CloseSessionEndsTheAttemptAndHopsAvoidTheLastPort) {
  Harness h;
  ASSERT_TRUE(h.pki.ok);
  // Nothing listens on these ports: every attempt stays in its handshake.
  MasqueOptions o = h.options(9);
  ASSERT_TRUE(parsePortRanges("20000-20001", o.hopPorts));
  auto client = MasqueClient::create(*h.loop, nullptr, o);
  MasqueOutbound ob(client, "m");
  std::vector<uint16_t> ports;
  for (int i = 0; i < 4; ++i) {
    std::optional<Error> got;
    ob.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) { got = r ? Error::Ok : r.error(); });
    ports.push_back(client->currentPort());
    EXPECT_FALSE(got.has_value());
    ob.dropSessions();
    EXPECT_EQ(got, Error::Closed) << i;
  }
  // With two ports, the one of the last attempt is never drawn again.
  for (size_t i = 0; i < ports.size(); ++i) {
    EXPECT_TRUE(ports[i] == 20000 || ports[i] == 20001) << ports[i];
    if (i) {
      EXPECT_NE(ports[i], ports[i - 1]);
    }
  }

  // A server given by name needs a resolver.
  MasqueOptions named = h.options(443);
  named.server = "masque.test";
  auto noResolver = MasqueClient::create(*h.loop, nullptr, named);
  std::optional<Error> got;
  MasqueOutbound(noResolver, "m").dial(Endpoint::fromHost("a.test", 80),
                                       [&](Result<StreamPtr> r) { got = r ? Error::Ok : r.error(); });
  EXPECT_EQ(got, Error::Config);
}

TEST(MasqueClient, AnIdleCheckDuringANewAttemptLeavesItAloneAndItsWaitersHearTheEnd) {
  Harness h;
  ASSERT_TRUE(h.pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, h.pki.cert(), h.pki.key(), 1200);
  ASSERT_TRUE(server.ok());
  MasqueOptions o = h.options(server.port());
  o.idleCheckMs = 500;
  o.idleCloseMs = 0;
  o.handshakeTimeoutMs = 1500;
  auto client = MasqueClient::create(*h.loop, nullptr, o);
  MasqueOutbound ob(client, "m");
  StreamPtr a;
  ob.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) { a = r ? r.take() : nullptr; });
  ASSERT_TRUE(runUntil(*h.loop, [&] { return a != nullptr; }));
  // The server hangs up well before the first idle check and then drops
  // every packet: the next attempt is still in its handshake when the check
  // armed by the first connection fires.
  server.hangUp = true;
  std::string echoed;
  ASSERT_TRUE(runUntil(*h.loop, [&] { return drain(*a, echoed) != Error::Again; }));
  std::optional<Error> second;
  ob.dial(Endpoint::fromHost("a.test", 80), [&](Result<StreamPtr> r) { second = r ? Error::Ok : r.error(); });
  ASSERT_TRUE(runUntil(*h.loop, [&] { return second.has_value(); }, 5000)) << "the attempt's waiter was never answered";
  EXPECT_EQ(second, Error::Timeout);
  EXPECT_EQ(client->sessionGeneration(), 2u);
}

}  // namespace
}  // namespace quor

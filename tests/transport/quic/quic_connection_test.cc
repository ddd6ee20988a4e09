// QuicConnection, raw QuicStreams and DATAGRAM frames against the fixture
// server on loopback: the write cap and its Again, echo of a stream larger
// than the cap, DATAGRAM limits and queue, time-outs and refusals.
#include "transport/quic/quic_connection.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/event_loop.h"
#include "fixtures/quic/quic_fixture_server.h"
#include "support/live_net.h"
#include "transport/quic/quic_stream.h"
#include "transport/quic/quic_test_util.h"

namespace quor {
namespace {

using quictest::TestPki;
using test::QuicFixtureServer;
using testing::runUntil;

struct Connected {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::shared_ptr<QuicConnection> conn;
  Error result = Error::Again;
  int calls = 0;
};

// Dials the fixture and runs the loop until the handshake answered.
void dial(Connected& c, qutls_ctx* ctx, uint16_t port, H3Settings s = {}) {
  c.conn = QuicConnection::create(*c.loop, quictest::clientSocket(), quictest::loopback(port), ctx, "localhost", s,
                                  [&c](Error e) {
                                    c.result = e;
                                    ++c.calls;
                                  });
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(runUntil(*c.loop, [&] { return c.calls > 0; }, 5000));
}

TEST(QuicConnection, CreateRefusesWhatCannotConnect) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto ctx = pki.clientCtx();
  ASSERT_TRUE(ctx);
  auto loop = createEventLoop();
  auto handler = [](Error) {};
  struct Case {
    const char* what;
    bool socket;
    qutls_ctx* ctx;
    Endpoint peer;
    bool handler;
  };
  Case cases[] = {
      {"no datagram", false, ctx.get(), quictest::loopback(443), true},
      {"no context", true, nullptr, quictest::loopback(443), true},
      {"domain without address", true, ctx.get(), Endpoint::fromHost("quic.test", 443), true},
      {"no handler", true, ctx.get(), quictest::loopback(443), false},
  };
  for (auto& c : cases) {
    auto conn = QuicConnection::create(*loop, c.socket ? quictest::clientSocket() : nullptr, c.peer, c.ctx, "",
                                       H3Settings{}, c.handler ? QuicConnection::ConnectHandler(handler) : nullptr);
    EXPECT_FALSE(conn) << c.what;
  }
}

TEST(QuicConnection, SilentPeerTimesOutAfterTheHandshakeTimeout) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto ctx = pki.clientCtx();
  // Bound and never read: every Initial vanishes.
  uint16_t port = 0;
  auto hole = UdpSocket::bind("127.0.0.1", 0, port);
  ASSERT_TRUE(hole);
  Connected c;
  H3Settings s;
  s.handshakeTimeoutMs = 600;
  auto t0 = std::chrono::steady_clock::now();
  dial(c, ctx.get(), port, s);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(c.result, Error::Timeout);
  EXPECT_EQ(c.calls, 1);
  EXPECT_GE(ms, 550);
  EXPECT_LT(ms, 3000);
  EXPECT_FALSE(c.conn->alive());
  EXPECT_EQ(c.conn->openBidiStreamId(), -1);
  EXPECT_FALSE(c.conn->openBidiStream());
}

TEST(QuicConnection, DestroyedDuringTheHandshakeStillAnswersItsDial) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto ctx = pki.clientCtx();
  uint16_t port = 0;
  auto hole = UdpSocket::bind("127.0.0.1", 0, port);
  Connected c;
  c.conn = QuicConnection::create(*c.loop, quictest::clientSocket(), quictest::loopback(port), ctx.get(), "",
                                  H3Settings{}, [&c](Error e) {
                                    c.result = e;
                                    ++c.calls;
                                  });
  ASSERT_TRUE(c.conn);
  runUntil(*c.loop, [] { return false; }, 30);
  c.conn.reset();
  EXPECT_TRUE(runUntil(*c.loop, [&] { return c.calls > 0; }, 1000));
  runUntil(*c.loop, [] { return false; }, 50);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.result, Error::Closed);
}

TEST(QuicStream, WriteCapAnswersAgainUntilAcknowledgedAndEchoesEverything) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx("quor-test");
  Connected c;
  dial(c, ctx.get(), server.port());
  ASSERT_EQ(c.result, Error::Ok);
  EXPECT_EQ(c.conn->alpn(), "quor-test");

  auto s = c.conn->openBidiStream();
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(3 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  IoResult w = s->write(data.data(), data.size());
  EXPECT_EQ(w.error, Error::Ok);
  EXPECT_EQ(w.bytes, 2097152u);
  EXPECT_EQ(s->write(data.data() + w.bytes, data.size() - w.bytes).error, Error::Again);
  EXPECT_EQ(s->pending() & Event::Writable, 0u);

  size_t written = w.bytes;
  bool shut = false;
  std::vector<uint8_t> got;
  Error end = Error::Again;
  s->setReadyCallback([&](uint32_t ev) {
    if (ev & Event::Writable) {
      while (written < data.size()) {
        IoResult r = s->write(data.data() + written, data.size() - written);
        if (r.error != Error::Ok) break;
        written += r.bytes;
      }
      if (written == data.size() && !shut) {
        EXPECT_EQ(s->shutdownWrite(), Error::Ok);
        EXPECT_EQ(s->shutdownWrite(), Error::Ok);
        EXPECT_EQ(s->write("x", 1).error, Error::Closed);
        shut = true;
        s->setInterest(Event::Readable);
      }
    }
    if (ev & Event::Readable) {
      uint8_t buf[65536];
      for (;;) {
        IoResult r = s->read(buf, sizeof(buf));
        if (r.error != Error::Ok) {
          if (r.error != Error::Again) end = r.error;
          break;
        }
        got.insert(got.end(), buf, buf + r.bytes);
      }
    }
  });
  s->setInterest(Event::Readable | Event::Writable);
  ASSERT_TRUE(runUntil(*c.loop, [&] { return end != Error::Again; }, 15000));
  EXPECT_EQ(end, Error::Eof) << "written " << written << " got " << got.size() << " server "
                             << server.streamBytes.load();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(server.streamBytes.load(), data.size());
}

TEST(QuicDatagram, SizeLimitQueueLimitAndRoundTrip) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key(), 1200);
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx("quor-test");

  // Without DATAGRAM support in our settings nothing is queued.
  {
    Connected off;
    dial(off, ctx.get(), server.port());
    ASSERT_EQ(off.result, Error::Ok);
    uint8_t one = 1;
    EXPECT_EQ(off.conn->sendDatagram({&one, 1}), Error::Config);
    EXPECT_FALSE(off.conn->datagramsUsable());
    off.conn->closeApp(0);
    runUntil(*off.loop, [&] { return server.closeReceived.load(); }, 2000);
  }

  Connected c;
  H3Settings s;
  s.datagrams = true;
  dial(c, ctx.get(), server.port(), s);
  ASSERT_EQ(c.result, Error::Ok);
  ASSERT_TRUE(c.conn->datagramsUsable());
  std::vector<uint8_t> fits(1200 - 9, 0xab), tooBig(1200 - 8, 0xab);
  EXPECT_EQ(c.conn->sendDatagram(fits), Error::Ok);
  EXPECT_EQ(c.conn->sendDatagram(tooBig), Error::Mem);

  std::vector<int> echoed;
  c.conn->setDatagramHandler([&](std::span<const uint8_t> p) {
    if (p.size() == 2) echoed.push_back(p[0] << 8 | p[1]);
  });
  // 300 before any write pass: the oldest 44 (and the big one) are pushed out.
  for (int i = 0; i < 300; ++i) {
    uint8_t d[2] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_EQ(c.conn->sendDatagram({d, 2}), Error::Ok);
  }
  EXPECT_EQ(c.conn->queuedDatagrams(), 256u);
  EXPECT_TRUE(runUntil(*c.loop, [&] { return echoed.size() == 256; }, 5000)) << echoed.size();
  runUntil(*c.loop, [] { return false; }, 50);
  EXPECT_EQ(server.datagramsReceived.load(), 256u);
  ASSERT_FALSE(echoed.empty());
  EXPECT_EQ(*std::min_element(echoed.begin(), echoed.end()), 44);
  EXPECT_EQ(*std::max_element(echoed.begin(), echoed.end()), 299);

  // With no handler, arriving frames are dropped, not kept for later.
  c.conn->setDatagramHandler(nullptr);
  uint8_t d[2] = {0, 1};
  c.conn->sendDatagram({d, 2});
  runUntil(*c.loop, [&] { return server.datagramsReceived.load() == 257; }, 2000);
  runUntil(*c.loop, [] { return false; }, 100);
  size_t before = echoed.size();
  c.conn->setDatagramHandler([&](std::span<const uint8_t>) { echoed.push_back(-1); });
  runUntil(*c.loop, [] { return false; }, 50);
  EXPECT_EQ(echoed.size(), before);
}

TEST(QuicConnection, CloseAppSendsItsCodeOnceAndClosesStreams) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx("quor-test");
  Connected c;
  dial(c, ctx.get(), server.port());
  ASSERT_EQ(c.result, Error::Ok);
  auto s = c.conn->openBidiStream();
  ASSERT_TRUE(s);
  uint32_t seen = 0;
  s->setReadyCallback([&](uint32_t ev) { seen |= ev; });
  s->setInterest(Event::Readable);
  c.conn->closeApp(0x105);
  c.conn->closeApp(0x106);  // already closed: nothing more goes out
  EXPECT_FALSE(c.conn->alive());
  EXPECT_EQ(c.conn->closeError(), Error::Closed);
  ASSERT_TRUE(runUntil(*c.loop, [&] { return server.closeReceived.load(); }, 2000));
  EXPECT_EQ(server.closeType.load(), NGTCP2_CCERR_TYPE_APPLICATION);
  EXPECT_EQ(server.closeCode.load(), 0x105u);
  EXPECT_TRUE(runUntil(*c.loop, [&] { return seen != 0; }, 1000));
  uint8_t b;
  EXPECT_EQ(s->read(&b, 1).error, Error::Closed);
  EXPECT_EQ(s->write(&b, 1).error, Error::Closed);
  EXPECT_EQ(s->shutdownWrite(), Error::Closed);
}

}  // namespace
}  // namespace quor

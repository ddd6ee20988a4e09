// QuicConnection, raw QuicStreams and DATAGRAM frames against the fixture
// server on loopback: the write cap and its Again, echo of a stream larger
// than the cap, DATAGRAM limits and queue, time-outs and refusals, and a
// server whose port is gone.
#include "transport/quic/quic_connection.h"

#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <poll.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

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

TEST(QuicConnection, PeerWrittenInAnotherFormOfItsAddressIsHeard) {
  // The kernel prints the source of the replies as "::1".
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto ctx = pki.clientCtx("quor-test");
  for (const char* peer : {"0:0:0:0:0:0:0:1", "0000::0001", "::1"}) {
    QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key(), 1200, true, true);
    ASSERT_TRUE(server.ok());
    Connected c;
    H3Settings st;
    st.handshakeTimeoutMs = 3000;
    c.conn = QuicConnection::create(*c.loop, UdpSocket::open(true, 0, false), Endpoint::fromIp(peer, server.port(), true),
                                    ctx.get(), "localhost", st, [&c](Error e) {
                                      c.result = e;
                                      ++c.calls;
                                    });
    ASSERT_TRUE(c.conn) << peer;
    ASSERT_TRUE(runUntil(*c.loop, [&] { return c.calls > 0; }, 5000)) << peer;
    EXPECT_EQ(c.result, Error::Ok) << peer;
  }
}

TEST(QuicConnection, SocketHoldsAFullSpeedBurst) {
  // Over an IP tunnel every packet the kernel drops is a lost inner TCP
  // segment; the default 208 KiB buffer held under 100 packets.
  if (geteuid() != 0) GTEST_SKIP() << "needs CAP_NET_ADMIN to pass net.core.rmem_max";
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto ctx = pki.clientCtx();
  uint16_t port = 0;
  auto hole = UdpSocket::bind("127.0.0.1", 0, port);
  ASSERT_TRUE(hole);
  auto loop = createEventLoop();
  auto conn = QuicConnection::create(*loop, quictest::clientSocket(), quictest::loopback(port), ctx.get(), "",
                                     H3Settings{}, [](Error) {});
  ASSERT_TRUE(conn);
  int size = 0;
  socklen_t len = sizeof size;
  ASSERT_EQ(getsockopt(conn->pollSocket(), SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  EXPECT_GE(size / 2, QuicConnection::kSocketReceiveBuffer);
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

TEST(QuicStream, BytesLeftUntilTheStreamClosedGiveTheirConnectionCreditBack) {
  // Forty echoes of 1000 bytes on a 16 KiB connection window, each read or
  // dropped only once ngtcp2 closed its stream (both FINs through).
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx("quor-test");
  Connected c;
  H3Settings st;
  st.connectionWindow = 16384;
  dial(c, ctx.get(), server.port(), st);
  ASSERT_EQ(c.result, Error::Ok);
  const std::string body(1000, 'r');
  for (int i = 0; i < 40; ++i) {
    auto s = c.conn->openBidiStream();
    ASSERT_TRUE(s) << i;
    ASSERT_EQ(s->write(body.data(), body.size()).bytes, body.size());
    ASSERT_EQ(s->shutdownWrite(), Error::Ok);
    // With our FIN requested an open stream is never writable; a closed one
    // reports both bits.
    s->setInterest(Event::Readable | Event::Writable);
    ASSERT_TRUE(runUntil(*c.loop, [&] { return s->pending() == (Event::Readable | Event::Writable); }, 5000))
        << "echo " << i << " stalled";
    if (i % 2) continue;  // dropped unread
    std::string got;
    char buf[4096];
    IoResult r;
    while ((r = s->read(buf, sizeof buf)).error == Error::Ok) got.append(buf, r.bytes);
    EXPECT_EQ(r.error, Error::Eof) << i;
    EXPECT_EQ(got, body) << i;
  }
}

// A server that stops reading a stream (STOP_SENDING) while the client's
// writer waits for room: the writer is woken and its write fails, instead
// of waiting for acknowledgements that never come.
TEST(QuicStream, PeersStopSendingFailsTheWriterWaitingForRoom) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  server.stopSendingAfter = 100000;
  auto ctx = pki.clientCtx("quor-test");
  Connected c;
  dial(c, ctx.get(), server.port());
  ASSERT_EQ(c.result, Error::Ok);
  auto s = c.conn->openBidiStream();
  ASSERT_TRUE(s);
  std::vector<uint8_t> data(1 << 20, 'w');
  while (s->write(data.data(), data.size()).error == Error::Ok) {
  }
  Error failed = Error::Ok;
  s->setReadyCallback([&](uint32_t ev) {
    if (!(ev & Event::Writable)) return;
    IoResult r;
    while ((r = s->write(data.data(), data.size())).error == Error::Ok) {
    }
    if (r.error != Error::Again) {
      failed = r.error;
      s->setInterest(0);
    }
  });
  s->setInterest(Event::Writable);
  ASSERT_TRUE(runUntil(*c.loop, [&] { return failed != Error::Ok; }, 10000));
  EXPECT_TRUE(server.stopSendingSent.load());
  EXPECT_EQ(failed, Error::Closed);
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
  EXPECT_EQ(c.conn->droppedDatagrams(), 0u);
  uint8_t d[2] = {0, 1};
  c.conn->sendDatagram({d, 2});
  ASSERT_TRUE(runUntil(*c.loop, [&] { return c.conn->droppedDatagrams() == 1; }, 5000));
  size_t before = echoed.size();
  c.conn->setDatagramHandler([&](std::span<const uint8_t>) { echoed.push_back(-1); });
  runUntil(*c.loop, [] { return false; }, 50);
  EXPECT_EQ(echoed.size(), before);
}

// A datagram the peer's frame limit allows but no packet on the path can
// hold is dropped, and those behind it go out.
TEST(QuicDatagram, LargerThanAPacketIsDroppedAndHoldsNothingUp) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key(), 65535);
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx("quor-test");
  Connected c;
  H3Settings s;
  s.datagrams = true;
  dial(c, ctx.get(), server.port(), s);
  ASSERT_EQ(c.result, Error::Ok);
  std::vector<int> echoed;
  c.conn->setDatagramHandler([&](std::span<const uint8_t> p) { echoed.push_back(static_cast<int>(p.size())); });
  ASSERT_EQ(c.conn->sendDatagram(std::vector<uint8_t>(3000, 0xab)), Error::Ok);
  ASSERT_EQ(c.conn->sendDatagram(std::vector<uint8_t>(2, 0xcd)), Error::Ok);
  ASSERT_TRUE(runUntil(*c.loop, [&] { return !echoed.empty(); }, 5000));
  EXPECT_EQ(echoed, std::vector<int>{2});
  EXPECT_EQ(server.datagramsReceived.load(), 1u);
  EXPECT_EQ(c.conn->queuedDatagrams(), 0u);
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

TEST(RefusalWatch, OnlyRefusalsThatKeepComingForASecondWithoutAPacketCount) {
  // 'r' a refusal, 'p' a valid packet, at a time in ms; gone: what the refusal answers.
  struct Step {
    char what;
    uint64_t ms;
    bool gone;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  Case cases[] = {
      {"one stray refusal", {{'r', 0, false}}},
      {"a burst shorter than a second", {{'r', 0, false}, {'r', 10, false}, {'r', 20, false}, {'r', 900, false}}},
      {"refusals for a second", {{'r', 0, false}, {'r', 300, false}, {'r', 1000, true}}},
      {"two a second apart are not enough", {{'r', 0, false}, {'r', 1500, false}, {'r', 1600, true}}},
      {"a packet in between starts over",
       {{'r', 0, false}, {'r', 500, false}, {'p', 600, false}, {'r', 1000, false}, {'r', 1500, false},
        {'r', 1900, false}, {'r', 2000, true}}},
  };
  for (auto& c : cases) {
    RefusalWatch w;
    uint64_t base = 5000000000;  // a clock that is not at zero
    for (auto& st : c.steps) {
      if (st.what == 'p') {
        w.packetArrived();
        EXPECT_EQ(w.count(), 0u) << c.name;
        continue;
      }
      EXPECT_EQ(w.refused(base + st.ms * 1000000), st.gone) << c.name << " at " << st.ms << " ms";
    }
  }
}

// Opens a raw stream and waits until `text` came back from the echo server.
bool echoes(Connected& c, QuicStream& s, const std::string& text) {
  if (s.write(text.data(), text.size()).bytes != text.size()) return false;
  std::string got;
  s.setReadyCallback([&](uint32_t) {
    char buf[256];
    for (IoResult r; (r = s.read(buf, sizeof buf)).isOk();) got.append(buf, r.bytes);
  });
  s.setInterest(Event::Readable);
  bool ok = runUntil(*c.loop, [&] { return got.size() >= text.size(); }, 5000);
  s.setReadyCallback(nullptr);
  return ok && got == text;
}

sockaddr_in localOf(Socket s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One ICMP port unreachable to the UDP socket at `victim`, as `peer`'s host
// would send it for a closed port. False without a raw socket.
bool forgeRefusal(const sockaddr_in& victim, const sockaddr_in& peer) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) return false;
  uint8_t pkt[8 + 20 + 8] = {};
  pkt[0] = 3;  // destination unreachable
  pkt[1] = 3;  // port unreachable
  uint8_t* ip = pkt + 8;  // the quoted datagram: victim -> peer
  ip[0] = 0x45;
  ip[3] = 28;
  ip[8] = 64;
  ip[9] = IPPROTO_UDP;
  std::memcpy(ip + 12, &victim.sin_addr, 4);
  std::memcpy(ip + 16, &peer.sin_addr, 4);
  uint16_t ipSum = checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(ipSum >> 8);
  ip[11] = static_cast<uint8_t>(ipSum);
  std::memcpy(ip + 20, &victim.sin_port, 2);
  std::memcpy(ip + 22, &peer.sin_port, 2);
  ip[25] = 8 + 1;
  uint16_t sum = checksum(pkt, sizeof pkt);
  pkt[2] = static_cast<uint8_t>(sum >> 8);
  pkt[3] = static_cast<uint8_t>(sum);
  bool ok = ::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&victim), sizeof victim) ==
            static_cast<ssize_t>(sizeof pkt);
  ::close(fd);
  return ok;
}

TEST(QuicConnection, ServerWhosePortIsGoneIsClosedWithinSecondsWhileAStreamOrFlowIsOpen) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  auto ctx = pki.clientCtx("quor-test");
  for (bool flow : {false, true}) {
    SCOPED_TRACE(flow ? "a datagram flow" : "a raw stream");
    auto server = std::make_unique<QuicFixtureServer>(QuicFixtureServer::Mode::Echo, pki.cert(), pki.key());
    ASSERT_TRUE(server->ok());
    Connected c;
    dial(c, ctx.get(), server->port());  // the default 15 s keep-alive and 30 s idle time-out
    ASSERT_EQ(c.result, Error::Ok);
    EXPECT_TRUE(c.conn->peerConnected());
    auto s = c.conn->openBidiStream();
    ASSERT_TRUE(s);
    ASSERT_TRUE(echoes(c, *s, "before"));
    if (flow) {
      s.reset();
      c.conn->setFlows(1);
    }
    // Let everything in flight be acknowledged: from here on only a probe sends.
    runUntil(*c.loop, [] { return false; }, 1000);
    if (flow) {
      ASSERT_EQ(c.conn->rawStreamCount(), 0u);
    }

    server.reset();  // its socket closes: the port answers with refusals from now on
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(*c.loop, [&] { return !c.conn->alive(); }, 25000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Silence is probed after 2 s, refusals count after 1 s more.
    EXPECT_LT(ms, 12000);
    EXPECT_EQ(c.conn->closeError(), Error::Refused);
    uint8_t b;
    if (s) {
      EXPECT_EQ(s->read(&b, 1).error, Error::Refused);
    }
  }
}

TEST(QuicConnection, StrayRefusalsDoNotCloseALiveConnection) {
  // The forged ICMP must reach a connected socket at all, or the test proves nothing.
  uint16_t holePort = 0;
  auto hole = UdpSocket::bind("127.0.0.1", 0, holePort);
  auto probe = UdpSocket::open(false, 0, false);
  ASSERT_TRUE(hole && probe);
  ASSERT_TRUE(probe->connectPeer(quictest::loopback(holePort)));
  if (!forgeRefusal(localOf(probe->socket()), localOf(hole->socket()))) GTEST_SKIP() << "no raw socket";
  pollfd p{probe->socket(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char buf[8];
  Endpoint from;
  ASSERT_EQ(probe->recvFrom(buf, sizeof buf, from).error, Error::Refused);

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
  ASSERT_TRUE(echoes(c, *s, "first"));
  sockaddr_in local = localOf(c.conn->pollSocket());
  sockaddr_in peer = local;
  peer.sin_port = htons(server.port());
  for (int round = 0; round < 3; ++round) {
    // A burst of refusals while the server still answers.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(forgeRefusal(local, peer));
    runUntil(*c.loop, [] { return false; }, 100);
    ASSERT_TRUE(c.conn->alive()) << "round " << round;
    ASSERT_TRUE(echoes(c, *s, "round " + std::to_string(round))) << "round " << round;
    runUntil(*c.loop, [] { return false; }, 400);
  }
  EXPECT_TRUE(c.conn->alive());
  EXPECT_EQ(c.conn->closeError(), Error::Ok);
}

}  // namespace
}  // namespace quor

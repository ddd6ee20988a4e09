// H3Session and H3Stream: the request's header fields, the SETTINGS wait
// against a fixture that never sends them, and 10 MB GETs from two
// independent HTTP/3 servers (ngtcp2's example server on our BoringSSL, and
// Debian's GnuTLS build), also over a link between two namespaces that loses 5% of packets.
#include "transport/quic/h3_session.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <random>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/event_loop.h"
#include "core/quic_varint.h"
#include "fixtures/quic/quic_fixture_server.h"
#include "support/live_net.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/test_peers.h"
#include "transport/quic/h3_stream.h"
#include "transport/quic/quic_test_util.h"

namespace quor {
namespace {

using quictest::TestPki;
using test::QuicFixtureServer;
using testing::runUntil;
using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(H3RequestFields, OrderOfPseudoHeadersAndLength) {
  HttpRequest get{"GET", "https", "example.test", "/x", "", {}, false, std::nullopt};
  get.headers.add("user-agent", "quor");
  HttpRequest connect{"CONNECT", "https", "example.test:443", "/", "", {}, true, std::nullopt};
  HttpRequest udp{"CONNECT", "https", "proxy.test", "/.well-known/masque/udp/h/53/", "connect-udp", {}, true,
                  std::nullopt};
  HttpRequest post{"POST", "https", "example.test", "/up", "", {}, true, 5};
  post.headers.add("x-a", "1");
  struct Case {
    const char* what;
    HttpRequest req;
    Fields want;
  } cases[] = {
      {"GET", get,
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/x"},
        {"user-agent", "quor"}}},
      {"plain CONNECT", connect, {{":method", "CONNECT"}, {":authority", "example.test:443"}}},
      {"extended CONNECT", udp,
       {{":method", "CONNECT"}, {":protocol", "connect-udp"}, {":scheme", "https"}, {":authority", "proxy.test"},
        {":path", "/.well-known/masque/udp/h/53/"}}},
      {"POST with length after the caller's fields", post,
       {{":method", "POST"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", "/up"}, {"x-a", "1"},
        {"content-length", "5"}}},
  };
  for (auto& c : cases) EXPECT_EQ(h3RequestFields(c.req), c.want) << c.what;
}

struct Session {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::shared_ptr<H3Session> h3;
  Error result = Error::Again;
  int calls = 0;

  bool connect(qutls_ctx* ctx, const Endpoint& server, H3Settings s = {}, int waitMs = 10000) {
    h3 = H3Session::connect(*loop, quictest::clientSocket(), server, ctx, "localhost", s, [this](Error e) {
      result = e;
      ++calls;
    });
    return h3 && runUntil(*loop, [&] { return calls > 0; }, waitMs);
  }
};

TEST(H3Session, PeerWithoutSettingsTimesOutAndClosesWithNoError) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::NoSettings, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx();
  Session s;
  H3Settings st;
  st.settingsTimeoutMs = 300;
  s.h3 = H3Session::connect(*s.loop, quictest::clientSocket(), quictest::loopback(server.port()), ctx.get(),
                            "localhost", st, [&](Error e) {
                              s.result = e;
                              ++s.calls;
                            });
  ASSERT_TRUE(s.h3);
  // Before the connect answered no request is taken.
  HttpRequest get{"GET", "https", "localhost", "/", "", {}, false, std::nullopt};
  EXPECT_FALSE(s.h3->openStream(get));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(runUntil(*s.loop, [&] { return s.calls > 0; }, 5000));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(s.result, Error::Timeout);
  EXPECT_TRUE(server.handshakeDone.load());
  EXPECT_GE(ms, 250);
  ASSERT_TRUE(runUntil(*s.loop, [&] { return server.closeReceived.load(); }, 2000));
  EXPECT_EQ(server.closeType.load(), NGTCP2_CCERR_TYPE_APPLICATION);
  EXPECT_EQ(server.closeCode.load(), H3Session::kNoError);
  EXPECT_FALSE(s.h3->isUsable());
  runUntil(*s.loop, [] { return false; }, 50);
  EXPECT_EQ(s.calls, 1);
}

TEST(H3Session, DestroyedWhileConnectingAnswersItsHandler) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::NoSettings, pki.cert(), pki.key());
  auto ctx = pki.clientCtx();
  Session s;
  s.h3 = H3Session::connect(*s.loop, quictest::clientSocket(), quictest::loopback(server.port()), ctx.get(),
                            "localhost", H3Settings{}, [&](Error e) {
                              s.result = e;
                              ++s.calls;
                            });
  ASSERT_TRUE(s.h3);
  ASSERT_TRUE(runUntil(*s.loop, [&] { return server.handshakeDone.load(); }, 3000));
  s.h3.reset();
  EXPECT_TRUE(runUntil(*s.loop, [&] { return s.calls > 0; }, 1000));
  EXPECT_EQ(s.result, Error::Closed);
}

// Reads what is buffered on an exchange into out; answers the end status
// (Again while open).
Error drain(HttpExchange& x, std::string& out) {
  char buf[4096];
  for (;;) {
    IoResult r = x.read(buf, sizeof(buf));
    if (r.error != Error::Ok) return r.error;
    out.append(buf, r.bytes);
  }
}

TEST(H3Stream, ExtendedConnectTunnelAndHttpDatagramsPerStream) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, pki.cert(), pki.key(), 1200);
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx();
  Session s;
  H3Settings st;
  st.datagrams = true;
  ASSERT_TRUE(s.connect(ctx.get(), quictest::loopback(server.port()), st));
  ASSERT_EQ(s.result, Error::Ok);
  EXPECT_TRUE(s.h3->peerAllowsExtendedConnect());
  EXPECT_TRUE(s.h3->peerAllowsDatagrams());

  HttpRequest udp{"CONNECT", "https", "localhost", "/.well-known/masque/udp/h/53/", "connect-udp", {}, true,
                  std::nullopt};
  auto a = s.h3->openStream(udp);
  auto b = s.h3->openStream(udp);
  ASSERT_TRUE(a && b);
  int responses = 0;
  a->setResponseCallback([&] { ++responses; });
  std::vector<std::string> gotA, gotB;
  a->setDatagramHandler([&](std::span<const uint8_t> p) { gotA.emplace_back(p.begin(), p.end()); });
  b->setDatagramHandler([&](std::span<const uint8_t> p) { gotB.emplace_back(p.begin(), p.end()); });
  ASSERT_TRUE(runUntil(*s.loop, [&] { return a->hasResponse() && b->hasResponse(); }, 3000));
  EXPECT_EQ(server.lastRequest(),
            ":method=CONNECT;:protocol=connect-udp;:scheme=https;:authority=localhost;"
            ":path=/.well-known/masque/udp/h/53/;");
  EXPECT_EQ(a->status(), 200);
  EXPECT_EQ(responses, 1);

  std::string big(100000, 'q');
  EXPECT_EQ(a->sendDatagram(asBytes("to-a")), Error::Ok);
  EXPECT_EQ(b->sendDatagram(asBytes("to-b")), Error::Ok);
  EXPECT_EQ(a->sendDatagram(asBytes(big)), Error::Mem);
  ASSERT_TRUE(runUntil(*s.loop, [&] { return gotA.size() == 1 && gotB.size() == 1; }, 3000));
  EXPECT_EQ(gotA[0], "to-a");
  EXPECT_EQ(gotB[0], "to-b");

  // The tunnel's bytes come back; the FIN follows the last of them.
  EXPECT_EQ(a->write("tunnel bytes", 12).bytes, 12u);
  EXPECT_EQ(a->shutdownWrite(), Error::Ok);
  std::string echoed;
  Error end = Error::Again;
  ASSERT_TRUE(runUntil(*s.loop, [&] { return (end = drain(*a, echoed)) != Error::Again; }, 3000));
  EXPECT_EQ(end, Error::Eof);
  EXPECT_EQ(echoed, "tunnel bytes");
  EXPECT_EQ(a->write("x", 1).error, Error::Closed);

  // A datagram for a stream the user let go of is dropped.
  int64_t bid = b->id();
  b.reset();
  std::vector<uint8_t> stale;
  appendQuicVarint(stale, static_cast<uint64_t>(bid) / 4);
  stale.push_back('z');
  s.h3->quic()->sendDatagram(stale);
  runUntil(*s.loop, [] { return false; }, 200);
  EXPECT_EQ(gotB.size(), 1u);

  // Draining with a stream open: the connection closes when it goes.
  auto c = s.h3->openStream(udp);
  ASSERT_TRUE(c);
  ASSERT_TRUE(runUntil(*s.loop, [&] { return c->hasResponse(); }, 3000));
  s.h3->drain();
  EXPECT_TRUE(s.h3->isUsable());
  EXPECT_FALSE(s.h3->openStream(udp));
  a.reset();
  EXPECT_TRUE(s.h3->isUsable());
  c.reset();
  EXPECT_FALSE(s.h3->isUsable());
  EXPECT_EQ(s.h3->activeCount(), 3u);
}

TEST(H3Stream, DestroyedBeforeTheEndCancelsTheRequest) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx();
  Session s;
  ASSERT_TRUE(s.connect(ctx.get(), quictest::loopback(server.port())));
  ASSERT_EQ(s.result, Error::Ok);
  HttpRequest post{"POST", "https", "localhost", "/up", "", {}, true, std::nullopt};
  auto x = s.h3->openStream(post);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->write("abc", 3).bytes, 3u);
  ASSERT_TRUE(runUntil(*s.loop, [&] { return x->hasResponse(); }, 3000));
  x.reset();
  ASSERT_TRUE(runUntil(*s.loop, [&] { return server.resetReceived.load(); }, 3000));
  EXPECT_EQ(server.resetCode.load(), H3Session::kRequestCancelled);
  EXPECT_EQ(s.h3->openStreamCount(), 0u);
}

TEST(H3Stream, BodiesLeftUntilTheStreamClosedGiveTheirConnectionCreditBack) {
  // ngtcp2 closes a stream once both FINs are through, usually before its
  // owner reads: forty echoed bodies of 1000 bytes on a 16 KiB connection
  // window, every one read or dropped only after its stream closed.
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, pki.cert(), pki.key());
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx();
  Session s;
  H3Settings st;
  st.connectionWindow = 16384;
  ASSERT_TRUE(s.connect(ctx.get(), quictest::loopback(server.port()), st));
  ASSERT_EQ(s.result, Error::Ok);
  const std::string body(1000, 'b');
  for (int i = 0; i < 40; ++i) {
    HttpRequest post{"POST", "https", "localhost", "/echo", "", {}, true, body.size()};
    auto x = s.h3->openStream(post);
    ASSERT_TRUE(x) << i;
    ASSERT_EQ(x->write(body.data(), body.size()).bytes, body.size()) << i;
    ASSERT_EQ(x->shutdownWrite(), Error::Ok);
    ASSERT_TRUE(runUntil(*s.loop, [&] { return x->isClosed(); }, 5000)) << "request " << i << " stalled";
    if (i % 2) continue;  // dropped unread
    std::string echoed;
    EXPECT_EQ(drain(*x, echoed), Error::Eof) << i;
    EXPECT_EQ(echoed, body) << i;
  }
}

TEST(H3Stream, ServerWithoutDatagramsOrExtendedConnect) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  QuicFixtureServer server(QuicFixtureServer::Mode::H3Echo, pki.cert(), pki.key(), 1200, false);
  ASSERT_TRUE(server.ok());
  auto ctx = pki.clientCtx();
  Session s;
  H3Settings st;
  st.datagrams = true;
  ASSERT_TRUE(s.connect(ctx.get(), quictest::loopback(server.port()), st));
  ASSERT_EQ(s.result, Error::Ok);
  HttpRequest udp{"CONNECT", "https", "localhost", "/", "connect-udp", {}, true, std::nullopt};
  EXPECT_FALSE(s.h3->openStream(udp));
  HttpRequest post{"POST", "https", "localhost", "/", "", {}, true, std::nullopt};
  auto x = s.h3->openStream(post);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->sendDatagram(asBytes("d")), Error::Config);
  // Losing the connection fails the open stream and wakes its reader.
  uint32_t woke = 0;
  x->setReadyCallback([&](uint32_t ev) { woke |= ev; });
  x->setInterest(Event::Readable);
  Error closed = Error::Again;
  s.h3->closeHandler = [&](Error e) { closed = e; };
  s.h3->quic()->closeApp(0x101);
  ASSERT_TRUE(runUntil(*s.loop, [&] { return closed != Error::Again && woke; }, 2000));
  EXPECT_EQ(closed, Error::Closed);
  EXPECT_TRUE(x->isClosed());
  EXPECT_EQ(x->error(), Error::Closed);
  char c;
  EXPECT_EQ(x->read(&c, 1).error, Error::Closed);
}

// A document root with one 10 MB file of random bytes, and its SHA-256.
struct Docs {
  test::TempDir dir;
  std::string sha;
  Docs() {
    std::string body(10 * 1000 * 1000, '\0');
    std::mt19937_64 rng(19);
    for (size_t i = 0; i + 8 <= body.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&body[i], &v, 8);
    }
    std::ofstream(dir.file("big.bin"), std::ios::binary) << body;
    sha = toHex(sha256(asBytes(body)));
  }
};

struct Fetched {
  int status = 0;
  std::string sha;
  size_t bytes = 0;
  Error end = Error::Again;
};

// GET path on a connected session, reading the whole body.
Fetched fetch(Session& s, const std::string& path, int timeoutMs = 20000) {
  Fetched f;
  HttpRequest get{"GET", "https", "localhost", path, "", {}, false, std::nullopt};
  auto st = s.h3->openStream(get);
  if (!st) return f;
  SHA256_CTX hash;
  SHA256_Init(&hash);
  st->setResponseCallback([&] { f.status = st->status(); });
  st->setReadyCallback([&](uint32_t) {
    uint8_t buf[65536];
    for (;;) {
      IoResult r = st->read(buf, sizeof(buf));
      if (r.error != Error::Ok) {
        if (r.error != Error::Again) f.end = r.error;
        return;
      }
      SHA256_Update(&hash, buf, r.bytes);
      f.bytes += r.bytes;
    }
  });
  st->setInterest(Event::Readable);
  runUntil(*s.loop, [&] { return f.end != Error::Again; }, timeoutMs);
  uint8_t d[32];
  SHA256_Final(d, &hash);
  f.sha = toHex(std::span<const uint8_t>(d, 32));
  return f;
}

void getBigFile(const std::vector<std::string>& argv, const std::string& logName) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  Docs docs;
  uint16_t port = 0;
  std::unique_ptr<test::PeerProcess> peer;
  // Another test can bind the port between the pick and the server's bind:
  // the server then exits and a fresh port is tried.
  for (int attempt = 0; attempt < 3 && !peer; ++attempt) {
    port = test::freeLoopbackUdpPort();
    std::vector<std::string> args = argv;
    for (const std::string& a : std::vector<std::string>{"-q", "-d", docs.dir.path(), "127.0.0.1",
                                                         std::to_string(port), pki.key(), pki.cert()}) {
      args.push_back(a);
    }
    peer = std::make_unique<test::PeerProcess>(args, docs.dir.file(logName));
    if (!peer->waitForUdpPort(port, 10000)) peer.reset();
  }
  ASSERT_TRUE(peer) << test::readFile(docs.dir.file(logName));
  auto ctx = pki.clientCtx();
  Session s;
  ASSERT_TRUE(s.connect(ctx.get(), quictest::loopback(port))) << test::readFile(docs.dir.file(logName));
  ASSERT_EQ(s.result, Error::Ok) << test::readFile(docs.dir.file(logName));
  EXPECT_EQ(s.h3->quic()->alpn(), "h3");
  Fetched f = fetch(s, "/big.bin");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.end, Error::Eof);
  EXPECT_EQ(f.bytes, 10000000u);
  EXPECT_EQ(f.sha, docs.sha);
  Fetched missing = fetch(s, "/none.bin");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(s.h3->activeCount(), 2u);
  EXPECT_EQ(s.h3->openStreamCount(), 0u);
  // Drain with nothing open closes at once.
  s.h3->drain();
  EXPECT_FALSE(s.h3->isUsable());
  EXPECT_FALSE(s.h3->openStream(HttpRequest{"GET", "https", "localhost", "/", "", {}, false, std::nullopt}));
}

TEST(H3Interop, NgtcpExampleServerOnBoringSsl) {
  QUOR_REQUIRE_PEER(server, "NGTCP2_SERVER");
  getBigFile({server}, "bsslserver.log");
}

TEST(H3Interop, DebianNgtcp2ServerOnGnuTls) {
  if (::access("/usr/sbin/gtlsserver", X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << "ngtcp2-server missing";
    GTEST_SKIP() << "ngtcp2-server not installed (scripts/install-packages.sh --test)";
  }
  getBigFile({"/usr/sbin/gtlsserver"}, "gtlsserver.log");
}

TEST(H3Interop, LossyLinkBetweenNamespaces) {
  QUOR_REQUIRE_PEER(server, "NGTCP2_SERVER");
  if (!test::canUseNetNs()) GTEST_SKIP() << "needs root for network namespaces";
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  Docs docs;
  test::NetNs a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a.ip("link add qa type veth peer name qb netns " + b.name()));
  ASSERT_TRUE(a.ip("addr add 10.77.0.1/24 dev qa") && a.ip("link set qa up"));
  ASSERT_TRUE(b.ip("addr add 10.77.0.2/24 dev qb") && b.ip("link set qb up"));
  // 5% loss each way: netem where the kernel has it, else a random drop rule.
  bool dropRule = false;
  for (auto* ns : {&a, &b}) {
    std::string dev = ns == &a ? "qa" : "qb";
    std::string in = "ip netns exec " + ns->name() + " ";
    int st = 0;
    test::commandOutput(in + "tc qdisc add dev " + dev + " root netem loss 5% 2>&1", &st);
    if (st != 0) {
      test::commandOutput(in + "iptables -A INPUT -i " + dev +
                              " -p udp -m statistic --mode random --probability 0.05 -j DROP 2>&1",
                          &st);
      dropRule = true;
    }
    ASSERT_EQ(st, 0) << "neither netem nor the iptables statistic match is available";
  }
  test::PeerProcess peer({"ip", "netns", "exec", a.name(), server, "-q", "-d", docs.dir.path(), "10.77.0.1", "4433",
                          pki.key(), pki.cert()},
                         docs.dir.file("server.log"));
  auto ctx = pki.clientCtx();
  Fetched f;
  Error connected = Error::Again;
  b.run([&] {
    Session s;
    if (!s.connect(ctx.get(), Endpoint::fromIp("10.77.0.1", 4433, false))) return;
    connected = s.result;
    if (connected == Error::Ok) f = fetch(s, "/big.bin", 60000);
  });
  ASSERT_EQ(connected, Error::Ok) << test::readFile(docs.dir.file("server.log"));
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.end, Error::Eof);
  EXPECT_EQ(f.sha, docs.sha);
  if (dropRule) {
    // Packets were really lost on the way in to the client.
    std::string n = test::commandOutput("ip netns exec " + b.name() +
                                        " iptables -L INPUT -v -n -x | awk '/statistic/ {print $1}'");
    EXPECT_GT(std::atoi(n.c_str()), 0) << n;
  }
}

}  // namespace
}  // namespace quor

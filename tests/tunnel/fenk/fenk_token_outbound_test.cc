// FenkTokenOutbound against the token-mode test server over real loopback
// sockets: one connection for a burst of dials, no payload before the
// server's proof, refused writes after the connection ended, the answer
// statuses, a wrong proof and targets outside the name set.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/encoding.h"
#include "core/resolver.h"
#include "core/tcp_dialer.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_dialer.h"
#include "tunnel/fenk/fenk_tls_datagram.h"
#include "tunnel/fenk/fenk_token_outbound.h"

namespace quor {
namespace {

class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view, uint16_t, Completion done) override { done(Error::Route); }
};

std::string writeTemp(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// An echo server on a loopback port, one thread per connection.
struct Echo {
  Echo() {
    fd = testing::listenLoopback(port);
    thread = std::thread([this] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[16384];
          ssize_t n;
          while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) testing::sendAll(c, std::string(buf, size_t(n)));
          ::close(c);
        }).detach();
      }
    });
  }
  ~Echo() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd = -1;
  uint16_t port = 0;
  std::thread thread;
};

struct TokenFixture : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/fenk-token-XXXXXX";
    dir = ::mkdtemp(tmpl);
    qutls_cert* ca = qutls_ca_generate("fenk test", 1);
    ASSERT_NE(ca, nullptr);
    char *cert = nullptr, *key = nullptr;
    ASSERT_EQ(qutls_cert_to_pem(ca, &cert, &key), 0);
    caPem = cert;
    caFile = writeTemp(dir, "ca.pem", cert);
    keyFile = writeTemp(dir, "ca.key", key);
    qutls_free(cert);
    qutls_free(key);
    qutls_cert_free(ca);
    for (auto& b : psk) b = uint8_t(&b - psk.data() + 9);
  }
  void TearDown() override {
    outbound.reset();
    tls.reset();
    server.reset();
    std::system(("rm -rf " + dir).c_str());
  }

  // Starts the server with extra arguments and the outbound over it.
  void start(std::vector<std::string> args, bool waitAck) {
    port = test::freeLoopbackPort();
    std::vector<std::string> argv{std::string(QUOR_BINARY_DIR) + "/fixtures/fenk_token_server", "--psk",
                                  base64Encode(std::span<const uint8_t>(psk)), "--ca", caFile, keyFile, "--port", std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    server = std::make_unique<test::PeerProcess>(argv, dir + "/server.log");
    ASSERT_TRUE(server->waitForPort(port));
    TlsDialer::Config tc;
    tc.sni = "proxy.test";
    tc.alpn = "h2";
    tc.ca = caPem;
    tls = std::make_unique<TlsDialer>(*loop, tcp, tc);
    FenkTokenOutbound::Config cfg;
    cfg.psk = psk;
    cfg.waitAck = waitAck;
    outbound = std::make_unique<FenkTokenOutbound>(*loop, tls.get(), Endpoint::fromIp("127.0.0.1", port, false), cfg, "t");
  }
  std::string serverLog() const { return test::readFile(dir + "/server.log"); }
  size_t serverCount(const std::string& what) const {
    const std::string log = serverLog();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // One dial; the stream or the error.
  Result<StreamPtr> dialOnce(const Endpoint& target) {
    std::optional<Result<StreamPtr>> got;
    outbound->dial(target, [&](Result<StreamPtr> r) { got = std::move(r); });
    EXPECT_TRUE(testing::runUntil(*loop, [&] { return got.has_value(); }, 20000));
    if (!got) return Error::Timeout;
    return std::move(*got);
  }

  std::unique_ptr<EventLoop> loop = createEventLoop();
  NoResolver noResolver;
  TcpDialer tcp{*loop, noResolver};
  std::unique_ptr<TlsDialer> tls;
  std::unique_ptr<FenkTokenOutbound> outbound;
  std::unique_ptr<test::PeerProcess> server;
  fenk::Key psk{};
  std::string dir, caPem, caFile, keyFile;
  uint16_t port = 0;
};

TEST_F(TokenFixture, BurstSharesOneConnectionAndWritesWaitForTheProof) {
  Echo echo;
  start({"--answer-delay", "300"}, false);
  const Endpoint target = Endpoint::fromIp("127.0.0.1", echo.port, false);
  std::vector<StreamPtr> streams;
  int failures = 0;
  for (int i = 0; i < 2; ++i)
    outbound->dial(target, [&](Result<StreamPtr> r) { r ? streams.push_back(r.take()) : void(++failures); });
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return streams.size() + failures == 2; }, 10000));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(outbound->connectionCount(), 1u);

  // Without wait-ack the dial completes before the answer: nothing goes out yet.
  Stream& s = *streams[0];
  EXPECT_EQ(s.write("ping", 4).error, Error::Again);
  char buf[64];
  EXPECT_EQ(s.read(buf, sizeof buf).error, Error::Again);
  bool writable = false;
  s.setReadyCallback([&](uint32_t ev) { writable |= (ev & Event::Writable) != 0; });
  s.setInterest(Event::Readable | Event::Writable);
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return writable; }, 5000));
  ASSERT_EQ(s.write("ping", 4).bytes, 4u);
  std::string echoed;
  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    IoResult r = s.read(buf, sizeof buf);
    if (r.isOk()) echoed.append(buf, r.bytes);
    return echoed == "ping";
  }));
  EXPECT_EQ(serverCount("alpn 'h2'"), 1u);  // one TLS session (the port probe never gets that far)
  EXPECT_EQ(serverCount("data before the answer"), 0u) << serverLog();

  // Dropped sessions: open streams go on, the next dial connects anew.
  outbound->dropSessions();
  EXPECT_EQ(outbound->connectionCount(), 0u);
  ASSERT_EQ(s.write("pong", 4).bytes, 4u);
  echoed.clear();
  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    IoResult r = s.read(buf, sizeof buf);
    if (r.isOk()) echoed.append(buf, r.bytes);
    return echoed == "pong";
  }));
  ASSERT_TRUE(dialOnce(target));
  EXPECT_EQ(outbound->connectionCount(), 1u);
  EXPECT_TRUE(testing::runUntil(*loop, [&] { return serverCount("alpn 'h2'") == 2; }));

  // The connection ends under an open stream: a write is refused, never counted as sent.
  server->stop();
  auto* token = static_cast<FenkTokenStream*>(streams[0].get());
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return token->exchange().isClosed(); }, 5000));
  const IoResult w = s.write("lost", 4);
  EXPECT_FALSE(w.isOk());
  EXPECT_EQ(w.bytes, 0u);
  EXPECT_NE(w.error, Error::Again);
}

TEST_F(TokenFixture, AnswerStatusesAndProof) {
  struct Case {
    std::vector<std::string> args;
    Error want;
    const char* warning;
  };
  const Case cases[] = {
      {{"--status", "403"}, Error::Rejected, nullptr},
      {{"--status", "504"}, Error::Timeout, nullptr},
      {{"--status", "500"}, Error::Io, nullptr},
      {{"--user", "someone"}, Error::Proto, "[fenk] 't' CONNECT rejected with 405: check psk and user"},
      {{"--bad-proof"}, Error::Proto, "[fenk] 't' server proof mismatch, closing connection"},
      // Only the first proof header counts, even when a right one follows.
      {{"--double-proof"}, Error::Proto, "[fenk] 't' server proof mismatch, closing connection"},
      {{"--tls12"}, Error::Proto, "[fenk] 't' entry negotiated TLSv1.2 / alpn 'h2', token mode needs TLSv1.3 + h2"},
  };
  Echo echo;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    test::LogCapture logs;
    start(c.args, true);
    Result<StreamPtr> r = dialOnce(Endpoint::fromIp("127.0.0.1", echo.port, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    if (c.warning) EXPECT_TRUE(logs.has(c.warning));
    outbound.reset();
  }
  // A good answer with wait-ack completes only with the proof checked.
  start({}, true);
  Result<StreamPtr> r = dialOnce(Endpoint::fromIp("127.0.0.1", echo.port, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->write("x", 1).bytes, 1u);
}

TEST_F(TokenFixture, WaitAckWithoutAnswerTimesOutAndClosesTheStream) {
  Echo echo;
  start({"--answer-delay", "60000"}, true);
  const auto began = std::chrono::steady_clock::now();
  Result<StreamPtr> r = dialOnce(Endpoint::fromIp("127.0.0.1", echo.port, false));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Timeout);
  EXPECT_GE(took, std::chrono::milliseconds(FenkTokenOutbound::kAnswerTimeoutMs));
  EXPECT_TRUE(testing::runUntil(*loop, [&] { return serverCount("stream 1 closed") == 1; })) << serverLog();
}

TEST_F(TokenFixture, TargetsOutsideTheNameSetNeverConnect) {
  start({}, false);
  Endpoint spaced = Endpoint::fromHost("a b.test", 80);
  Endpoint tooLong = Endpoint::fromHost(std::string(254, 'a'), 80);
  Endpoint noPort = Endpoint::fromHost("ok.test", 0);
  Endpoint control = Endpoint::fromHost("a\x01.test", 80);
  for (const Endpoint& t : {spaced, tooLong, noPort, control}) {
    Result<StreamPtr> r = dialOnce(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::Proto);
  }
  EXPECT_EQ(serverCount("alpn 'h2'"), 0u);
}

// A UDP echo on loopback that answers until it is closed.
struct UdpEcho {
  UdpEcho() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t al = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      char buf[2048];
      while (true) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) return;
        ::sendto(fd, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  int fd = -1;
  uint16_t port = 0;
  std::thread thread;
};

struct UdpClient {
  explicit UdpClient(FenkTokenOutbound* outbound) : pd(outbound) {
    pd.dial({}, [&](Result<DatagramPtr> r) { d = r.take(); });
    d->setReadyCallback([this](uint32_t) { ++wakeups; });
  }
  // Sends and waits for the echo.
  bool roundTrip(EventLoop& loop, const std::string& text, uint16_t port, int waitMs = 5000) {
    EXPECT_EQ(d->sendTo(text.data(), text.size(), Endpoint::fromIp("127.0.0.1", port, false)).bytes, text.size());
    std::string got;
    testing::runUntil(loop, [&] {
      char buf[64];
      Endpoint from;
      IoResult r = d->recvFrom(buf, sizeof buf, from);
      if (r.isOk()) got.assign(buf, r.bytes);
      return !got.empty();
    }, waitMs);
    return got == text;
  }
  FenkTlsPacketDialer pd;
  DatagramPtr d;
  int wakeups = 0;
};

TEST_F(TokenFixture, UdpStreamOpensAtOnceAndReopensAfterItEnds) {
  UdpEcho echo;
  start({"--udp-reset-after", "1"}, false);
  UdpClient c(outbound.get());
  // The CONNECT leaves from the constructor, before anything is sent.
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return serverCount("answered 200") == 1; }, 5000)) << serverLog();
  ASSERT_TRUE(c.roundTrip(*loop, "first", echo.port)) << serverLog();
  EXPECT_GT(c.wakeups, 0);
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return serverCount("closed, ") == 1; }, 5000)) << serverLog();
  // The server ended the stream: once that is seen, the next datagram
  // reopens it (one sent before the reset arrives is lost with the stream).
  bool echoed = false;
  for (int i = 0; i < 5 && !echoed; ++i) echoed = c.roundTrip(*loop, "second", echo.port, 1000);
  ASSERT_TRUE(echoed) << serverLog();
  EXPECT_EQ(serverCount("CONNECT udp.fenk.invalid:443"), 2u);
}

TEST_F(TokenFixture, RefusedUdpStopsThatDatagramOnly) {
  test::LogCapture logs;
  start({"--no-udp"}, false);
  UdpClient c(outbound.get());
  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    return logs.has("[fenk-udp] 't' entry refused UDP (403): is udp.enabled off on the server?");
  }));
  EXPECT_EQ(c.d->sendTo("x", 1, Endpoint::fromIp("127.0.0.1", 9, false)).bytes, 1u);
  testing::runUntil(*loop, [] { return false; }, 200);
  EXPECT_EQ(serverCount("answered 403"), 1u);
  UdpClient again(outbound.get());  // a new NAT session tries again
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return serverCount("answered 403") == 2; }));
}

}  // namespace
}  // namespace quor

#include "inbound/mixed.h"
#include "inbound/http_proxy_request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "core/printable_text.h"
#include "core/tcp_dialer.h"
#include "core/udp_socket.h"
#include "dispatch/conn_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/relay_buffer_pool.h"
#include "outbound/direct_outbound.h"
#include "outbound/reject_outbound.h"
#include "support/live_net.h"

namespace quor {
namespace {

using namespace quor::testing;

std::string S(std::initializer_list<int> l) {
  std::string out;
  for (int v : l) out.push_back(static_cast<char>(v));
  return out;
}

// Only "localhost" and address literals resolve.
class NoResolver final : public Resolver {
 public:
  void resolve(std::string_view host, uint16_t port, Completion done) override {
    uint8_t a[16];
    bool v6 = false;
    if (host == "localhost") done(std::vector<Endpoint>{Endpoint::fromIp("127.0.0.1", port, false)});
    else if (parseIp(host, a, v6)) done(std::vector<Endpoint>{Endpoint::fromIp(std::string(host), port, v6)});
    else done(Error::Io);
  }
};

// Targets on port 9 are rejected, everything else goes DIRECT.
class PortRouter final : public Router {
 public:
  std::string_view match(const Endpoint& t, std::string_view, MatchInfo* info, const ProcessCtx&) const override {
    if (info) *info = {"FINAL", ""};
    return t.port == 9 ? "REJECT" : "DIRECT";
  }
  std::string_view matchWithFlags(const Endpoint& t, std::string_view in, MatchInfo* info, LookupFlags* flags,
                                  const ProcessCtx& ctx) const override {
    if (flags) *flags = {};
    return match(t, in, info, ctx);
  }
};

// A loopback TCP server answering each connection with a fixed function.
struct TcpServer {
  uint16_t port = 0;
  int fd = -1;
  std::thread th;
  std::string lastRequest;
  explicit TcpServer(std::function<void(int, TcpServer&)> serve) {
    fd = listenLoopback(port);
    th = std::thread([this, serve] {
      while (true) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        serve(c, *this);
        ::close(c);
      }
    });
  }
  ~TcpServer() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    th.join();
  }
};

void echoOnce(int c, TcpServer&) {
  char buf[4096];
  ssize_t n = ::recv(c, buf, sizeof(buf), 0);
  if (n > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
}

struct MixedFixture : ::testing::Test {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  NoResolver noResolver;
  TcpDialer tcp{*loop, noResolver};
  UdpDialer udp;
  DirectOutbound direct{tcp, "DIRECT", &udp};
  RejectOutbound reject;
  PortRouter router;
  RelayBufferPool pool{256, 16384, 16};
  ConnTable table{100};
  Dispatcher dispatcher{*loop, &router, &pool, nullptr};
  std::unique_ptr<Mixed> mixed;
  std::unique_ptr<LoopThread> runner;

  // Settings are made here, before the loop thread runs.
  void start(Mixed::Mode mode, std::string user = {}, std::string pass = {}, uint32_t deadlineMs = 0) {
    dispatcher.connTable = &table;
    dispatcher.registerOutbound(&direct);
    dispatcher.registerOutbound(&reject);
    mixed = std::make_unique<Mixed>(*loop, "127.0.0.1", 0, "mixed-in", mode);
    mixed->username = user;
    mixed->password = pass;
    mixed->connTable = &table;
    if (deadlineMs) mixed->handshakeDeadlineMs = deadlineMs;
    mixed->udpRoute = [this](const Endpoint& t, UdpNat::RouteInfo& info, const ProcessCtx&) -> PacketDialer* {
      info.policy = "DIRECT";
      return &udp;
    };
    ASSERT_EQ(mixed->start([this](const Endpoint& t, StreamPtr s, std::string_view in, Inbound::Completion done,
                                  std::vector<uint8_t> pre) {
      dispatcher.dispatch(t, std::move(s), std::string(in), std::move(done), {}, {}, nullptr, std::move(pre));
    }),
              Error::Ok);
    runner = std::make_unique<LoopThread>(*loop);
  }
  void TearDown() override {
    if (runner) runner->stop();
  }
  int client() { return connectLoopback(static_cast<uint16_t>(mixed->port())); }
};

TEST_F(MixedFixture, HttpConnectTunnelsAndAnswers403ForReject) {
  TcpServer echo(echoOnce);
  start(Mixed::Mode::Mixed);
  int c = client();
  // The tunnel's first bytes arrive with the request and become the preface.
  sendAll(c, "CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n\r\nhello");
  std::string want = "HTTP/1.1 200 Connection Established\r\n\r\nhello";
  EXPECT_EQ(recvN(c, want.size()), want);
  ::close(c);

  int r = client();
  sendAll(r, "CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recvAll(r), "HTTP/1.1 403 Forbidden\r\n\r\n");
  ::close(r);

  int bad = client();
  sendAll(bad, "CONNECT evil\r\nX: 1:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(recvAll(bad), "HTTP/1.1 400 Bad Request\r\n\r\n");
  ::close(bad);

  int tls = client();  // neither 0x05 nor a capital letter
  sendAll(tls, "\x16\x03\x01");
  EXPECT_EQ(recvAll(tls), "");
  ::close(tls);
}

TEST_F(MixedFixture, PlainRequestKeepsChunkedFraming) {
  TcpServer origin([](int c, TcpServer& self) {
    self.lastRequest = recvAll(c);  // the relay passes the client's half-close on
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  start(Mixed::Mode::Http);
  int c = client();
  std::string body = "5\r\nhello\r\n0\r\n\r\n";
  sendAll(c, "POST http://127.0.0.1:" + std::to_string(origin.port) +
                 "/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nProxy-Connection: keep-alive\r\n\r\n" + body);
  ::shutdown(c, SHUT_WR);
  EXPECT_EQ(recvAll(c), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ::close(c);
  EXPECT_EQ(origin.lastRequest, "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: 127.0.0.1:" +
                                    std::to_string(origin.port) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(MixedFixture, HttpCredentials) {
  TcpServer echo(echoOnce);
  start(Mixed::Mode::Http, "alice", "pw");
  std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port) + " HTTP/1.1\r\n";
  int a = client();
  sendAll(a, connect + "\r\n");
  EXPECT_EQ(recvAll(a), std::string(proxyAuthRequiredReply()));
  ::close(a);
  int b = client();
  sendAll(b, connect + "Proxy-Authorization: Basic " + base64Encode(std::string_view("alice:nope")) + "\r\n\r\n");
  EXPECT_EQ(recvAll(b), std::string(proxyAuthRequiredReply()));
  ::close(b);
  int g = client();
  sendAll(g, connect + "Proxy-Authorization: basic " + base64Encode(std::string_view("alice:pw")) + "\r\n\r\nx");
  std::string want = "HTTP/1.1 200 Connection Established\r\n\r\nx";
  EXPECT_EQ(recvN(g, want.size()), want);
  ::close(g);
}

TEST_F(MixedFixture, Socks5ConnectRejectAndAuth) {
  TcpServer echo(echoOnce);
  start(Mixed::Mode::Socks5, "bob", "secret");
  auto request = [](uint16_t port) {
    std::string r = S({5, 1, 0, 1, 127, 0, 0, 1});
    r.push_back(static_cast<char>(port >> 8));
    r.push_back(static_cast<char>(port & 0xFF));
    return r;
  };
  std::string auth = S({1, 3}) + "bob" + S({6}) + "secret";
  int c = client();
  // Greeting, sub-negotiation, request and early data in one packet.
  sendAll(c, S({5, 1, 2}) + auth + request(echo.port) + "ping");
  std::string want = S({5, 2, 1, 0}) + S({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping";
  EXPECT_EQ(recvN(c, want.size()), want);
  ::close(c);

  int r = client();
  sendAll(r, S({5, 1, 2}) + auth + request(9));
  EXPECT_EQ(recvAll(r), S({5, 2, 1, 0}) + S({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  ::close(r);

  int w = client();
  sendAll(w, S({5, 1, 2}) + S({1, 3}) + "bob" + S({1}) + "x");
  EXPECT_EQ(recvAll(w), S({5, 2, 1, 1}));
  ::close(w);

  int n = client();
  sendAll(n, S({5, 1, 0}));
  EXPECT_EQ(recvAll(n), S({5, 0xFF}));
  ::close(n);
}

TEST_F(MixedFixture, Socks5UdpAssociateServesOnlyTheClientAddress) {
  uint16_t echoPort = 0;
  auto echo = UdpSocket::bind("127.0.0.1", 0, echoPort);
  std::thread echoTh([&] {
    for (int i = 0; i < 1; ++i) {
      pollfd p{echo->socket(), POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) return;
      char buf[2048];
      Endpoint from;
      IoResult got = echo->recvFrom(buf, sizeof(buf), from);
      if (got.error != Error::Ok) return;
      std::string out = "echo:" + std::string(buf, got.bytes);
      echo->sendTo(out.data(), out.size(), from);
    }
  });
  start(Mixed::Mode::Mixed);
  int ctl = client();
  sendAll(ctl, S({5, 1, 0}) + S({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  std::string rep = recvN(ctl, 12);
  ASSERT_EQ(rep.size(), 12u);
  EXPECT_EQ(rep.substr(2, 6), (S({5, 0, 0, 1, 127, 0})));
  uint16_t relayPort = static_cast<uint16_t>((uint8_t(rep[10]) << 8) | uint8_t(rep[11]));
  std::string hdr = S({0, 0, 0, 1, 127, 0, 0, 1});
  hdr.push_back(static_cast<char>(echoPort >> 8));
  hdr.push_back(static_cast<char>(echoPort & 0xFF));

  auto udpFrom = [](const char* ip) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return s;
  };
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relayPort);
  inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
  // Another host on the loopback net may not use this client's relay.
  int stranger = udpFrom("127.0.0.2");
  std::string d1 = hdr + "stranger";
  ::sendto(stranger, d1.data(), d1.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof(relay));
  int own = udpFrom("127.0.0.1");
  std::string d2 = hdr + "mine";
  ::sendto(own, d2.data(), d2.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof(relay));
  char buf[2048];
  ssize_t n = ::recv(own, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), hdr + "echo:mine");
  EXPECT_LT(::recv(stranger, buf, sizeof(buf), 0), 0);
  ::close(stranger);
  ::close(own);
  ::close(ctl);
  echoTh.join();
  runner->stop();
  // Closing the control connection ends the association.
  bool gone = runUntil(*loop, [&] { return mixed->udpAssociations() == 0; }, 2000);
  EXPECT_TRUE(gone);
}

std::string socks5Connect(const std::string& host, uint16_t port) {
  std::string r = S({5, 1, 0}) + S({5, 1, 0, 3, static_cast<int>(host.size())}) + host;
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xFF));
  return r;
}

TEST_F(MixedFixture, Socks5RefusesHostNamesOutsideTheHostSetAndKeepsThemOutOfTheLog) {
  initLogging(LogLevel::Debug);
  std::mutex mu;
  std::string logged;
  setLogTap([&](LogLevel, std::string_view text) {
    std::lock_guard<std::mutex> g(mu);
    logged.append(text).push_back('\n');
  });
  start(Mixed::Mode::Socks5);
  const std::string forged = "W 00:00:00.000 [TCP] forged";
  for (std::string host : {"a.example\r\n" + forged, std::string("nul\0.example", 12), std::string("\x1b[2J"),
                           std::string("sp ace.example"), std::string("caf\xc3\xa9.example")}) {
    int c = client();
    sendAll(c, socks5Connect(host, 80));
    EXPECT_EQ(recvAll(c), S({5, 0}) + S({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})) << printableText(host);
    ::close(c);
  }
  runner->stop();
  setLogTap({});
  setLogLevel(LogLevel::Info);
  EXPECT_EQ(logged.find(forged), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\r'), std::string::npos);
  EXPECT_EQ(logged.find('\x1b'), std::string::npos);
  EXPECT_NE(logged.find("outside the host-name set, refused"), std::string::npos) << logged;
  EXPECT_EQ(table.nextId(), 1u);  // nothing was routed or dialled
}

TEST_F(MixedFixture, RequestsForItsOwnListenerAreRefused) {
  start(Mixed::Mode::Mixed);
  uint16_t own = static_cast<uint16_t>(mixed->port());
  // One write of chained requests: only the first is ever looked at.
  std::string chain;
  for (int i = 0; i < 50; ++i) chain += "CONNECT 127.0.0.1:" + std::to_string(own) + " HTTP/1.1\r\n\r\n";
  int c = client();
  sendAll(c, chain);
  EXPECT_EQ(recvAll(c).substr(0, 12), "HTTP/1.1 403");
  ::close(c);
  // By name too: the dial reaches us and is undone.
  int s = client();
  sendAll(s, socks5Connect("localhost", own));
  EXPECT_EQ(recvAll(s), S({5, 0}) + S({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
  ::close(s);
  runner->stop();
  // The connection the dial by name made into the listener is gone too.
  EXPECT_TRUE(runUntil(*loop, [&] { return mixed->pendingConnections() == 0; }, 2000));
  EXPECT_EQ(dispatcher.relayCount(), 0u);
  ASSERT_EQ(table.historySize(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(table.historyAt(i).closeReason, "reject: own listener");
}

TEST_F(MixedFixture, HalfFinishedHandshakesAreClosedAtTheDeadline) {
  TcpServer echo(echoOnce);
  start(Mixed::Mode::Mixed, {}, {}, 1000);
  std::vector<int> stalled;
  for (std::string part : {S({5}), S({5, 1, 0}), std::string("CONNECT 127.0.0.1:1 HTTP/1.1\r\n")}) {
    int c = client();
    sendAll(c, part);
    stalled.push_back(c);
  }
  int good = client();
  sendAll(good, socks5Connect("127.0.0.1", echo.port) + "ping");
  std::string want = S({5, 0}) + S({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "ping";
  EXPECT_EQ(recvN(good, want.size()), want);
  for (int c : stalled) {
    // Read to the end: quor closes it at the deadline, where the client's own
    // receive time-out would end the read with EAGAIN instead.
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "not closed by quor: " << std::strerror(errno);
    EXPECT_TRUE(got.empty() || got == S({5, 0})) << got;
    ::close(c);
  }
  ::close(good);
}

TEST_F(MixedFixture, AnUpstreamResetReachesTheClientAsAReset) {
  TcpServer resetter([](int c, TcpServer&) {
    char buf[64];
    ::recv(c, buf, sizeof(buf), 0);
    ::send(c, "partial", 7, MSG_NOSIGNAL);
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  start(Mixed::Mode::Socks5);
  int c = client();
  sendAll(c, socks5Connect("127.0.0.1", resetter.port) + "go");
  std::string want = S({5, 0}) + S({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "partial";
  EXPECT_EQ(recvN(c, want.size()), want);
  char buf[16];
  errno = 0;
  ssize_t n = ::recv(c, buf, sizeof(buf), 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET) << "a clean end would pass a cut-off transfer as complete";
  ::close(c);
}

}  // namespace
}  // namespace quor

// Sessions taken over by a real engine: curl as the client on one side,
// nginx over TLS as the origin on the other, the loop in between.
#include <poll.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/tcp_dialer.h"
#include "core/tcp_stream.h"
#include "mitm/ca_store.h"
#include "mitm/engine.h"
#include "support/command_output.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_test_util.h"

namespace quor::mitm {
namespace {

using test::commandOutput;

struct Harness {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  std::unique_ptr<Engine> engine;
  int listener = -1;
  uint16_t port = 0;
  uint16_t originPort = 0;
  bool tls = true;
  std::vector<RequestLog> logs;
  std::vector<int32_t> alerts;
  int finished = 0;
  std::function<void(Request&, std::function<void(Decision)>)> onRequest;
  bool withDialer = true;

  Harness(const std::string& upstreamCa, qutls_cert* ca) {
    Engine::Options o;
    o.upstreamCaPem = upstreamCa;
    engine = std::make_unique<Engine>(*loop, o);
    if (ca) engine->installCa(ca);
    listener = testing::listenLoopback(port);
    testing::setNonBlocking(listener);
    loop->watch(listener, Event::Readable, [this](Socket, uint32_t) { onAccept(); });
  }
  ~Harness() {
    engine.reset();
    loop->unwatch(listener);
    ::close(listener);
  }

  Hooks hooks() {
    Hooks h;
    h.onRequest = onRequest;
    if (withDialer) {
      h.dial = [this](const std::string&, const Endpoint& target, std::function<void(Result<StreamPtr>)> done) {
        int fd = testing::connectLoopback(target.port);
        if (fd < 0) {
          done(Error::Io);
          return;
        }
        testing::setNonBlocking(fd);
        done(StreamPtr(std::make_unique<TcpStream>(fd)));
      };
    }
    h.onRequestLog = [this](const RequestLog& l) { logs.push_back(l); };
    h.onClientTlsFailure = [this](int32_t a) { alerts.push_back(a); };
    h.onFinished = [this] { ++finished; };
    return h;
  }

  void onAccept() {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    testing::setNonBlocking(fd);
    engine->accept(std::make_unique<TcpStream>(fd), {}, "LocalHost", Endpoint::fromHost("localhost", originPort), tls,
                   hooks());
  }

  // Runs `cmd` on another thread while the loop serves it.
  std::string run(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = commandOutput(cmd, status);
      done = true;
    });
    testing::runUntil(*loop, [&] { return done.load(); }, 20000);
    t.join();
    testing::runUntil(*loop, [&] { return engine->sessionCount() == 0; }, 3000);
    return out;
  }
};

std::string gzipped(const std::string& s) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class MitmSessionNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new test::TempDir();
    pki = new tlstest::Pki(*dir);
    std::string www = dir->file("www");
    std::filesystem::create_directories(www);
    std::ofstream(www + "/a.txt") << "page a\n";
    std::ofstream(www + "/b.txt") << "page b\n";
    std::ofstream(www + "/hello.gz", std::ios::binary) << gzipped("hello hello world\n");
    std::string big(12 * 1024 * 1024, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = '\n';
    std::ofstream(www + "/big.txt", std::ios::binary) << big;
    if (!pki->ca("origin-ca") || !pki->leaf("origin", "origin-ca", "DNS:localhost,IP:127.0.0.1")) return;
    port = test::freeLoopbackPort();
    std::string conf = "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n    ssl_certificate " +
                       pki->pem("origin") + ";\n    ssl_certificate_key " + pki->key("origin") + ";\n    root " + www +
                       ";\n    location = /gz { default_type text/plain; add_header Content-Encoding gzip;"
                       " alias " + www + "/hello.gz; }\n"
                       "    location = /chunked-big { alias " + www + "/big.txt; sub_filter 'QQQQ' 'qqqq';"
                       " sub_filter_types *; sub_filter_once off; chunked_transfer_encoding on; }\n  }\n";
    nginx = new test::NginxPeer(dir->path(), conf);
    if (!nginx->start({port})) return;
    CaLoadResult r = generateCa(dir->file("state"));
    ca = r.ca;
    std::ofstream(dir->file("mitm-ca.pem")) << tlstest::slurp(dir->file("state") + "/mitm/ca.crt");
  }
  static void TearDownTestSuite() {
    delete nginx;
    if (ca) qutls_cert_free(ca);
    delete pki;
    delete dir;
  }
  void SetUp() override {
    if (!ca) GTEST_SKIP() << "nginx or the CA could not be set up";
    h = std::make_unique<Harness>(pki->text("origin-ca"), copyCa());
    h->originPort = port;
  }
  static qutls_cert* copyCa() {
    std::string c = tlstest::slurp(dir->file("state") + "/mitm/ca.crt");
    std::string k = tlstest::slurp(dir->file("state") + "/mitm/ca.key");
    return qutls_cert_from_pem(c.c_str(), k.c_str());
  }
  std::string curl(const std::string& args, int* status = nullptr) {
    // These sessions are about the HTTP/1.1 exchange; HTTP/2 clients are covered whole-process.
    std::string p = std::to_string(h->port);
    return h->run("curl -sS --http1.1 --max-time 15 --resolve localhost:" + p + ":127.0.0.1 " + args, status);
  }
  std::string url(const std::string& path) { return "https://localhost:" + std::to_string(h->port) + path; }

  static test::TempDir* dir;
  static tlstest::Pki* pki;
  static test::NginxPeer* nginx;
  static qutls_cert* ca;
  static uint16_t port;
  std::unique_ptr<Harness> h;
};
test::TempDir* MitmSessionNginx::dir = nullptr;
tlstest::Pki* MitmSessionNginx::pki = nullptr;
test::NginxPeer* MitmSessionNginx::nginx = nullptr;
qutls_cert* MitmSessionNginx::ca = nullptr;
uint16_t MitmSessionNginx::port = 0;

TEST_F(MitmSessionNginx, TwoRequestsOverOneDecryptedConnectionWithoutAnyRequestHook) {
  std::string err = dir->file("curl.err");
  std::string out = curl("-v --cacert " + dir->file("mitm-ca.pem") + " " + url("/a.txt") + " " + url("/b.txt") +
                         " 2>" + err);
  EXPECT_EQ(out, "page a\npage b\n");
  std::string verbose = tlstest::slurp(err);
  EXPECT_NE(verbose.find("issuer: CN=Quor MITM CA"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
  ASSERT_EQ(h->logs.size(), 2u);
  EXPECT_EQ(h->logs[0].url, "https://localhost:" + std::to_string(port) + "/a.txt");
  EXPECT_EQ(h->logs[0].method, "GET");
  EXPECT_EQ(h->logs[0].status, 200);
  EXPECT_FALSE(h->logs[0].synthesized);
  EXPECT_EQ(h->logs[1].responseBodyBytes, 7u);
  EXPECT_EQ(h->finished, 1);
}

TEST_F(MitmSessionNginx, ClientThatDistrustsTheCertificateGetsTheHostSkipped) {
  int status = 0;
  curl(url("/a.txt") + " 2>" + dir->file("distrust.err"), &status);
  std::cerr << tlstest::slurp(dir->file("distrust.err"));
  EXPECT_NE(status, 0);
  ASSERT_EQ(h->alerts.size(), 1u);
  EXPECT_EQ(h->alerts[0], 48);
  EXPECT_TRUE(h->engine->isSkipped("LOCALHOST"));
  EXPECT_FALSE(h->engine->admit("localhost"));
  auto rows = h->engine->skippedHosts(50);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reason, "client rejected certificate (alert 48)");
  h->engine->clearSkipped();
  EXPECT_TRUE(h->engine->admit("localhost"));
  EXPECT_TRUE(h->logs.empty());
}

// An origin that hangs up after the client's hello is named as such in the
// 502, not as the engine's empty "no error".
TEST_F(MitmSessionNginx, AnOriginClosingDuringTheHandshakeIsNamedInThe502) {
  uint16_t closing = 0;
  int fd = testing::listenLoopback(closing);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread origin([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // The hello read first: closing with it unread would be a reset.
      int c = ::accept(fd, nullptr, nullptr);
      char hello[4096];
      pollfd in{c, POLLIN, 0};
      for (int wait = 5000; ::poll(&in, 1, wait) > 0 && ::recv(c, hello, sizeof hello, 0) > 0; wait = 200) {
      }
      ::close(c);
    }
  });
  h->originPort = closing;
  std::string out = curl("-i --cacert " + dir->file("mitm-ca.pem") + " " + url("/a.txt"));
  stop = true;
  origin.join();
  ::close(fd);
  EXPECT_NE(out.find("502"), std::string::npos) << out;
  EXPECT_NE(out.find("upstream TLS handshake with localhost failed: the peer closed the connection during the TLS "
                     "handshake"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("no error"), std::string::npos) << out;
}

TEST_F(MitmSessionNginx, GzipBodyRewriteIsSentDecodedAndLargeChunkedBodiesPassUnchanged) {
  h->onRequest = [](Request&, std::function<void(Decision)> done) {
    Decision d;
    d.outbound = "DIRECT";
    d.responseRewrite = [](std::string& body, std::string&) -> std::optional<uint64_t> {
      uint64_t n = 0;
      for (size_t p = body.find("hello"); p != std::string::npos; p = body.find("hello", p + 3)) {
        body.replace(p, 5, "bye");
        ++n;
      }
      return n;
    };
    done(std::move(d));
  };
  std::string ca = " --cacert " + dir->file("mitm-ca.pem") + " ";
  std::string head = dir->file("gz.head");
  std::string out = curl("--compressed -D " + head + ca + url("/gz"));
  EXPECT_EQ(out, "bye bye world\n");
  std::string headers = tlstest::slurp(head);
  EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Length: 14\r\n"), std::string::npos) << headers;
  ASSERT_EQ(h->logs.size(), 1u);
  EXPECT_EQ(h->logs[0].note,
            "Body Rewrite x2 (resp, gzip, " + std::to_string(gzipped("hello hello world\n").size()) + " B → 14 B)");

  std::string sum = curl(ca + url("/chunked-big") + " | sha256sum");
  std::string want = commandOutput("sha256sum < " + dir->file("www/big.txt"));
  EXPECT_EQ(sum, want);
  ASSERT_EQ(h->logs.size(), 2u);
  EXPECT_EQ(h->logs[1].note, "Body Rewrite skipped: too large (> 10.0 MB)");
  EXPECT_EQ(h->engine->bodyJobs().used(), 0u);
}

// Plain-HTTP take-over with a raw client: the session's own answers.
TEST(MitmSessionPlain, LocalErrorsAndRepliesCarryTheirTextsAndClose) {
  struct Case {
    std::string name;
    std::string request;
    bool dialer;
    std::string wantPrefix;
    std::string wantBody;
  } cases[] = {
      {"absolute form", "GET http://a.test/x HTTP/1.1\r\nHost: a.test\r\n\r\n", true, "HTTP/1.1 400 Bad Request\r\n",
       "Quor MITM: only origin-form request targets are accepted\n"},
      {"connect", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", true, "HTTP/1.1 400 Bad Request\r\n",
       "Quor MITM: only origin-form request targets are accepted\n"},
      {"no dialer", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", false, "HTTP/1.1 502 Bad Gateway\r\n",
       "Quor MITM: no dialer\n"},
      {"dial fails", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", true, "HTTP/1.1 502 Bad Gateway\r\n",
       "Quor MITM: dial a.test via 'DIRECT' failed: Timeout\n"},
      {"huge head", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), true,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "Quor MITM: request header too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = createEventLoop();
    Engine engine(*loop, Engine::Options{});
    std::vector<RequestLog> logs;
    Hooks hooks;
    hooks.onRequest = [](Request&, std::function<void(Decision)> done) {
      Decision d;
      d.outbound = "DIRECT";
      done(std::move(d));
    };
    if (c.dialer) {
      hooks.dial = [](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
        done(Error::Timeout);
      };
    }
    hooks.onRequestLog = [&](const RequestLog& l) { logs.push_back(l); };
    auto [fd, stream] = testing::tcpPair();
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks),
              nullptr);
    std::thread client([&, fd = fd] { testing::sendAll(fd, c.request); });
    std::string got;
    testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 5000);
    client.join();
    got = testing::recvAll(fd);
    ::close(fd);
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                       std::to_string(c.wantBody.size()) + "\r\nConnection: close\r\n\r\n" + c.wantBody),
              std::string::npos)
        << got.substr(0, 300);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].synthesized);
    EXPECT_TRUE(logs[0].outbound.empty());
  }
}

// An origin is waited for as long as the connection is not idle: one that
// answers after the dial time-out is relayed, and only one that sends
// nothing while nothing else moves gets the 504.
TEST(MitmSessionPlain, AnOriginIsWaitedForUntilTheConnectionIsIdle) {
  struct Case {
    const char* name;
    uint32_t idleMs;
    int answerAfterMs;  // -1: never
    std::string wantPrefix;
    std::string wantBody;
  } cases[] = {
      {"an answer after the dial time-out", Session::kIdleTimeoutMs, static_cast<int>(TcpDialer::kOverallMs) + 500,
       "HTTP/1.1 200 OK\r\n", "late"},
      {"silence past the idle time-out", 300, -1, "HTTP/1.1 504 Gateway Timeout\r\n",
       "Quor MITM: nothing moved to or from a.test for 300 ms\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = createEventLoop();
    Engine::Options o;
    o.idleTimeoutMs = c.idleMs;
    Engine engine(*loop, o);
    std::thread origin;
    int originFd = -1;
    Hooks hooks;
    hooks.dial = [&](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
      auto [fd, stream] = testing::tcpPair();
      originFd = fd;
      if (c.answerAfterMs >= 0) {
        origin = std::thread([fd = fd, wait = c.answerAfterMs] {
          testing::recvN(fd, 1);
          std::this_thread::sleep_for(std::chrono::milliseconds(wait));
          testing::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
        });
      }
      done(std::move(stream));
    };
    std::vector<RequestLog> logs;
    hooks.onRequestLog = [&](const RequestLog& l) { logs.push_back(l); };
    auto [fd, stream] = testing::tcpPair();
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks),
              nullptr);
    testing::sendAll(fd, "GET /slow?k=secret HTTP/1.1\r\nHost: a.test\r\n\r\n");
    test::LogCapture log;
    testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 20000);
    if (origin.joinable()) origin.join();
    std::string got = testing::recvAll(fd);
    ::close(fd);
    if (originFd >= 0) ::close(originFd);
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\n" + c.wantBody), std::string::npos) << got;
    ASSERT_EQ(logs.size(), 1u);
    if (c.answerAfterMs < 0) {
      EXPECT_TRUE(log.has("[mitm] GET http://a.test/slow?k=***: nothing moved to or from a.test for 300 ms, "
                          "answered 504"));
      EXPECT_EQ(logs[0].status, 504);
    } else {
      EXPECT_EQ(logs[0].status, 200);
    }
  }
}


// A body that ends at the close has no other end: an origin that resets
// inside it must reach the client as a reset, an orderly close as the end.
// Streamed and buffered for a rewrite alike.
TEST(MitmSessionPlain, AResetInsideABodyThatEndsAtTheCloseResetsTheClient) {
  struct Case {
    const char* name;
    bool reset;
    bool rewrite;
  } cases[] = {
      {"streamed, orderly close", false, false},
      {"streamed, reset", true, false},
      {"buffered, orderly close", false, true},
      {"buffered, reset", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = createEventLoop();
    Engine engine(*loop, Engine::Options{});
    std::thread origin;
    std::atomic<bool> headSeen{false};
    Hooks hooks;
    hooks.onResponseHeaders = [&](const std::string&, h1::HeaderList&) { headSeen = true; };
    hooks.onRequest = [&](Request&, std::function<void(Decision)> done) {
      Decision d;
      if (c.rewrite) d.responseRewrite = [](std::string&, std::string&) -> std::optional<uint64_t> { return 0; };
      done(std::move(d));
    };
    hooks.dial = [&](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
      auto [fd, stream] = testing::tcpPair();
      origin = std::thread([&, fd = fd, reset = c.reset] {
        // The whole request is read: a close with bytes unread would be a reset.
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          std::string b = testing::recvN(fd, 1);
          if (b.empty()) break;
          req += b;
        }
        testing::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100000, 'u'));
        // The end comes inside the body: once the session has the head.
        for (int i = 0; i < 2000 && !headSeen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reset) {
          linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(fd);
      });
      done(std::move(stream));
    };
    auto [fd, stream] = testing::tcpPair();
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks),
              nullptr);
    testing::sendAll(fd, "GET /file HTTP/1.1\r\nHost: a.test\r\n\r\n");
    std::string got;
    int readError = 0;
    std::atomic<bool> done{false};
    std::thread client([&] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0) readError = errno;
        break;
      }
      done = true;
    });
    testing::runUntil(*loop, [&] { return done.load(); }, 20000);
    client.join();
    origin.join();
    ::close(fd);
    testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 3000);
    if (c.reset) {
      EXPECT_EQ(readError, ECONNRESET) << got.size() << " bytes, then a clean end";
    } else {
      EXPECT_EQ(readError, 0);
      EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.substr(0, 200);
      EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, 100000u);
    }
  }
}

// Clients that open TLS and never finish the handshake, many at once: the
// time-out is said once per interval, not once per connection.
TEST(MitmSessionTls, RepeatedHandshakeTimeoutsAreSaidOnce) {
  test::TempDir dir;
  CaLoadResult ca = generateCa(dir.file("state"));
  ASSERT_NE(ca.ca, nullptr);
  auto loop = createEventLoop();
  Engine::Options o;
  o.handshakeTimeoutMs = 100;
  Engine engine(*loop, o);
  ASSERT_TRUE(engine.installCa(ca.ca));
  test::LogCapture log;
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    auto [fd, stream] = testing::tcpPair();
    silent.push_back(fd);
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 443), true, Hooks{}),
              nullptr);
  }
  EXPECT_TRUE(testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 5000));
  EXPECT_EQ(log.count("[mitm] a.test client TLS handshake timed out after 100 ms, closed"), 1u);
  for (int fd : silent) ::close(fd);
}

// A client that pipelines requests answered locally, or whose origin sends
// interim heads without end, and reads nothing: the session stops taking
// more while an answer waits unread.
TEST(MitmSessionPlain, AClientThatDoesNotReadIsNotAnsweredWithoutBound) {
  // A loopback pair with small buffers, set before the connection so that
  // the windows are small from the start: the test-side socket (blocking)
  // and the stream for the session.
  auto smallPair = [] {
    const int n = 16384;
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    ::setsockopt(l, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(l, 1);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int sfd = ::accept(l, nullptr, nullptr);
    ::close(l);
    testing::setNonBlocking(sfd);
    return std::pair<int, StreamPtr>(c, std::make_unique<TcpStream>(sfd));
  };
  {
    SCOPED_TRACE("pipelined local replies");
    auto loop = createEventLoop();
    Engine engine(*loop, Engine::Options{});
    int asked = 0;
    const std::string body(1 << 20, 'm');
    Hooks hooks;
    hooks.onRequest = [&](Request&, std::function<void(Decision)> done) {
      ++asked;
      Decision d;
      d.kind = Decision::LocalReply;
      d.status = 200;
      d.body = body;
      done(std::move(d));
    };
    auto [fd, stream] = smallPair();
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks),
              nullptr);
    const int n = 20;
    std::string requests;
    for (int i = 0; i < n; ++i) requests += "GET /m HTTP/1.1\r\nHost: a.test\r\n" + std::string(i == n - 1 ? "Connection: close\r\n" : "") + "\r\n";
    testing::sendAll(fd, requests);
    testing::runUntil(*loop, [] { return false; }, 300);
    EXPECT_LE(asked, 2);
    // Once the client reads, every answer comes, in order.
    std::string got;
    std::thread reader([&, fd = fd] { got = testing::recvAll(fd); });
    testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 20000);
    reader.join();
    ::close(fd);
    EXPECT_EQ(asked, n);
    EXPECT_EQ(got.size(), n * body.size() + (n - 1) * std::string("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n").size() +
                              std::string("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n").size());
  }
  {
    SCOPED_TRACE("interim heads without end");
    auto loop = createEventLoop();
    Engine engine(*loop, Engine::Options{});
    std::atomic<bool> stop{false};
    std::atomic<size_t> originSent{0};
    std::thread origin;
    Hooks hooks;
    hooks.dial = [&](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
      auto [ofd, ostream] = smallPair();
      origin = std::thread([&, ofd = ofd] {
        std::string heads;
        while (heads.size() < 16384) heads += "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n";
        testing::recvN(ofd, 1);
        size_t at = 0;
        while (!stop) {
          ssize_t w = ::send(ofd, heads.data() + at, heads.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            originSent += static_cast<size_t>(w);
            at = (at + static_cast<size_t>(w)) % heads.size();
          } else if (errno == EAGAIN) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          } else {
            break;
          }
        }
        ::close(ofd);
      });
      done(std::move(ostream));
    };
    auto [fd, stream] = smallPair();
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks),
              nullptr);
    testing::sendAll(fd, "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n");
    testing::runUntil(*loop, [] { return false; }, 500);
    stop = true;
    if (origin.joinable()) origin.join();
    // The session's buffers, and those of both sockets, hold a few hundred
    // KiB at most; reading on without bound would take many MiB.
    EXPECT_LT(originSent.load(), size_t{2} << 20);
    ::close(fd);
    testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 5000);
  }
}

TEST(MitmSessionPlain, LocalReplyDecisionAnswersHeadWithoutBodyAndKeepsTheConnection) {
  auto loop = createEventLoop();
  Engine engine(*loop, Engine::Options{});
  int asked = 0;
  Hooks hooks;
  hooks.onRequest = [&](Request& r, std::function<void(Decision)> done) {
    ++asked;
    Decision d;
    d.kind = Decision::LocalReply;
    d.status = 200;
    d.headers.add("X-Map", "1");
    d.body = "mapped";
    d.note = "Map Local";
    done(std::move(d));
    done(Decision{});  // a second delivery changes nothing
  };
  auto [fd, stream] = testing::tcpPair();
  ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks), nullptr);
  testing::sendAll(fd, "HEAD /x?token=secret HTTP/1.1\r\nHost: a.test\r\n\r\nGET /y HTTP/1.1\r\nHost: a.test\r\n"
                       "Connection: close\r\n\r\n");
  testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 5000);
  std::string got = testing::recvAll(fd);
  ::close(fd);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(got,
            "HTTP/1.1 200 OK\r\nX-Map: 1\r\nContent-Length: 6\r\n\r\n"
            "HTTP/1.1 200 OK\r\nX-Map: 1\r\nContent-Length: 6\r\nConnection: close\r\n\r\nmapped");
  EXPECT_EQ(redactUrlQuery("http://a.test/x?token=secret&a=&b#frag"), "http://a.test/x?token=***&a=&b");
}

TEST(MitmSessionPlain, LocalRepliesCarryOneFraming) {
  struct Case {
    const char* name;
    int32_t status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string wantHead;  // the first reply; the second request must still be read in step
    std::string wantBody;
  } cases[] = {
      {"transfer-encoding from the rule goes", 200, {{"Transfer-Encoding", "chunked"}, {"X-Map", "1"}}, "mapped",
       "HTTP/1.1 200 OK\r\nX-Map: 1\r\nContent-Length: 6\r\n\r\n", "mapped"},
      {"a wrong length is replaced", 200, {{"content-length", "99"}, {"Content-Length", "1"}}, "mapped",
       "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\n", "mapped"},
      {"204 sends no body", 204, {{"Content-Length", "6"}, {"X-Map", "1"}}, "mapped",
       "HTTP/1.1 204 No Content\r\nX-Map: 1\r\n\r\n", ""},
      {"304 sends no body", 304, {{"Transfer-Encoding", "chunked"}}, "mapped", "HTTP/1.1 304 \r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = createEventLoop();
    Engine engine(*loop, Engine::Options{});
    int asked = 0;
    Hooks hooks;
    hooks.onRequest = [&](Request&, std::function<void(Decision)> done) {
      Decision d;
      d.kind = Decision::LocalReply;
      if (asked++ == 0) {
        d.status = c.status;
        for (const auto& [n, v] : c.headers) d.headers.add(n, v);
        d.body = c.body;
      } else {
        d.status = 200;
        d.body = "second";
      }
      done(std::move(d));
    };
    auto [fd, stream] = testing::tcpPair();
    ASSERT_NE(engine.accept(std::move(stream), {}, "a.test", Endpoint::fromHost("a.test", 80), false, hooks),
              nullptr);
    testing::sendAll(fd, "GET /x HTTP/1.1\r\nHost: a.test\r\n\r\nGET /y HTTP/1.1\r\nHost: a.test\r\n"
                         "Connection: close\r\n\r\n");
    testing::runUntil(*loop, [&] { return engine.sessionCount() == 0; }, 5000);
    std::string got = testing::recvAll(fd);
    ::close(fd);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(got, c.wantHead + c.wantBody +
                       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecond");
  }
}

}  // namespace
}  // namespace quor::mitm

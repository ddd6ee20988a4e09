// WsDialer against the WebSocket test server of tests/fixtures/ws.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "support/command_output.h"
#include "support/peer_process.h"
#include "qutls/qutls.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_test_util.h"
#include "transport/ws/stream_pump.h"
#include "transport/ws/ws_dialer.h"

namespace quor {
namespace {

// The fixture prints the port it bound.
class WsEchoServer {
 public:
  explicit WsEchoServer(const test::TempDir& dir)
      : log_(dir.file("ws.out")), stats_(dir.file("ws.stats")),
        proc_({"/usr/bin/python3", std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/ws/ws_echo_server.py", "--stats", stats_},
              log_) {
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::string out = test::readFile(log_);
      if (!out.empty() && out.back() == '\n') port_ = static_cast<uint16_t>(std::stoi(out));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  uint16_t port() const { return port_; }
  std::string stats() const { return test::readFile(stats_); }

 private:
  std::string log_, stats_;
  test::PeerProcess proc_;
  uint16_t port_ = 0;
};

std::string randomBytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class WsEcho : public ::testing::Test {
 protected:
  test::TempDir dir;
  WsEchoServer server{dir};
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer tcp{*loop, resolver};

  void SetUp() override { ASSERT_NE(server.port(), 0) << test::readFile(dir.file("ws.out")); }

  Result<StreamPtr> dial(const std::string& path, Dialer* through = nullptr, uint16_t port = 0) {
    WsConfig c;
    c.path = path;
    WsDialer d(*loop, through ? *through : tcp, c);
    std::optional<Result<StreamPtr>> got;
    d.dial(Endpoint::fromIp("127.0.0.1", port ? port : server.port(), false),
           [&](Result<StreamPtr> r) { got.emplace(std::move(r)); });
    testing::runUntil(*loop, [&] { return got.has_value(); });
    if (!got) return Error::Mem;
    return std::move(*got);
  }
  // The server writes its line when the connection ends.
  std::string statsLine() {
    testing::runUntil(*loop, [&] { return !server.stats().empty(); });
    return server.stats();
  }

  // Echoes a million bytes, closes, and checks what the server saw.
  void echoMillion(Dialer* through = nullptr, uint16_t port = 0) {
    auto r = dial("/echo", through, port);
    ASSERT_TRUE(r) << errorName(r.error());
    StreamPtr s = r.take();
    std::string data = randomBytes(1000000);
    auto p = testing::pump(*loop, *s, data, data.size(), 30000);
    EXPECT_EQ(p.end, Error::Ok);
    EXPECT_TRUE(p.in == data) << "echoed " << p.in.size() << " bytes";
    EXPECT_LE(p.largestWrite, 65536u);
    EXPECT_EQ(s->shutdownWrite(), Error::Ok);  // a close frame; the server answers with one
    p = testing::pump(*loop, *s, "", 1);
    EXPECT_EQ(p.end, Error::Eof);
    s.reset();
    std::string line = statsLine();
    int frames = 0, max = 0, unmasked = 0, closed = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "frames=%d max=%d unmasked=%d closed=%d", &frames, &max, &unmasked, &closed),
              4)
        << line;
    EXPECT_GE(frames, 16);  // 1,000,000 bytes need at least 16 frames of 64 KiB, plus the close
    EXPECT_LE(max, 65536);
    EXPECT_EQ(unmasked, 0);
    EXPECT_EQ(closed, 1);
  }
};

TEST_F(WsEcho, EchoesAMillionBytesInFramesOfAtMost64KiB) { echoMillion(); }

TEST_F(WsEcho, WrongAcceptFails) { EXPECT_EQ(dial("/bad-accept").error(), Error::Proto); }

TEST_F(WsEcho, PingIsAnsweredWithPong) {
  auto r = dial("/ping");
  ASSERT_TRUE(r);
  StreamPtr s = r.take();
  auto p = testing::pump(*loop, *s, "", 7);
  EXPECT_EQ(p.in, "pong-ok");  // sent by the server only after our pong carried its payload
}

TEST_F(WsEcho, CloseFrameEndsTheStreamCleanly) {
  auto r = dial("/close");
  ASSERT_TRUE(r);
  StreamPtr s = r.take();
  auto p = testing::pump(*loop, *s, "", 1);
  EXPECT_EQ(p.end, Error::Eof);
  EXPECT_EQ(p.in, "");
  s.reset();
  EXPECT_NE(statsLine().find("closed=1"), std::string::npos);  // our close answered the server's
}

// The same over TLS, through nginx passing the upgrade on to the test server.
TEST_F(WsEcho, EchoesThroughNginxOverTls) {
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("wsca") && pki.leaf("wsserver", "wsca", "DNS:localhost,IP:127.0.0.1"));
  int32_t counts[2] = {0, 0};
  qutls_load_trust_file(pki.pem("wsca").c_str(), counts);  // as the profile's ca-file
  ASSERT_EQ(counts[1], 1);
  uint16_t port = test::freeLoopbackPort();
  test::NginxPeer nginx(dir.file("nginx"),
                        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                        "    ssl_certificate " + pki.pem("wsserver") + ";\n    ssl_certificate_key " +
                            pki.key("wsserver") + ";\n"
                        "    location /echo {\n      proxy_pass http://127.0.0.1:" + std::to_string(server.port()) +
                            ";\n      proxy_http_version 1.1;\n      proxy_set_header Upgrade $http_upgrade;\n"
                        "      proxy_set_header Connection \"upgrade\";\n      proxy_buffering off;\n    }\n  }\n");
  ASSERT_TRUE(nginx.start({port})) << nginx.errorLog();
  TlsDialer::Config tc;
  tc.alpn = "http/1.1";
  TlsDialer tls(*loop, tcp, tc);
  echoMillion(&tls, port);
}

}  // namespace
}  // namespace quor

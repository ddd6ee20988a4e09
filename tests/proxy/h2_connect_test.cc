// HTTP/2 CONNECT tunnels against a proxy that breaks off: what came before
// the break reaches the reader whole, and the break reads as a failure.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/event_loop.h"
#include "proxy/httpconnect/h2_connect_outbound.h"
#include "support/live_net.h"
#include "support/log_capture.h"

namespace quor {
namespace {

using testing::runUntil;
using testing::tcpPair;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f{char(payload.size() >> 16), char(payload.size() >> 8), char(payload.size()), char(type),
                char(flags), char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
  return f + payload;
}

std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Plays the proxy on `fd`: SETTINGS, then the first CONNECT is answered
// with 200, `body` as DATA frames and `tail`, all in one write, so that they
// arrive in one read; then reads on until the client leaves (or closes at
// once with `close`).
void answerConnect(int fd, const std::string& body, const std::string& tail, bool close) {
  if (testing::recvN(fd, 24).size() < 24) return;
  testing::sendAll(fd, frame(4, 0, 0, ""));
  while (true) {
    std::string head = testing::recvN(fd, 9);
    if (head.size() < 9) return;
    size_t len = size_t(uint8_t(head[0])) << 16 | size_t(uint8_t(head[1])) << 8 | uint8_t(head[2]);
    uint8_t type = uint8_t(head[3]), flags = uint8_t(head[4]);
    if (len > 0 && testing::recvN(fd, len).size() < len) return;
    if (type == 4 && !(flags & 1)) testing::sendAll(fd, frame(4, 1, 0, ""));
    if (type != 1) continue;
    std::string out = frame(1, 4, 1, "\x88");  // :status 200
    for (size_t i = 0; i < body.size(); i += 10000) out += frame(0, 0, 1, body.substr(i, 10000));
    testing::sendAll(fd, out + tail);
    if (close) ::shutdown(fd, SHUT_WR);
  }
}

struct PeerDialer final : Dialer {
  std::string body, tail;
  bool close = false;
  std::thread peer;
  int fd = -1;
  ~PeerDialer() override {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (peer.joinable()) peer.join();
    if (fd >= 0) ::close(fd);
  }
  void dial(const Endpoint&, Completion done) override {
    auto [p, stream] = tcpPair();
    fd = p;
    peer = std::thread([this] { answerConnect(fd, body, tail, close); });
    done(std::move(stream));
  }
};

// The tunnel's data and its break come in one read: every DATA byte is read
// first, then a failure, never an end (a clean end would pass the cut-off
// tunnel for complete).
TEST(H2Connect, DataThenABreakInTheSameReadIsDataThenAFailure) {
  struct Case {
    const char* what;
    std::string tail;
    bool close;
    const char* line;
  } cases[] = {
      {"stream reset", frame(3, 0, 1, u32(2)), false, nullptr},
      {"stream reset without an error code", frame(3, 0, 1, u32(0)), false, nullptr},
      {"GOAWAY with an error, then the end", frame(7, 0, 0, u32(1) + u32(2)), true, nullptr},
      {"GOAWAY below the stream", frame(7, 0, 0, u32(0) + u32(0)), false, nullptr},
      {"garbage", std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\xff\xff\xff\xff", 13) + "junkjunk", false,
       nullptr},
      {"the connection's end", "", true, nullptr},
      {"the end inside a DATA frame", frame(0, 0, 1, std::string(500, 'x')).substr(0, 9 + 200), true,
       "[h2 'p'] the connection ended inside an HTTP/2 frame: 300 of its payload bytes missing"},
      {"the end inside a frame header", frame(0, 0, 1, "x").substr(0, 4), true,
       "[h2 'p'] the connection ended inside an HTTP/2 frame header"},
  };
  std::string body;
  for (int i = 0; i < 20000; ++i) body += char('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    auto loop = createEventLoop();
    PeerDialer dialer;
    dialer.body = body;
    dialer.tail = c.tail;
    dialer.close = c.close;
    H2ConnectOutbound ob(*loop, &dialer, Endpoint::fromIp("127.0.0.1", 443, false), {}, 3, "p");
    StreamPtr tunnel;
    std::string got;
    Error end = Error::Ok;
    auto drain = [&] {
      char buf[65536];
      while (end == Error::Ok && tunnel) {
        IoResult r = tunnel->read(buf, sizeof buf);
        if (r.error == Error::Again) return;
        if (!r.isOk()) end = r.error;
        got.append(buf, r.bytes);
      }
    };
    bool failed = false;
    // As the relay takes a tunnel: readiness from the first pass on, and a
    // read at once when the stream says it holds bytes.
    ob.dial(Endpoint::fromHost("target.test", 80), [&](Result<StreamPtr> r) {
      if (!r) {
        failed = true;
        return;
      }
      tunnel = r.take();
      tunnel->setReadyCallback([&](uint32_t) { drain(); });
      tunnel->setInterest(Event::Readable);
      if (tunnel->pending() & Event::Readable) loop->post(drain);
    });
    ASSERT_TRUE(runUntil(*loop, [&] { return failed || end != Error::Ok; })) << got.size() << " bytes";
    ASSERT_FALSE(failed);
    EXPECT_EQ(got.size(), body.size() + (c.line && c.tail.size() > 9 ? 200 : 0));
    EXPECT_TRUE(got.compare(0, body.size(), body) == 0);
    EXPECT_NE(end, Error::Eof);
    if (c.line) EXPECT_EQ(log.count(c.line), 1u);
    tunnel.reset();
  }
}

}  // namespace
}  // namespace quor

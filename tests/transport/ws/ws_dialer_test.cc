#include "transport/ws/ws_dialer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config_diagnostics.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "core/tcp_stream.h"
#include "support/hanging_dialer.h"
#include "support/log_capture.h"
#include "support/script_server.h"
#include "transport/ws/stream_pump.h"
#include "transport/ws/ws_frame.h"

namespace quor {
namespace {

using test::readHttpHead;
using test::HangingDialer;
using test::ScriptServer;
using test::sendText;

std::string keyOf(const std::string& head) {
  size_t p = head.find("Sec-WebSocket-Key: ");
  if (p == std::string::npos) return {};
  p += 19;
  return head.substr(p, head.find("\r\n", p) - p);
}

std::string upgradeAnswer(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         ws::acceptKey(key) + "\r\n\r\n";
}

std::string serverFrame(uint8_t opcode, const std::string& payload) {
  auto f = ws::encodeFrame(opcode, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  return std::string(f.begin(), f.end());
}

// Reads client frames (blocking) off one connection; bytes of the next frame
// that arrive with the current one are kept for it.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // None on a close, an invalid frame or the time-out.
  std::optional<ws::Frame> next() {
    uint8_t tmp[65536];
    while (true) {
      ws::Frame f;
      size_t used = 0;
      auto r = ws::parseFrame(buf_, 1 << 24, ws::MaskRule::Server, f, used);
      if (r == ws::ParseResult::Parsed) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used));
        return f;
      }
      if (r == ws::ParseResult::Invalid) return std::nullopt;
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n <= 0) return std::nullopt;
      buf_.insert(buf_.end(), tmp, tmp + n);
    }
  }

 private:
  int fd_;
  std::vector<uint8_t> buf_;
};

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class WsDialerTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer tcp{*loop, resolver};

  Result<StreamPtr> dial(uint16_t port, WsConfig config = {}, Dialer* through = nullptr) {
    if (config.handshakeTimeoutMs == 10000) config.handshakeTimeoutMs = 2000;
    WsDialer d(*loop, through ? *through : tcp, std::move(config));
    std::optional<Result<StreamPtr>> got;
    d.dial(Endpoint::fromIp("127.0.0.1", port, false), [&](Result<StreamPtr> r) { got.emplace(std::move(r)); });
    testing::runUntil(*loop, [&] { return got.has_value(); }, 5000);
    if (!got) return Error::Mem;  // never answered: a failure of its own
    return std::move(*got);
  }
};

TEST(WsHost, DerivedFromTheTarget) {
  EXPECT_EQ(wsHostFor(Endpoint::fromIp("2001:db8::1", 8080, true)), "[2001:db8::1]:8080");
  EXPECT_EQ(wsHostFor(Endpoint::fromIp("2001:db8::1", 443, true)), "[2001:db8::1]");
  EXPECT_EQ(wsHostFor(Endpoint::fromIp("192.0.2.1", 80, false)), "192.0.2.1");
  EXPECT_EQ(wsHostFor(Endpoint::fromHost("cdn.example", 8443)), "cdn.example:8443");
}

TEST_F(WsDialerTest, SendsTheUpgradeRequestWithAFreshKey) {
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptServer server([&](int fd, int) {
    std::string head = readHttpHead(fd);
    {
      std::lock_guard<std::mutex> l(mu);
      heads.push_back(head);
    }
    sendText(fd, upgradeAnswer(keyOf(head)));
  });
  WsConfig c;
  c.path = "chat";
  c.headers.add("connection", "keep-alive");
  c.headers.add("User-Agent", "ua/1");
  c.headers.add("Sec-WebSocket-Version", "8");
  c.headers.add("", "nameless");
  ASSERT_TRUE(dial(server.port(), c));
  c.path = "";
  c.host = "front.example";
  c.headers = {};
  ASSERT_TRUE(dial(server.port(), c));
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(heads.size(), 2u);
  std::string key = keyOf(heads[0]);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(heads[0], "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: ua/1\r\n\r\n");
  EXPECT_EQ(heads[1].rfind("GET / HTTP/1.1\r\nHost: front.example\r\n", 0), 0u) << heads[1];
  EXPECT_NE(keyOf(heads[1]), key);
}

TEST_F(WsDialerTest, HandshakeAnswers) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& key)> answer;
    Error want;
  } cases[] = {
      {"WebSocket and a Connection list pass",
       [](const std::string& k) {
         return "HTTP/1.1 101 OK\r\nupgrade:  WebSocket \r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Accept: " +
                ws::acceptKey(k) + "\r\n\r\n";
       },
       Error::Ok},
      {"200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       Error::Proto},
      {"not HTTP", [](const std::string&) { return std::string("SSH-2.0-x\r\n\r\n"); }, Error::Proto},
      {"no Connection",
       [](const std::string& k) {
         return "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " + ws::acceptKey(k) + "\r\n\r\n";
       },
       Error::Proto},
      {"wrong accept",
       [](const std::string& k) { return upgradeAnswer(k + "x"); }, Error::Proto},
      {"no accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
       },
       Error::Proto},
      {"closed mid-head", [](const std::string&) { return std::string("HTTP/1.1 101 OK\r\n"); }, Error::Proto},
      {"head without end", [](const std::string&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(17000, 'x'); },
       Error::Proto},
  };
  for (auto& c : cases) {
    ScriptServer server([&](int fd, int) {
      std::string head = readHttpHead(fd);
      sendText(fd, c.answer(keyOf(head)));
      ::shutdown(fd, SHUT_WR);
      test::drainUntilClosed(fd);
    });
    auto r = dial(server.port());
    EXPECT_EQ(r.hasValue() ? Error::Ok : r.error(), c.want) << c.name;
  }
}

TEST_F(WsDialerTest, LogsKeepThePathSecret) {
  ScriptServer server([&](int fd, int) {
    readHttpHead(fd);
    sendText(fd, "HTTP/1.1 403 Forbidden\r\n\r\n");
  });
  ConfigDiagnostics diag;  // takes the warnings
  WsConfig c;
  c.path = "/s3cret-path?token=abc&ed=2048";
  c.host = "h.example";
  EXPECT_EQ(dial(server.port(), c).error(), Error::Proto);
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message,
            "[ws] handshake rejected: 'HTTP/1.1 403 Forbidden' (path='/***?token=***&ed=***' host='h.example')");
}

TEST_F(WsDialerTest, NoAnswerTimesOut) {
  ScriptServer server([&](int fd, int) {
    readHttpHead(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  });
  WsConfig c;
  c.handshakeTimeoutMs = 200;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dial(server.port(), c).error(), Error::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
}

TEST_F(WsDialerTest, FramesBothWays) {
  std::mutex mu;
  std::vector<ws::Frame> seen;
  ScriptServer server([&](int fd, int) {
    std::string key = keyOf(readHttpHead(fd));
    // Frame bytes in the same write as the 101; a ping among the data.
    sendText(fd, upgradeAnswer(key) + serverFrame(ws::Binary, "hi") + serverFrame(ws::Ping, "abc") +
                     serverFrame(ws::Text, " there"));
    FrameReader frames(fd);
    for (int i = 0; i < 3; ++i) {
      auto f = frames.next();
      if (!f) return;
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(*f);
    }
    sendText(fd, serverFrame(ws::Close, "\x03\xe8"));
    frames.next();
  });
  auto r = dial(server.port());
  ASSERT_TRUE(r);
  StreamPtr s = r.take();
  auto p = testing::pump(*loop, *s, "", 8);
  EXPECT_EQ(p.in, "hi there");
  std::string big(100000, 'z');
  IoResult w = s->write(big.data(), big.size());
  EXPECT_EQ(w.error, Error::Ok);
  EXPECT_EQ(w.bytes, 65536u);
  p = testing::pump(*loop, *s, big.substr(w.bytes), 1);
  EXPECT_EQ(p.end, Error::Eof);  // the server's close
  EXPECT_EQ(s->write("x", 1).error, Error::Closed);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].opcode, ws::Pong);
  EXPECT_EQ(text(seen[0].payload), "abc");
  EXPECT_EQ(seen[1].opcode, ws::Binary);
  EXPECT_EQ(seen[1].payload.size(), 65536u);
  EXPECT_EQ(seen[2].payload.size(), 100000u - 65536u);
}

TEST_F(WsDialerTest, OneReadJoinsTheDataFramesAlreadyHereUpToAControlFrame) {
  ScriptServer server([&](int fd, int) {
    sendText(fd, upgradeAnswer(keyOf(readHttpHead(fd))) + serverFrame(ws::Binary, "abc") +
                     serverFrame(ws::Binary, "def") + serverFrame(ws::Text, "ghi") + serverFrame(ws::Ping, "p") +
                     serverFrame(ws::Binary, "jkl") + serverFrame(ws::Close, "\x03\xe8"));
    FrameReader frames(fd);
    while (frames.next()) {
    }
  });
  auto r = dial(server.port());
  ASSERT_TRUE(r);
  StreamPtr s = r.take();
  std::vector<std::string> reads;
  Error end = Error::Again;
  char buf[65536];
  testing::runUntil(*loop, [&] {
    while (true) {
      IoResult x = s->read(buf, sizeof(buf));
      if (!x.isOk()) {
        end = x.error;
        return end != Error::Again;
      }
      reads.emplace_back(buf, x.bytes);
    }
  });
  EXPECT_EQ(reads, (std::vector<std::string>{"abcdefghi", "jkl"})) << "one read per frame";
  EXPECT_EQ(end, Error::Eof);
}

// An end inside a frame, or without the server's close frame, may have lost
// data: a failure, and one line at the default level naming the proxy.
TEST_F(WsDialerTest, BrokenServerFrames) {
  struct Case {
    std::string name;
    std::string frames;
    Error end;
    std::string data;
    std::string line;
  } cases[] = {
      {"masked server frame", std::string("\x82\x81\x01\x02\x03\x04\x61", 7), Error::Proto, "", ""},
      {"RSV bits", std::string("\xc2\x01x", 3), Error::Proto, "", ""},
      {"truncated mid-frame", serverFrame(ws::Binary, "abc") + std::string("\x82\x05xy", 4), Error::Proto, "abcxy",
       "[ws 'p'] the connection ended inside a WebSocket frame: 3 of its payload bytes missing"},
      {"truncated header", serverFrame(ws::Binary, "abc") + std::string("\x82", 1), Error::Proto, "abc",
       "[ws 'p'] the connection ended inside a WebSocket frame header"},
      {"ends between frames without a close frame", serverFrame(ws::Binary, "abc"), Error::Proto, "abc",
       "[ws 'p'] the server ended the connection without a WebSocket close frame: the data may be cut short"},
      {"ends with a close frame", serverFrame(ws::Binary, "abc") + serverFrame(ws::Close, "\x03\xe8"), Error::Eof,
       "abc", ""},
  };
  for (auto& c : cases) {
    ScriptServer server([&](int fd, int) {
      sendText(fd, upgradeAnswer(keyOf(readHttpHead(fd))) + c.frames);
      ::shutdown(fd, SHUT_WR);
      test::drainUntilClosed(fd);
    });
    test::LogCapture log;
    WsConfig config;
    config.name = "p";
    auto r = dial(server.port(), config);
    ASSERT_TRUE(r) << c.name;
    StreamPtr s = r.take();
    auto p = testing::pump(*loop, *s, "", 1 << 20);
    EXPECT_EQ(p.end, c.end) << c.name;
    EXPECT_EQ(p.in, c.data) << c.name;
    if (!c.line.empty()) EXPECT_EQ(log.count(c.line), 1u) << c.name;
    if (c.end == Error::Eof) EXPECT_FALSE(log.has("ended inside")) << c.name;
  }
}

TEST_F(WsDialerTest, FragmentAndTextRulesCloseWithTheirCode) {
  struct Case {
    std::string name;
    std::string frames;
    std::string data;
    int code;  // of the close we send; 0: none, the stream ends at the server's close
  } cases[] = {
      {"continuation with no message", std::string("\x80\x01x", 3), "", 1002},
      {"data frame inside a fragmented one", std::string("\x01\x01" "a\x82\x01" "b", 6), "a", 1002},
      {"text not UTF-8", std::string("\x81\x02\xc3\x28", 4), "", 1007},
      {"text ending inside a character", std::string("\x81\x03" "ab\xe4", 5), "", 1007},
      {"surrogate in text", std::string("\x81\x03\xed\xa0\x80", 5), "", 1007},
      {"bad byte in a later fragment", std::string("\x01\x01\xe4\x80\x01(", 6), "\xe4", 1007},
      {"character split over fragments", std::string("\x01\x01\xe4\x80\x02\xb8\xad", 7), "\xe4\xb8\xad", 0},
      {"binary is not text", std::string("\x82\x02\xff\xfe", 4), "\xff\xfe", 0},
  };
  for (auto& c : cases) {
    std::mutex mu;
    std::optional<ws::Frame> close;
    std::atomic<bool> over{false};
    ScriptServer server([&](int fd, int) {
      sendText(fd, upgradeAnswer(keyOf(readHttpHead(fd))) + c.frames +
                       (c.code == 0 ? serverFrame(ws::Close, "\x03\xe8") : std::string()));
      if (c.code == 0) ::shutdown(fd, SHUT_WR);
      auto f = FrameReader(fd).next();
      std::lock_guard<std::mutex> l(mu);
      close = f;
      over = true;
    });
    auto r = dial(server.port());
    ASSERT_TRUE(r) << c.name;
    StreamPtr s = r.take();
    test::LogCapture log;
    auto p = testing::pump(*loop, *s, "", 1 << 20);
    EXPECT_EQ(p.in, c.data) << c.name;
    EXPECT_EQ(p.end, c.code ? Error::Proto : Error::Eof) << c.name;
    if (c.code) {
      EXPECT_TRUE(log.has(fmt::format("closing with code {}", c.code))) << c.name;
    }
    s.reset();
    testing::runUntil(*loop, [&] { return over.load(); });
    std::lock_guard<std::mutex> l(mu);
    if (c.code == 0) continue;
    ASSERT_TRUE(close.has_value()) << c.name;
    EXPECT_EQ(close->opcode, ws::Close) << c.name;
    const std::string code{char(c.code >> 8), char(c.code & 0xff)};
    EXPECT_EQ(text(close->payload), code) << c.name;
  }
}

TEST_F(WsDialerTest, OnlyTheLatestPendingPingIsAnswered) {
  std::mutex mu;
  std::vector<ws::Frame> seen;
  std::atomic<bool> over{false};
  ScriptServer server([&](int fd, int) {
    std::string flood = upgradeAnswer(keyOf(readHttpHead(fd)));
    for (int i = 0; i < 3000; ++i) flood += serverFrame(ws::Ping, std::to_string(i));
    sendText(fd, flood + serverFrame(ws::Binary, "end"));
    FrameReader frames(fd);
    while (auto f = frames.next()) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(*f);
      if (f->opcode == ws::Close) break;
    }
    over = true;
  });
  auto r = dial(server.port());
  ASSERT_TRUE(r);
  StreamPtr s = r.take();
  EXPECT_EQ(testing::pump(*loop, *s, "", 3).in, "end");
  s->shutdownWrite();
  testing::runUntil(*loop, [&] { return over.load(); });
  std::lock_guard<std::mutex> l(mu);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().opcode, ws::Close);
  size_t pongs = seen.size() - 1;
  EXPECT_LE(pongs, 8u);  // one per read of the flood, not one per ping
  EXPECT_EQ(text(seen[pongs - 1].payload), "2999");
}

TEST(WsStream, AServerThatPingsAndNeverReadsIsCutOff) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 4096;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  testing::setNonBlocking(sv[0]);
  WsStream s(StreamPtr(std::make_unique<TcpStream>(sv[0])), WsConfig{"/", "h", {}, 10000});
  EXPECT_EQ(s.handshakeStep(), Error::Again);
  std::string head = readHttpHead(sv[1]);
  ASSERT_TRUE(sendText(sv[1], upgradeAnswer(keyOf(head))));
  // Far more pings than the socket buffers hold; the server reads nothing.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string pings;
    for (int i = 0; i < 512; ++i) pings += serverFrame(ws::Ping, std::string(125, 'p'));
    while (!stop && sendText(sv[1], pings)) {
    }
  });
  test::LogCapture log;
  IoResult r = IoResult::fail(Error::Again);
  char buf[4096];
  for (int i = 0; i < 200000 && r.error == Error::Again; ++i) {
    r = s.read(buf, sizeof buf);
    if (r.error == Error::Again) {
      pollfd p{sv[0], POLLIN, 0};
      ::poll(&p, 1, 1000);
    }
  }
  EXPECT_EQ(r.error, Error::Proto);
  EXPECT_TRUE(log.has("pings without reading our answer, closing"));
  stop = true;
  ::shutdown(sv[1], SHUT_RDWR);
  flood.join();
  ::close(sv[1]);
}

TEST(WsStream, PingsInARowWithoutAPauseAreAFlood) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  testing::setNonBlocking(sv[0]);
  WsStream s(StreamPtr(std::make_unique<TcpStream>(sv[0])), WsConfig{"/", "h", {}, 10000});
  EXPECT_EQ(s.handshakeStep(), Error::Again);
  std::string flood = upgradeAnswer(keyOf(readHttpHead(sv[1])));
  for (uint64_t i = 0; i <= WsStream::kMaxPingsInRow; ++i) flood += serverFrame(ws::Ping, "");
  ASSERT_TRUE(sendText(sv[1], flood + serverFrame(ws::Binary, "late")));
  test::LogCapture log;
  char buf[64];
  IoResult r = s.read(buf, sizeof buf);
  EXPECT_EQ(r.error, Error::Proto);
  EXPECT_TRUE(log.has(fmt::format("[ws] the server sent {} pings in a row, closing", WsStream::kMaxPingsInRow)));
  ::close(sv[1]);
}

TEST_F(WsDialerTest, ShutdownWriteSendsAnEmptyClose) {
  std::optional<ws::Frame> got;
  ScriptServer server([&](int fd, int) {
    sendText(fd, upgradeAnswer(keyOf(readHttpHead(fd))));
    got = FrameReader(fd).next();
  });
  auto r = dial(server.port());
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value()->shutdownWrite(), Error::Ok);
  testing::runUntil(*loop, [&] { return server.accepted() == 1; });
  r.value().reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->opcode, ws::Close);
  EXPECT_TRUE(got->payload.empty());
}

TEST_F(WsDialerTest, DestroyedDialerCompletesNothing) {
  // Destroyed while its inner dial is outstanding.
  HangingDialer hang;
  bool called = false;
  auto d = std::make_unique<WsDialer>(*loop, hang, WsConfig{});
  d->dial(Endpoint::fromIp("127.0.0.1", 1, false), [&](Result<StreamPtr>) { called = true; });
  d.reset();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  testing::setNonBlocking(sv[0]);
  hang.pending[0](StreamPtr(std::make_unique<TcpStream>(sv[0])));
  char c;
  EXPECT_EQ(::recv(sv[1], &c, 1, MSG_DONTWAIT), 0);  // the late connection is closed
  ::close(sv[1]);

  // Destroyed in the middle of the handshake.
  ScriptServer server([&](int fd, int) {
    readHttpHead(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  d = std::make_unique<WsDialer>(*loop, tcp, WsConfig{});
  d->dial(Endpoint::fromIp("127.0.0.1", server.port(), false), [&](Result<StreamPtr>) { called = true; });
  testing::runUntil(*loop, [&] { return server.accepted() == 1; });
  testing::runUntil(*loop, [] { return false; }, 50);
  d.reset();
  testing::runUntil(*loop, [] { return false; }, 100);
  EXPECT_FALSE(called);
}

// Counts up from 1: recognisable bytes standing in for the secure source.
int countingSource(uint8_t* buf, size_t len) {
  static uint8_t next = 1;
  for (size_t i = 0; i < len; ++i) buf[i] = next++;
  return 0;
}

TEST(WsStream, KeyAndMasksComeFromTheSecureRandomSource) {
  // A thread of its own, so no masking bytes drawn earlier are left over.
  std::thread([] {
    setRandomSourceForTest(countingSource);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    testing::setNonBlocking(sv[0]);
    timeval tv{5, 0};
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    WsConfig c;
    c.host = "h";
    WsStream s(std::make_unique<TcpStream>(sv[0]), c);
    EXPECT_EQ(s.handshakeStep(), Error::Again);
    std::string key = keyOf(readHttpHead(sv[1]));
    uint8_t first[16];
    for (int i = 0; i < 16; ++i) first[i] = static_cast<uint8_t>(i + 1);
    EXPECT_EQ(key, base64Encode(std::span<const uint8_t>(first, 16)));
    sendText(sv[1], upgradeAnswer(key));
    EXPECT_EQ(s.handshakeStep(), Error::Ok);
    EXPECT_EQ(s.write("abc", 3).bytes, 3u);
    EXPECT_EQ(s.write("def", 3).bytes, 3u);
    uint8_t wire[18];
    ASSERT_EQ(::recv(sv[1], wire, sizeof(wire), MSG_WAITALL), 18);
    // Each frame's key is fresh secure-random bytes, never a reused or derived one.
    EXPECT_EQ(std::vector<uint8_t>(wire + 2, wire + 6), (std::vector<uint8_t>{17, 18, 19, 20}));
    EXPECT_EQ(std::vector<uint8_t>(wire + 11, wire + 15), (std::vector<uint8_t>{21, 22, 23, 24}));
    setRandomSourceForTest(nullptr);
    ::close(sv[1]);
  }).join();
}

// The half-close is an empty Close frame; the connection stays open for the
// server's Close, after which the server ends it.
TEST(WsStream, ShutdownWriteSendsAnEmptyCloseAndLeavesTheConnectionToTheServer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  testing::setNonBlocking(sv[0]);
  timeval tv{5, 0};
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  WsConfig c;
  c.host = "h";
  WsStream s(std::make_unique<TcpStream>(sv[0]), c);
  EXPECT_EQ(s.handshakeStep(), Error::Again);
  sendText(sv[1], upgradeAnswer(keyOf(readHttpHead(sv[1]))));
  ASSERT_EQ(s.handshakeStep(), Error::Ok);
  EXPECT_EQ(s.shutdownWrite(), Error::Ok);
  auto f = FrameReader(sv[1]).next();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, ws::Close);
  EXPECT_TRUE(f->payload.empty());
  char byte;
  EXPECT_EQ(::recv(sv[1], &byte, 1, MSG_DONTWAIT), -1) << "the client ended the connection itself";
  EXPECT_EQ(errno, EAGAIN);
  sendText(sv[1], serverFrame(ws::Close, "\x03\xe8"));
  ::close(sv[1]);
  char buf[16];
  EXPECT_EQ(s.read(buf, sizeof buf).error, Error::Eof);
}

}  // namespace
}  // namespace quor

// The HTTP/2 front of a decrypted connection against a client that sends
// and never reads: raw frames from the test, the loop in between.
#include "mitm/h2_front.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/tcp_stream.h"
#include "support/live_net.h"

namespace quor::mitm {
namespace {

std::string frame(uint8_t type, uint8_t flags, uint32_t id, std::string_view payload) {
  const size_t n = payload.size();
  std::string f{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                static_cast<char>(type),    static_cast<char>(flags),   static_cast<char>((id >> 24) & 0x7f),
                static_cast<char>(id >> 16), static_cast<char>(id >> 8), static_cast<char>(id)};
  return f + std::string(payload);
}

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// GET / with ":authority: a.test": indexed :method, :scheme and :path, then
// a literal value for the indexed name :authority.
std::string getHeaders(uint32_t id) {
  return frame(1, 0x5, id, std::string_view("\x82\x87\x84\x01\x06" "a.test", 11));
}

// A loopback pair with small buffers set before the connection, so that
// the kernel holds little of what either side owes: the test's end
// (non-blocking) and the stream for the front.
std::pair<int, StreamPtr> smallPair() {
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
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  testing::setNonBlocking(c);
  testing::setNonBlocking(s);
  return {c, std::make_unique<TcpStream>(s)};
}

Session::Config plainExchange() {
  Session::Config c;
  c.host = "a.test";
  c.target = Endpoint::fromHost("a.test", 80);
  return c;
}

// New streams without end from a client that reads nothing: the front
// stops reading once what it owes the client is past the bound, and every
// stream is answered or refused once the client reads after all.
TEST(MitmH2Front, AClientThatNeverReadsIsNotReadWithoutBound) {
  struct Case {
    const char* name;
    std::string settings;  // the client's SETTINGS payload
    std::string body;      // of each local answer
  } cases[] = {
      {"answered locally", "", ""},
      // DATA can never leave: every answer's stream stays open.
      {"initial window 0", std::string("\x00\x04\x00\x00\x00\x00", 6), "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = createEventLoop();
    Hooks hooks;
    hooks.onRequest = [&](Request&, std::function<void(Decision)> done) {
      Decision d;
      d.kind = Decision::LocalReply;
      d.status = 403;
      d.body = c.body;
      done(std::move(d));
    };
    auto [fd, stream] = smallPair();
    bool ended = false;
    auto front = H2Front::create(*loop, std::move(stream), plainExchange(), hooks, [&] { ended = true; });
    ASSERT_NE(front, nullptr);

    const size_t cap = 4u << 20;
    std::string pend = std::string(kPreface) + frame(4, 0, 0, c.settings);
    size_t off = 0, sent = 0;
    uint32_t next = 1;
    int quiet = 0;
    bool failed = false;
    // The front is stalled once it took nothing while the loop ran between
    // many attempts; a front that reads takes the cap instead.
    testing::runUntil(
        *loop,
        [&] {
          for (;;) {
            if (off == pend.size()) {
              pend.clear();
              off = 0;
              for (int i = 0; i < 1000; ++i, next += 2) pend += getHeaders(next);
            }
            ssize_t w = ::send(fd, pend.data() + off, pend.size() - off, MSG_NOSIGNAL);
            if (w > 0) {
              off += static_cast<size_t>(w);
              sent += static_cast<size_t>(w);
              quiet = 0;
              if (sent >= cap) return true;
              continue;
            }
            if (errno != EAGAIN) failed = true;
            return failed || ++quiet >= 200;
          }
        },
        60000);
    ASSERT_FALSE(failed) << "the front closed the connection";
    EXPECT_LT(sent, cap) << "the front read on while the client read nothing";
    EXPECT_LE(front->streamCount(), H2Front::kMaxStreams);
    EXPECT_LE(front->heldBytes(), 4 * Session::kBackPressureBytes);

    // The client reads: the rest of what it sent is taken, and each of its
    // streams gets its answer's HEADERS or a RST_STREAM.
    const uint32_t streams = (next - 1) / 2;
    std::string got;
    std::set<uint32_t> seen;
    size_t parsed = 0;
    EXPECT_TRUE(testing::runUntil(
        *loop,
        [&] {
          if (off < pend.size()) {
            ssize_t w = ::send(fd, pend.data() + off, pend.size() - off, MSG_NOSIGNAL);
            if (w > 0) off += static_cast<size_t>(w);
          }
          char buf[65536];
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
          while (got.size() - parsed >= 9) {
            auto b = [&](size_t i) { return static_cast<uint8_t>(got[parsed + i]); };
            size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
            if (got.size() - parsed < 9 + len) break;
            uint32_t id = ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
            if ((b(3) == 1 || b(3) == 3) && id != 0) seen.insert(id);
            parsed += 9 + len;
          }
          return off == pend.size() && seen.size() == streams;
        },
        30000))
        << seen.size() << " of " << streams << " streams answered or refused";
    EXPECT_FALSE(ended);
    front.reset();
    ::close(fd);
  }
}

// A download the client does not read: the stream's session stops reading
// its origin while the front holds a bound for the client, so the front
// and the session together hold a few bounds, however much the origin has.
TEST(MitmH2Front, AnUnreadDownloadHoldsAFewBounds) {
  auto loop = createEventLoop();
  std::atomic<size_t> originSent{0};
  std::atomic<bool> originHeld{false};
  std::thread origin;
  int originFd = -1;
  Hooks hooks;
  hooks.dial = [&](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
    auto [ofd, ostream] = testing::tcpPair();
    originFd = ofd;
    origin = std::thread([&, ofd = ofd] {
      testing::recvN(ofd, 1);
      // The origin counts as held once a send has waited this long.
      timeval tv{0, 300000};
      ::setsockopt(ofd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string block = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n";
      block.resize(65536, 'd');
      while (originSent < (64u << 20)) {
        ssize_t w = ::send(ofd, block.data(), block.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        originSent += static_cast<size_t>(w);
        block.assign(block.size(), 'd');
      }
      originHeld = true;
    });
    done(std::move(ostream));
  };
  auto [fd, stream] = smallPair();
  auto front = H2Front::create(*loop, std::move(stream), plainExchange(), hooks, [] {});
  ASSERT_NE(front, nullptr);
  ASSERT_TRUE(testing::sendAll(fd, std::string(kPreface) + frame(4, 0, 0, "") + getHeaders(1)));
  EXPECT_TRUE(testing::runUntil(*loop, [&] { return originHeld.load(); }, 30000));
  EXPECT_LT(originSent.load(), size_t{64} << 20);
  EXPECT_LE(front->heldBytes(), 6 * Session::kBackPressureBytes) << originSent.load() << " bytes from the origin";
  front.reset();
  if (origin.joinable()) origin.join();
  ::close(fd);
  if (originFd >= 0) ::close(originFd);
}

}  // namespace
}  // namespace quor::mitm

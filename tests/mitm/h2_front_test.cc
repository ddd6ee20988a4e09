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
  // (sent parts count until they are dropped)
  EXPECT_LE(front->heldBytes(), 8 * Session::kBackPressureBytes) << originSent.load() << " bytes from the origin";
  front.reset();
  if (origin.joinable()) origin.join();
  ::close(fd);
  if (originFd >= 0) ::close(originFd);
}

// A chunked download without end, read by the client as it comes (each
// DATA frame credited back at once, a small stream window) in pieces that
// seldom end where the writes did: what the front and the stream's session hold stays at a few
// bounds however many bytes pass, and does not grow with them.
TEST(MitmH2Front, AnEndlessDownloadTheClientReadsHoldsAFewBounds) {
  auto loop = createEventLoop();
  std::atomic<bool> stop{false};
  std::thread origin;
  int originFd = -1;
  Hooks hooks;
  hooks.dial = [&](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
    auto [ofd, ostream] = testing::tcpPair();
    originFd = ofd;
    origin = std::thread([&, ofd = ofd] {
      testing::recvN(ofd, 1);
      timeval tv{0, 200000};
      ::setsockopt(ofd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string chunk = "2710\r\n" + std::string(10000, 'c') + "\r\n";
      std::string block = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      while (block.size() < 60000) block += chunk;
      size_t off = 0;
      while (!stop) {
        ssize_t w = ::send(ofd, block.data() + off, block.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EAGAIN) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
        if (off == block.size()) {
          block.clear();
          while (block.size() < 60000) block += chunk;
          off = 0;
        }
      }
    });
    done(std::move(ostream));
  };
  auto [fd, stream] = smallPair();
  auto front = H2Front::create(*loop, std::move(stream), plainExchange(), hooks, [] {});
  ASSERT_NE(front, nullptr);
  // A stream window of 10,000 bytes: frames end where the window does.
  ASSERT_TRUE(testing::sendAll(
      fd, std::string(kPreface) + frame(4, 0, 0, std::string("\x00\x04\x00\x00\x27\x10", 6)) + getHeaders(1)));

  auto windowUpdate = [](uint32_t id, uint32_t n) {
    std::string p{static_cast<char>((n >> 24) & 0x7f), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return frame(8, 0, id, p);
  };
  std::string got, credit;
  size_t parsed = 0, data = 0, held = 0;
  bool reset = false;
  EXPECT_TRUE(testing::runUntil(
      *loop,
      [&] {
        // Less than the front has each time: it never runs dry.
        char buf[7000];
        for (ssize_t n, i = 0; i < 5 && (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0; ++i)
          got.append(buf, static_cast<size_t>(n));
        while (got.size() - parsed >= 9) {
          auto b = [&](size_t i) { return static_cast<uint8_t>(got[parsed + i]); };
          size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
          if (got.size() - parsed < 9 + len) break;
          if (b(3) == 3) reset = true;
          if (b(3) == 0 && len > 0) {
            data += len;
            credit += windowUpdate(0, static_cast<uint32_t>(len)) + windowUpdate(1, static_cast<uint32_t>(len));
          }
          parsed += 9 + len;
        }
        if (parsed > (1u << 20)) {
          got.erase(0, parsed);
          parsed = 0;
        }
        if (!credit.empty()) {
          ssize_t w = ::send(fd, credit.data(), credit.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) credit.erase(0, static_cast<size_t>(w));
        }
        held = std::max(held, front->heldBytes());
        return reset || data > (24u << 20);
      },
      120000))
      << data << " bytes of DATA";
  EXPECT_FALSE(reset);
  EXPECT_LE(held, 8 * Session::kBackPressureBytes) << "after " << data << " bytes of DATA";
  stop = true;
  front.reset();
  if (origin.joinable()) origin.join();
  ::close(fd);
  if (originFd >= 0) ::close(originFd);
}

// A body that ends at the origin's close reaches an HTTP/2 client with
// END_STREAM after an orderly close, and as RST_STREAM after a reset inside
// it: the client can tell the cut from the whole.
TEST(MitmH2Front, ABodyEndingAtTheCloseEndsTheStreamOnlyAfterAnOrderlyClose) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    auto loop = createEventLoop();
    std::atomic<bool> headSeen{false};
    std::thread origin;
    Hooks hooks;
    hooks.onResponseHeaders = [&](const std::string&, h1::HeaderList&) { headSeen = true; };
    hooks.dial = [&](const std::string&, const Endpoint&, std::function<void(Result<StreamPtr>)> done) {
      auto [ofd, ostream] = testing::tcpPair();
      origin = std::thread([&, ofd = ofd] {
        std::string req;  // all of it: a close with bytes unread would be a reset
        while (req.find("\r\n\r\n") == std::string::npos) {
          std::string b = testing::recvN(ofd, 1);
          if (b.empty()) break;
          req += b;
        }
        testing::sendAll(ofd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(20000, 'u'));
        for (int i = 0; i < 2000 && !headSeen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (reset) {
          linger l{1, 0};
          ::setsockopt(ofd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(ofd);
      });
      done(std::move(ostream));
    };
    auto [fd, stream] = smallPair();
    auto front = H2Front::create(*loop, std::move(stream), plainExchange(), hooks, [] {});
    ASSERT_NE(front, nullptr);
    ASSERT_TRUE(testing::sendAll(fd, std::string(kPreface) + frame(4, 0, 0, "") + getHeaders(1)));
    std::string got;
    size_t parsed = 0, data = 0;
    bool ended = false, wasReset = false;
    EXPECT_TRUE(testing::runUntil(
        *loop,
        [&] {
          char buf[65536];
          for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, static_cast<size_t>(n));
          while (got.size() - parsed >= 9) {
            auto b = [&](size_t i) { return static_cast<uint8_t>(got[parsed + i]); };
            size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
            if (got.size() - parsed < 9 + len) break;
            uint32_t id = ((uint32_t{b(5)} & 0x7f) << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8);
            if (id == 1 && b(3) == 0) data += len;
            if (id == 1 && (b(3) == 0 || b(3) == 1) && (b(4) & 0x1)) ended = true;
            if (id == 1 && b(3) == 3) wasReset = true;
            parsed += 9 + len;
          }
          return ended || wasReset;
        },
        20000));
    if (origin.joinable()) origin.join();
    EXPECT_EQ(wasReset, reset);
    EXPECT_EQ(ended, !reset);
    if (!reset) EXPECT_EQ(data, 20000u);
    front.reset();
    ::close(fd);
  }
}

}  // namespace
}  // namespace quor::mitm

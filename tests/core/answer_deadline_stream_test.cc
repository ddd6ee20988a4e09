#include "core/answer_deadline_stream.h"

#include <gtest/gtest.h>

#include "core/socket_setup.h"
#include "support/live_net.h"
#include "support/log_capture.h"
#include "support/memory_stream.h"

namespace quor {
namespace {

constexpr uint32_t kMs = 50;

// A server that never answers the first payload: the holder is woken, every
// read fails with Timeout and one line names the proxy; over a virtual
// stream through its ready callback, over a socket stream through the
// socket the loop watches.
TEST(AnswerDeadlineStream, SilentServerFailsTheStreamAndWakesTheHolder) {
  for (bool virtualInner : {true, false}) {
    SCOPED_TRACE(virtualInner ? "virtual" : "socket");
    test::LogCapture log;
    auto loop = createEventLoop();
    StreamPtr inner;
    int peer = -1;
    if (virtualInner) {
      inner = testing::memoryStream().second;
    } else {
      std::tie(peer, inner) = testing::tcpPair();
    }
    AnswerDeadlineStream s(*loop, std::move(inner), "[p] 'silent'", kMs);
    bool woken = false;
    if (s.isVirtual()) {
      s.setReadyCallback([&](uint32_t ev) { woken = (ev & Event::Readable) != 0; });
    } else {
      loop->watch(s.socket(), Event::Readable, [&](Socket, uint32_t) { woken = true; });
    }
    char b[16];
    ASSERT_EQ(s.write("request", 7).bytes, 7u);
    EXPECT_EQ(s.read(b, sizeof b).error, Error::Again);
    ASSERT_TRUE(testing::runUntil(*loop, [&] { return woken; }));
    EXPECT_TRUE(s.expired());
    EXPECT_EQ(s.read(b, sizeof b).error, Error::Timeout);
    EXPECT_EQ(s.write("more", 4).error, Error::Timeout);
    EXPECT_EQ(log.count("[p] 'silent' the server did not answer the request within"), 1u);
    if (!virtualInner) loop->unwatch(s.socket());
    if (peer >= 0) ::close(peer);
  }
}

// Takes its server's bytes in itself, like Snell, Mieru or an AnyTLS
// stream: reads stay Again until the target speaks; the test sets what it
// heard and whether output is still queued.
class ReplyTaking final : public WrappedStream, public ServerReplyAware {
 public:
  using WrappedStream::WrappedStream;
  bool serverReplied() const override { return replied; }
  uint64_t bytesHeard() const override { return heard; }
  bool repliesFirst() const override { return answersFirst; }
  uint32_t pending() const override { return queued ? Event::Writable : 0; }
  bool replied = false;
  uint64_t heard = 0;
  bool answersFirst = true;
  bool queued = false;
};

void runFor(EventLoop& loop, uint32_t ms) {
  bool later = false;
  loop.addTimer(ms, [&] { later = true; });
  ASSERT_TRUE(testing::runUntil(loop, [&] { return later; }));
}

// When the clock stops, and when it never runs: only a request that got
// nothing at all back (no reply, no byte of one) from a server that answers
// before its target expires.
TEST(AnswerDeadlineStream, ClockStopsAtAnyAnswerAndNeverRunsWithoutOne) {
  struct Case {
    const char* name;
    bool write;           // the client sent a request
    const char* answer;   // payload the holder reads
    bool replied;         // the protocol took its reply
    uint64_t heard;       // bytes of a reply or record still incomplete
    bool answersFirst;    // the server replies before its target speaks
    bool expires;
    bool greeting = false;  // the server spoke before the request
  };
  const Case cases[] = {
      {"silent", true, "", false, 0, true, true},
      {"payload", true, "answer", false, 0, true, false},
      {"reply taken, target slow", true, "", true, 0, true, false},
      {"one byte of a record", true, "", false, 1, true, false},
      {"no reply to wait for", true, "", false, 0, false, false},
      {"nothing sent", false, "", false, 0, true, false},
      {"a greeting, then the request", true, "", false, 0, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    auto loop = createEventLoop();
    auto [wire, mem] = testing::memoryStream();
    auto inner = std::make_unique<ReplyTaking>(std::move(mem));
    ReplyTaking* p = inner.get();
    AnswerDeadlineStream s(*loop, std::move(inner), "[p] 'x'", kMs);
    char b[16];
    if (c.greeting) {
      wire->toRead = "220 ready";
      ASSERT_EQ(s.read(b, sizeof b).bytes, 9u);
    }
    if (c.write) {
      ASSERT_EQ(s.write("request", 7).bytes, 7u);
    }
    wire->toRead = c.answer;
    p->replied = c.replied;
    p->heard = c.heard;
    p->answersFirst = c.answersFirst;
    IoResult r = s.read(b, sizeof b);
    EXPECT_EQ(r.bytes, std::string(c.answer).size());
    runFor(*loop, kMs * 4);
    EXPECT_EQ(s.expired(), c.expires);
    EXPECT_EQ(s.read(b, sizeof b).error, c.expires ? Error::Timeout : Error::Again);
    EXPECT_EQ(log.count("the server did not answer the request within"), c.expires ? 1u : 0u);
  }
}

// The clock counts from the client's last byte: an upload that goes on
// longer than the deadline is no silent server. Once the stream takes no
// more, output it still queues and bytes the socket holds unacknowledged
// (a path that went dark after the handshake, where TCP would retry for
// a quarter of an hour) do not hold it.
TEST(AnswerDeadlineStream, ClockCountsFromTheClientsLastByteNotFromItsAcknowledgement) {
  auto loop = createEventLoop();
  auto [peer, tcp] = testing::tcpPair();
  auto inner = std::make_unique<ReplyTaking>(std::move(tcp));
  ReplyTaking* p = inner.get();
  AnswerDeadlineStream s(*loop, std::move(inner), "[p] 'upload'", kMs);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(s.write("chunk", 5).bytes, 5u);
    runFor(*loop, kMs / 2);
  }
  EXPECT_FALSE(s.expired());
  // The peer reads nothing: once its window is full, what follows stays
  // unacknowledged in the socket.
  std::string block(65536, 'u');
  while (s.write(block.data(), block.size()).error == Error::Ok) {
  }
  ASSERT_GT(unsentBytes(s.socket()), 0u);
  p->queued = true;
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return s.expired(); }, 5000));
  EXPECT_EQ(s.write("more", 4).error, Error::Timeout);
  ::close(peer);
}

// Bytes that reach the socket but cannot be read yet (a TLS record arriving
// a byte at a time) keep the clock from running out; once they stop, the
// server gets one more deadline.
TEST(AnswerDeadlineStream, BytesArrivingOnTheWireHoldTheClock) {
  auto loop = createEventLoop();
  auto [peer, inner] = testing::tcpPair();
  AnswerDeadlineStream s(*loop, std::move(inner), "[p] 'drip'", kMs);
  ASSERT_EQ(s.write("request", 7).bytes, 7u);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(::write(peer, "\x17", 1), 1);
    runFor(*loop, kMs / 2);
  }
  EXPECT_FALSE(s.expired());
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return s.expired(); }));
  ::close(peer);
}

}  // namespace
}  // namespace quor

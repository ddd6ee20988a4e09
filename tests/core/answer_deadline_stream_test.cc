#include "core/answer_deadline_stream.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(log.count("[p] 'silent' the server sent nothing within"), 1u);
    if (!virtualInner) loop->unwatch(s.socket());
    if (peer >= 0) ::close(peer);
  }
}

// Takes its server's reply in itself, like Snell or Mieru: reads stay Again
// until the target speaks.
class ReplyTaking final : public WrappedStream, public ServerReplyAware {
 public:
  using WrappedStream::WrappedStream;
  bool serverReplied() const override { return replied; }
  bool replied = false;
};

// Nothing sent, nothing owed: a client that waits for the server's greeting
// is no reason to fail; a server that answered, with payload or with a
// reply its protocol stream took, is never cut later.
TEST(AnswerDeadlineStream, OnlyARequestWithoutAnswerExpires) {
  auto loop = createEventLoop();
  auto [quietWire, quietInner] = testing::memoryStream();
  auto [talkWire, talkInner] = testing::memoryStream();
  auto reply = std::make_unique<ReplyTaking>(testing::memoryStream().second);
  ReplyTaking* replyInner = reply.get();
  AnswerDeadlineStream quiet(*loop, std::move(quietInner), "[p] 'quiet'", kMs);
  AnswerDeadlineStream talk(*loop, std::move(talkInner), "[p] 'talk'", kMs);
  AnswerDeadlineStream replied(*loop, std::move(reply), "[p] 'replied'", kMs);
  char b[16];
  ASSERT_EQ(talk.write("request", 7).bytes, 7u);
  talkWire->toRead = "answer";
  ASSERT_EQ(talk.read(b, sizeof b).bytes, 6u);
  ASSERT_EQ(replied.write("request", 7).bytes, 7u);
  replyInner->replied = true;
  EXPECT_EQ(replied.read(b, sizeof b).error, Error::Again);
  bool later = false;
  loop->addTimer(kMs * 4, [&] { later = true; });
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return later; }));
  EXPECT_FALSE(quiet.expired());
  EXPECT_FALSE(talk.expired());
  EXPECT_FALSE(replied.expired());
  EXPECT_EQ(talk.read(b, sizeof b).error, Error::Again);
}

}  // namespace
}  // namespace quor

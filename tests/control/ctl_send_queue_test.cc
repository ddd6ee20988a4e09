// What the control channel's writer owes its client, and when it gives up.
#include "control/ctl_send_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

using Push = CtlSendQueue::Push;

std::string bytes(size_t n) { return std::string(n, 'x'); }

TEST(CtlSendQueue, DropsEventsPastTheirBoundAndKeepsReplies) {
  CtlSendQueue q(1000, 10000);
  EXPECT_EQ(q.push(1, bytes(600), true), Push::Queued);
  EXPECT_EQ(q.push(1, bytes(600), true), Push::Dropped);
  EXPECT_EQ(q.push(1, bytes(600), false), Push::Queued);
  EXPECT_EQ(q.queuedBytes(), 1200u);
  // Frames the writer took no longer count against the event bound.
  q.take();
  EXPECT_EQ(q.push(1, bytes(300), true), Push::Queued);
}

// A client that reads nothing: replies and dropped events alike add up
// until it is to be disconnected; one that takes frames starts afresh.
TEST(CtlSendQueue, AClientThatStopsReadingOverflows) {
  CtlSendQueue q(1000, 10000);
  q.push(1, bytes(100), false);
  q.take();  // stuck in the write
  int replies = 0;
  while (q.push(1, bytes(1000), false) == Push::Queued) ++replies;
  EXPECT_EQ(replies, 10);
  EXPECT_LE(q.behind(), 10000u);

  CtlSendQueue events(1000, 10000);
  events.push(1, bytes(100), false);
  events.take();
  int dropped = 0;
  Push p;
  while ((p = events.push(1, bytes(500), true)) != Push::Overflow) dropped += p == Push::Dropped;
  EXPECT_EQ(dropped, 18) << "what it missed counts too";
  EXPECT_EQ(events.queuedBytes(), 1000u);

  // Slow but reading: every frame that gets through clears what was missed.
  CtlSendQueue slow(1000, 10000);
  slow.push(1, bytes(100), false);
  for (int i = 0; i < 100; ++i) {
    slow.take();
    for (int j = 0; j < 5; ++j) EXPECT_NE(slow.push(1, bytes(500), true), Push::Overflow);
    slow.finished(true);
  }
}

// A single frame larger than the bound is never "behind": it is the next to
// go, or already going.
TEST(CtlSendQueue, OneLargeReplyIsNotFallingBehind) {
  CtlSendQueue q(1000, 10000);
  EXPECT_EQ(q.push(1, bytes(50000), false), Push::Queued);
  EXPECT_EQ(q.push(1, bytes(100), true), Push::Dropped);
  EXPECT_EQ(q.push(1, bytes(100), false), Push::Queued);
  q.take();
  EXPECT_EQ(q.push(1, bytes(100), true), Push::Queued);
  EXPECT_EQ(q.push(1, bytes(20000), false), Push::Overflow) << "behind the one being written";
}

// Whatever the writer is doing, one large reply alone is not falling
// behind; a second one beside it is.
TEST(CtlSendQueue, OneLargeReplyGoesThroughWhileTheWriterIsBusy) {
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "writer busy" : "writer idle");
    CtlSendQueue q(1000, 10000);
    if (busy) {
      q.push(1, bytes(100), false);
      q.take();
    }
    EXPECT_EQ(q.push(1, bytes(50000), false), Push::Queued);
    EXPECT_EQ(q.push(1, bytes(100), false), Push::Queued) << "a small reply behind it";
    EXPECT_EQ(q.push(1, bytes(20000), false), Push::Overflow);
    if (busy) q.finished(true);
    EXPECT_EQ(q.take().bytes.size(), 50000u);
  }
}

TEST(CtlSendQueue, ForgetsFramesOfOtherClients) {
  CtlSendQueue q(1000, 10000);
  q.push(1, bytes(10), false);
  q.push(2, bytes(20), false);
  q.keepOnly(2);
  EXPECT_EQ(q.queuedBytes(), 20u);
  EXPECT_EQ(q.take().client, 2u);
  q.keepOnly(0);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace quor

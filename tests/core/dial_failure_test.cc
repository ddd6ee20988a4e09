#include "core/dial_failure.h"

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "support/live_net.h"

namespace quor {
namespace {

TEST(DialFailure, AReasonReachesOnlyItsOwnCallbackAndError) {
  auto loop = createEventLoop();
  std::string same, otherError, nextTurn;
  bool over = false;
  loop->post([&] {
    setDialFailureReason(Error::Proto, "unexpected proxy response status 100");
    otherError = takeDialFailureReason(Error::Timeout);  // another failure's error: not its words
    setDialFailureReason(Error::Proto, "unexpected proxy response status 100");
    same = takeDialFailureReason(Error::Proto);
    setDialFailureReason(Error::Io, "left behind");
  });
  loop->post([&] {
    nextTurn = takeDialFailureReason(Error::Io);
    over = true;
  });
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return over; }));
  EXPECT_EQ(same, "unexpected proxy response status 100");
  EXPECT_EQ(otherError, "");
  EXPECT_EQ(nextTurn, "");  // a later callback never inherits it
  EXPECT_EQ(takeDialFailureReason(Error::Proto), "");
}

}  // namespace
}  // namespace quor

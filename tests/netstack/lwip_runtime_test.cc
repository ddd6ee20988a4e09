// The lwIP runtime's one loop timer: pumped after every tunnel packet, it
// still wakes lwIP on time, and sooner when a nearer timeout appears.
#include "netstack/lwip_runtime.h"

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "core/monotonic_clock.h"
#include "support/live_net.h"

extern "C" {
#include "lwip/timeouts.h"
}

namespace quor {
namespace {

struct Fired {
  int count = 0;
  uint64_t at = 0;
};

void onTimeout(void* arg) {
  auto* f = static_cast<Fired*>(arg);
  ++f->count;
  f->at = monotonicMs();
}

TEST(LwipRuntime, TimeoutsFireOnTimeThoughPumpedAfterEveryPacket) {
  auto loop = createEventLoop();
  auto rt = LwipRuntime::acquire(*loop);
  ASSERT_TRUE(rt);
  Fired late, early;
  uint64_t t0 = monotonicMs();
  sys_timeout(600, &onTimeout, &late);
  for (int i = 0; i < 1000; ++i) rt->pump();  // the same deadline each time
  sys_timeout(40, &onTimeout, &early);         // nearer than the armed one
  rt->pump();
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return late.count > 0; }, 3000));
  EXPECT_EQ(early.count, 1);
  EXPECT_GE(early.at - t0, 40u);
  EXPECT_LT(early.at - t0, 150u);  // not at the next cyclic stack timer
  EXPECT_EQ(late.count, 1);
  EXPECT_GE(late.at - t0, 600u);
  sys_untimeout(&onTimeout, &late);
  sys_untimeout(&onTimeout, &early);
}

}  // namespace
}  // namespace quor

#include "core/fd_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quor {
namespace {

TEST(FdLimit, SoftLimitIsRaisedToTheHardLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = rl;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raiseFdLimit(), static_cast<uint64_t>(rl.rlim_max));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, rl.rlim_max);
}

}  // namespace
}  // namespace quor

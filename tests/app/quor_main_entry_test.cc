#include "app/quor_main.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quor::app {
namespace {

TEST(QuorMain, WithoutAProfileWritesTheUsageAndExitsWith2) {
  const char* cases[][3] = {{"quor_cli", nullptr, nullptr}, {"quor_cli", "--ctl", "pipe"}, {"quor_cli", "-c", nullptr}};
  for (auto& argv : cases) {
    int argc = 0;
    while (argc < 3 && argv[argc]) ++argc;
    ::testing::internal::CaptureStderr();
    int code = quorMain(argc, const_cast<char**>(argv));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "用法: quor_cli -c <config.conf> [--ctl <控制端点>]\n");
    EXPECT_EQ(code, 2);
  }
}

TEST(QuorMain, RaisesTheSoftOpenFilesLimitToTheHardLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max <= 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = rl;
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const char* argv[] = {"quor_cli", nullptr};
  ::testing::internal::CaptureStderr();
  quorMain(1, const_cast<char**>(argv));
  ::testing::internal::GetCapturedStderr();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, rl.rlim_max);
}

}  // namespace
}  // namespace quor::app

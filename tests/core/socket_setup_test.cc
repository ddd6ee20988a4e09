#include "core/socket_setup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace quor {
namespace {

int systemCap() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int v = 0;
  f >> v;
  return v;
}

TEST(SocketSetup, GrowReceiveBufferGrantsWhatTheProcessMayHave) {
  Socket s = openSocket(AF_INET, SOCK_DGRAM);
  ASSERT_NE(s, kInvalidSocket);
  int start = growReceiveBuffer(s, 1);  // never shrinks
  EXPECT_GT(start, 1);
  int cap = systemCap();
  ASSERT_GT(cap, 0);
  int want = cap + (8 << 20);  // beyond what SO_RCVBUF alone allows
  int got = growReceiveBuffer(s, want);
  if (geteuid() == 0) {
    EXPECT_GE(got, want);
  } else {
    EXPECT_GE(got, std::min(cap, want));
  }
  EXPECT_EQ(growReceiveBuffer(s, 4096), got);  // a smaller ask leaves it
  closeSocket(s);
  EXPECT_EQ(growReceiveBuffer(kInvalidSocket, 4096), 0);
}

}  // namespace
}  // namespace quor

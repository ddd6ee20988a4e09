// Initial TCP sequence numbers: the keyed hash of the connection's four
// values plus the 4-microsecond clock.
#include "netstack/tcp_isn.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(TcpIsn, KeyedHashPlusFourMicrosecondClock) {
  TcpIsnKey key{}, other{};
  other[0] = 1;
  const uint8_t a[4] = {10, 0, 0, 2}, b[4] = {203, 0, 113, 5};
  const uint32_t base = keyedTcpIsn(key, a, 40000, b, 80, 0);
  EXPECT_EQ(keyedTcpIsn(key, a, 40000, b, 80, 0), base);
  EXPECT_EQ(keyedTcpIsn(key, a, 40000, b, 80, 4000), base + 1000);
  EXPECT_NE(keyedTcpIsn(key, a, 40001, b, 80, 0), base);
  EXPECT_NE(keyedTcpIsn(key, a, 40000, b, 81, 0), base);
  EXPECT_NE(keyedTcpIsn(key, b, 40000, a, 80, 0), base);
  EXPECT_NE(keyedTcpIsn(other, a, 40000, b, 80, 0), base);
}

}  // namespace
}  // namespace quor

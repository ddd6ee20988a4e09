#include "core/process_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace quor {
namespace {

TEST(ProcessPrivateBytes, GrowsWithTouchedHeap) {
  uint64_t before = processPrivateBytes();
  ASSERT_GT(before, 0u);
  constexpr size_t kSize = 64u << 20;
  std::unique_ptr<char[]> block(new char[kSize]);
  std::memset(block.get(), 1, kSize);
  uint64_t after = processPrivateBytes();
  EXPECT_GE(after, before + kSize / 2);
  EXPECT_EQ(block[kSize - 1], 1);
}

}  // namespace
}  // namespace quor

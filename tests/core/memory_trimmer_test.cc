#include "core/memory_trimmer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/process_memory.h"

namespace quor {
namespace {

// Blocks freed between blocks still in use stay resident with the
// allocator; one look of the trimmer gives them back, and the next look,
// with nothing new freed, trims nothing.
TEST(FreeMemoryTrimmer, GivesBackFreedBlocksTheAllocatorKeepsResident) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  constexpr size_t kBlock = 64 << 10, kCount = 2048;  // 128 MiB below the mmap threshold
  constexpr uint64_t kFreed = uint64_t(kBlock) * kCount;
  FreeMemoryTrimmer trimmer(nullptr);
  trimmer.check();  // whatever earlier tests left
  std::vector<void*> big, kept;
  for (size_t i = 0; i < kCount; ++i) {
    big.push_back(std::malloc(kBlock));
    std::memset(big.back(), 1, kBlock);
    kept.push_back(std::malloc(64));  // pins the hole between two freed blocks
  }
  const uint64_t before = heldFreeBytes();
  for (void* p : big) std::free(p);
  const uint64_t freed = heldFreeBytes();
  EXPECT_GT(freed, before + kFreed / 2) << "the allocator gave the blocks back by itself";
  EXPECT_TRUE(trimmer.check());
  EXPECT_LT(heldFreeBytes(), freed - kFreed / 2) << "the trim gave back too little";
  EXPECT_FALSE(trimmer.check());
  for (void* p : kept) std::free(p);
}

}  // namespace
}  // namespace quor

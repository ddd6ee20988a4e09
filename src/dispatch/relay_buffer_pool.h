// The process-wide pool of relay buffers: 16 KiB buffers up to a fixed
// count, plus a lazily created pool of 64 KiB buffers for bulk transfers.
// Buffers are allocated in slabs and never returned to the system.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace quor {

class RelayBufferPool {
 public:
  static constexpr uint64_t kLargeSize = 65536;
  static constexpr uint64_t kLargeMax = 128;
  static constexpr uint64_t kLargePerSlab = 8;

  RelayBufferPool(uint64_t maxBuffers, uint64_t bufferSize, uint64_t perSlab);
  ~RelayBufferPool();

  uint8_t* acquire();
  uint8_t* acquireLarge();
  // Back to the pool the buffer came from; null is ignored.
  void release(uint8_t* buffer);

  uint64_t bufferSize() const { return bufferSize_; }
  uint64_t allocated() const { return allocated_; }
  uint64_t freeCount() const { return free_.size(); }
  const RelayBufferPool* large() const { return large_.get(); }

 private:
  bool grow();
  bool owns(const uint8_t* p) const;

  uint64_t bufferSize_;
  uint64_t maxBuffers_;
  uint64_t perSlab_;
  uint64_t allocated_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> slabs_;
  std::vector<uint64_t> slabBytes_;
  std::vector<uint8_t*> free_;
  std::unique_ptr<RelayBufferPool> large_;
};

}  // namespace quor

#include "dispatch/relay_buffer_pool.h"

#include <algorithm>

namespace quor {

RelayBufferPool::RelayBufferPool(uint64_t maxBuffers, uint64_t bufferSize, uint64_t perSlab)
    : bufferSize_(bufferSize), maxBuffers_(maxBuffers), perSlab_(perSlab == 0 ? 1 : perSlab) {}

RelayBufferPool::~RelayBufferPool() = default;

bool RelayBufferPool::grow() {
  if (allocated_ >= maxBuffers_) return false;
  uint64_t n = std::min(maxBuffers_ - allocated_, perSlab_);
  auto slab = std::make_unique<uint8_t[]>(n * bufferSize_);  // value-initialised: zero-filled
  uint8_t* base = slab.get();
  slabs_.push_back(std::move(slab));
  slabBytes_.push_back(n * bufferSize_);
  for (uint64_t i = 0; i < n; ++i) free_.push_back(base + i * bufferSize_);
  allocated_ += n;
  return true;
}

uint8_t* RelayBufferPool::acquire() {
  if (free_.empty() && !grow()) return nullptr;
  uint8_t* b = free_.back();
  free_.pop_back();
  return b;
}

uint8_t* RelayBufferPool::acquireLarge() {
  if (!large_) large_ = std::make_unique<RelayBufferPool>(kLargeMax, kLargeSize, kLargePerSlab);
  return large_->acquire();
}

bool RelayBufferPool::owns(const uint8_t* p) const {
  for (size_t i = 0; i < slabs_.size(); ++i) {
    const uint8_t* base = slabs_[i].get();
    if (p >= base && p < base + slabBytes_[i]) return true;
  }
  return false;
}

void RelayBufferPool::release(uint8_t* buffer) {
  if (!buffer) return;
  if (large_ && large_->owns(buffer)) {
    large_->free_.push_back(buffer);
    return;
  }
  free_.push_back(buffer);
}

}  // namespace quor

#include "inbound/tun/tun_read_buffers.h"

#include <atomic>
#include <new>
#include <vector>

extern "C" {
#include "lwip/pbuf.h"
}

namespace quor {
namespace {

struct Block {
  pbuf_custom custom;
  alignas(16) uint8_t bytes[TunReadBuffers::kBytes];
};

// Freed blocks, newest last: the next read takes one still in the cache.
struct FreeList {
  std::vector<Block*> blocks;
  std::atomic<size_t> inUse{0};  // changed by lwIP's thread, read anywhere
  ~FreeList() {
    for (Block* b : blocks) delete b;
  }
};

FreeList& freeList() {
  static FreeList list;
  return list;
}

void giveBack(pbuf* p) {
  auto* b = reinterpret_cast<Block*>(p);  // custom is the first member
  FreeList& f = freeList();
  f.inUse.store(f.inUse.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  if (f.blocks.size() < TunReadBuffers::kKeep) f.blocks.push_back(b);
  else delete b;
}

}  // namespace

pbuf* TunReadBuffers::take() {
  FreeList& f = freeList();
  Block* b = nullptr;
  if (!f.blocks.empty()) {
    b = f.blocks.back();
    f.blocks.pop_back();
  } else {
    b = new (std::nothrow) Block;
    if (!b) return nullptr;
  }
  f.inUse.store(f.inUse.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  b->custom.custom_free_function = giveBack;
  return pbuf_alloced_custom(PBUF_RAW, kBytes, PBUF_REF, &b->custom, b->bytes, kBytes);
}

size_t TunReadBuffers::inUse() { return freeList().inUse.load(std::memory_order_relaxed); }

}  // namespace quor

// The memory functions of the script engines on one worker thread. Every run
// builds a fresh context (tens of thousands of small objects) and frees it
// again; the C allocator then spends about a quarter of the run moving blocks
// between its bins. Freed small blocks wait here, by size, for the next context.
#pragma once

#include <quickjs/quickjs.h>

#include <cstddef>
#include <vector>

namespace quor::script {

class JsBlockCache {
 public:
  // Blocks up to this size are kept, rounded up to 16 bytes.
  static constexpr size_t kMaxSmall = 512;
  // The most that waiting blocks may hold: past it a freed block goes back to
  // the C allocator, so one large run does not keep its memory for ever.
  static constexpr size_t kMaxCachedBytes = 8u << 20;
  // What every block costs beyond its size, counted against the memory limit.
  static constexpr size_t kOverhead = 16;

  JsBlockCache() = default;
  ~JsBlockCache();
  JsBlockCache(const JsBlockCache&) = delete;
  JsBlockCache& operator=(const JsBlockCache&) = delete;

  // The functions for JS_NewRuntime2, whose opaque is this cache. The cache
  // must outlive the runtimes, and all of them must run on one thread.
  static const JSMallocFunctions kFunctions;

  size_t cachedBytes() const { return cachedBytes_; }

 private:
  static void* jsMalloc(JSMallocState* s, size_t size);
  static void jsFree(JSMallocState* s, void* ptr);
  static void* jsRealloc(JSMallocState* s, void* ptr, size_t size);
  static size_t jsUsableSize(const void* ptr);

  void* take(size_t rounded);
  void give(void* block, size_t rounded);

  std::vector<void*> free_[kMaxSmall / 16];
  size_t cachedBytes_ = 0;
};

}  // namespace quor::script

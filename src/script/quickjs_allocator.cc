#include "script/quickjs_allocator.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A waiting block is poisoned, so a use after free is still caught.
#define QUOR_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QUOR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define QUOR_POISON(p, n) ((void)(p), (void)(n))
#define QUOR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace quor::script {

namespace {

// Every block starts with its rounded size; the engine gets what follows.
constexpr size_t kHeader = JsBlockCache::kOverhead;
static_assert(kHeader >= sizeof(size_t) && kHeader % alignof(std::max_align_t) == 0);

size_t roundUp(size_t size) { return size == 0 ? 16 : (size + 15) & ~size_t{15}; }

char* rawOf(const void* ptr) { return const_cast<char*>(static_cast<const char*>(ptr)) - kHeader; }

size_t sizeOf(const void* ptr) {
  size_t size;
  std::memcpy(&size, rawOf(ptr), sizeof size);
  return size;
}

void* payloadOf(void* raw, size_t rounded) {
  std::memcpy(raw, &rounded, sizeof rounded);
  return static_cast<char*>(raw) + kHeader;
}

bool overLimit(const JSMallocState* s, size_t more) { return s->malloc_size + more > s->malloc_limit; }

// Larger requests than this fail at once, before any rounding can wrap.
constexpr size_t kMaxRequest = SIZE_MAX / 4;

// Room for one more entry, grown here so that nothing throws into the engine.
bool hasRoom(std::vector<void*>& list) {
  if (list.size() < list.capacity()) return true;
  try {
    list.reserve(list.empty() ? 64 : list.size() * 2);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

const JSMallocFunctions JsBlockCache::kFunctions = {&JsBlockCache::jsMalloc, &JsBlockCache::jsFree,
                                                    &JsBlockCache::jsRealloc, &JsBlockCache::jsUsableSize};

JsBlockCache::~JsBlockCache() {
  for (size_t i = 0; i < std::size(free_); ++i)
    for (void* raw : free_[i]) {
      QUOR_UNPOISON(raw, kHeader + (i + 1) * 16);
      std::free(raw);
    }
}

void* JsBlockCache::take(size_t rounded) {
  auto& list = free_[rounded / 16 - 1];
  if (list.empty()) return std::malloc(kHeader + rounded);
  void* raw = list.back();
  list.pop_back();
  cachedBytes_ -= rounded + kHeader;
  QUOR_UNPOISON(raw, kHeader + rounded);
  return raw;
}

void JsBlockCache::give(void* raw, size_t rounded) {
  auto& list = free_[rounded / 16 - 1];
  if (cachedBytes_ + rounded + kHeader > kMaxCachedBytes || !hasRoom(list)) {
    std::free(raw);
    return;
  }
  list.push_back(raw);
  cachedBytes_ += rounded + kHeader;
  QUOR_POISON(raw, kHeader + rounded);
}

void* JsBlockCache::jsMalloc(JSMallocState* s, size_t size) {
  if (size > kMaxRequest) return nullptr;
  const size_t rounded = roundUp(size);
  if (overLimit(s, rounded + kHeader)) return nullptr;
  auto* self = static_cast<JsBlockCache*>(s->opaque);
  void* raw = rounded <= kMaxSmall ? self->take(rounded) : std::malloc(kHeader + rounded);
  if (!raw) return nullptr;
  s->malloc_count++;
  s->malloc_size += rounded + kHeader;
  return payloadOf(raw, rounded);
}

void JsBlockCache::jsFree(JSMallocState* s, void* ptr) {
  if (!ptr) return;
  const size_t rounded = sizeOf(ptr);
  s->malloc_count--;
  s->malloc_size -= rounded + kHeader;
  if (rounded <= kMaxSmall) static_cast<JsBlockCache*>(s->opaque)->give(rawOf(ptr), rounded);
  else std::free(rawOf(ptr));
}

void* JsBlockCache::jsRealloc(JSMallocState* s, void* ptr, size_t size) {
  if (!ptr) return size ? jsMalloc(s, size) : nullptr;
  if (size == 0) {
    jsFree(s, ptr);
    return nullptr;
  }
  if (size > kMaxRequest) return nullptr;
  const size_t old = sizeOf(ptr), rounded = roundUp(size);
  if (rounded == old || (rounded < old && old <= kMaxSmall)) return ptr;
  if (old <= kMaxSmall || rounded <= kMaxSmall) {
    // Into another size class: a new block, then the old one is given back.
    void* moved = jsMalloc(s, size);
    if (!moved) return nullptr;
    std::memcpy(moved, ptr, old < rounded ? old : rounded);
    jsFree(s, ptr);
    return moved;
  }
  if (rounded > old && overLimit(s, rounded - old)) return nullptr;
  void* raw = std::realloc(rawOf(ptr), kHeader + rounded);
  if (!raw) return nullptr;
  s->malloc_size = s->malloc_size - old + rounded;
  return payloadOf(raw, rounded);
}

size_t JsBlockCache::jsUsableSize(const void* ptr) { return ptr ? sizeOf(ptr) : 0; }

}  // namespace quor::script

#include "script/quickjs_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quor::script {
namespace {

struct Blocks {
  JsBlockCache cache;
  JSMallocState state{0, 0, SIZE_MAX, &cache};
  const JSMallocFunctions& f = JsBlockCache::kFunctions;

  void* alloc(size_t n) { return f.js_malloc(&state, n); }
  void release(void* p) { f.js_free(&state, p); }
  void* resize(void* p, size_t n) { return f.js_realloc(&state, p, n); }
};

void fill(void* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(p)[i] = static_cast<uint8_t>(seed + i);
}

bool holds(const void* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<const uint8_t*>(p)[i] != static_cast<uint8_t>(seed + i)) return false;
  return true;
}

TEST(JsBlockCache, BlocksAreAlignedCountedAndReusedBySize) {
  Blocks b;
  for (size_t n : {1, 15, 16, 17, 100, 512, 513, 4000}) {
    void* p = b.alloc(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << n;
    EXPECT_GE(b.f.js_malloc_usable_size(p), n);
    fill(p, n, 7);
    EXPECT_TRUE(holds(p, n, 7));
    b.release(p);
  }
  EXPECT_EQ(b.state.malloc_count, 0u);
  EXPECT_EQ(b.state.malloc_size, 0u);
  // A freed small block serves the next request of its size class.
  void* first = b.alloc(40);
  b.release(first);
  EXPECT_GT(b.cache.cachedBytes(), 0u);
  void* again = b.alloc(48);
  EXPECT_EQ(again, first);
  b.release(again);
  // Large blocks go straight back to the C allocator.
  size_t cached = b.cache.cachedBytes();
  b.release(b.alloc(100000));
  EXPECT_EQ(b.cache.cachedBytes(), cached);
}

TEST(JsBlockCache, ReallocKeepsTheBytesAcrossEverySizeChange) {
  Blocks b;
  struct Step {
    size_t from, to;
  } steps[] = {{10, 12}, {10, 200}, {200, 30}, {300, 5000}, {5000, 90000}, {90000, 1000}, {6000, 100}};
  for (auto [from, to] : steps) {
    void* p = b.alloc(from);
    ASSERT_NE(p, nullptr);
    fill(p, from, 3);
    void* q = b.resize(p, to);
    ASSERT_NE(q, nullptr) << from << " -> " << to;
    EXPECT_TRUE(holds(q, std::min(from, to), 3)) << from << " -> " << to;
    EXPECT_GE(b.f.js_malloc_usable_size(q), to);
    b.release(q);
  }
  EXPECT_EQ(b.resize(nullptr, 0), nullptr);
  void* p = b.resize(nullptr, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(b.resize(p, 0), nullptr);  // frees it
  EXPECT_EQ(b.state.malloc_count, 0u);
  EXPECT_EQ(b.state.malloc_size, 0u);
}

TEST(JsBlockCache, TheLimitHoldsAndTheCacheStaysBounded) {
  Blocks b;
  b.state.malloc_limit = 4096;
  void* p = b.alloc(2000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(b.alloc(3000), nullptr);
  EXPECT_EQ(b.resize(p, 5000), nullptr);
  EXPECT_TRUE(b.resize(p, 2000) == p);
  EXPECT_EQ(b.alloc(SIZE_MAX - 4), nullptr);  // no rounding wraps past the check
  b.release(p);

  b.state.malloc_limit = SIZE_MAX;
  std::vector<void*> many;
  for (size_t i = 0; i < 2 * JsBlockCache::kMaxCachedBytes / 512; ++i) many.push_back(b.alloc(500));
  for (void* q : many) b.release(q);
  EXPECT_LE(b.cache.cachedBytes(), JsBlockCache::kMaxCachedBytes);
  EXPECT_GT(b.cache.cachedBytes(), JsBlockCache::kMaxCachedBytes / 2);
}

// The engine on these functions: contexts come and go, the memory limit
// still ends a script that fills memory, and nothing is left counted.
TEST(JsBlockCache, EnginesRunOnItAndKeepTheirMemoryLimit) {
  JsBlockCache cache;
  JSRuntime* rt = JS_NewRuntime2(&JsBlockCache::kFunctions, &cache);
  ASSERT_NE(rt, nullptr);
  JS_SetMemoryLimit(rt, 8u << 20);
  for (int round = 0; round < 3; ++round) {
    JSContext* ctx = JS_NewContext(rt);
    ASSERT_NE(ctx, nullptr);
    const std::string ok = "var o = {}; for (var i = 0; i < 1000; i++) o['k' + i] = [i, String(i)]; "
                           "JSON.stringify(o).length";
    JSValue v = JS_Eval(ctx, ok.c_str(), ok.size(), "<t>", JS_EVAL_TYPE_GLOBAL);
    int32_t len = 0;
    ASSERT_FALSE(JS_IsException(v));
    JS_ToInt32(ctx, &len, v);
    EXPECT_GT(len, 10000);
    JS_FreeValue(ctx, v);
    const std::string hog = "var a = []; while (true) a.push(new Array(10000).fill(1));";
    v = JS_Eval(ctx, hog.c_str(), hog.size(), "<t>", JS_EVAL_TYPE_GLOBAL);
    ASSERT_TRUE(JS_IsException(v));
    JSValue e = JS_GetException(ctx);
    const char* text = JS_ToCString(ctx, e);
    EXPECT_STREQ(text, "InternalError: out of memory");
    JS_FreeCString(ctx, text);
    JS_FreeValue(ctx, e);
    JS_FreeContext(ctx);
    JS_RunGC(rt);
  }
  JSMemoryUsage u;
  JS_ComputeMemoryUsage(rt, &u);
  EXPECT_EQ(u.obj_count, 0);
  EXPECT_LT(u.malloc_size, 1 << 20);
  JS_FreeRuntime(rt);
  EXPECT_GT(cache.cachedBytes(), 0u);
}

}  // namespace
}  // namespace quor::script

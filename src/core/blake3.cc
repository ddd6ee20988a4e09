#include "core/blake3.h"

#include <algorithm>
#include <cstring>

namespace quor::blake3 {

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;
enum : uint32_t {
  ChunkStart = 1,
  ChunkEnd = 2,
  Parent = 4,
  Root = 8,
  DeriveKeyContext = 32,
  DeriveKeyMaterial = 64,
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

void compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t blockLen,
              uint32_t flags, uint32_t out[16]) {
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32), blockLen, flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
    std::memcpy(m, p, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void wordsFromBytes(const uint8_t* b, size_t n, uint32_t* w) {
  uint8_t buf[kBlockLen] = {};
  std::memcpy(buf, b, n);
  for (size_t i = 0; i < 16; ++i) {
    w[i] = uint32_t(buf[4 * i]) | (uint32_t(buf[4 * i + 1]) << 8) | (uint32_t(buf[4 * i + 2]) << 16) |
           (uint32_t(buf[4 * i + 3]) << 24);
  }
}

struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  void chainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    compress(cv, block, counter, blockLen, flags, full);
    std::memcpy(out, full, 32);
  }
  void rootBytes(std::span<uint8_t> out) const {
    uint64_t blockCounter = 0;
    for (size_t done = 0; done < out.size(); ++blockCounter) {
      uint32_t w[16];
      compress(cv, block, blockCounter, blockLen, flags | Root, w);
      for (size_t i = 0; i < 64 && done < out.size(); ++i, ++done) {
        out[done] = static_cast<uint8_t>(w[i / 4] >> (8 * (i % 4)));
      }
    }
  }
};

struct ChunkState {
  uint32_t cv[8];
  uint64_t counter;
  uint8_t block[kBlockLen] = {};
  size_t blockLen = 0;
  size_t blocksCompressed = 0;
  uint32_t flags;

  ChunkState(const uint32_t key[8], uint64_t c, uint32_t f) : counter(c), flags(f) { std::memcpy(cv, key, 32); }
  size_t len() const { return kBlockLen * blocksCompressed + blockLen; }
  uint32_t startFlag() const { return blocksCompressed == 0 ? uint32_t(ChunkStart) : 0u; }

  void update(const uint8_t* in, size_t n) {
    while (n) {
      if (blockLen == kBlockLen) {
        uint32_t w[16], o[16];
        wordsFromBytes(block, kBlockLen, w);
        compress(cv, w, counter, kBlockLen, flags | startFlag(), o);
        std::memcpy(cv, o, 32);
        ++blocksCompressed;
        blockLen = 0;
        std::memset(block, 0, sizeof block);
      }
      size_t take = std::min(kBlockLen - blockLen, n);
      std::memcpy(block + blockLen, in, take);
      blockLen += take;
      in += take;
      n -= take;
    }
  }
  Output output() const {
    Output o;
    std::memcpy(o.cv, cv, 32);
    wordsFromBytes(block, blockLen, o.block);
    o.counter = counter;
    o.blockLen = static_cast<uint32_t>(blockLen);
    o.flags = flags | startFlag() | ChunkEnd;
    return o;
  }
};

Output parentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags) {
  Output o;
  std::memcpy(o.cv, key, 32);
  std::memcpy(o.block, left, 32);
  std::memcpy(o.block + 8, right, 32);
  o.counter = 0;
  o.blockLen = kBlockLen;
  o.flags = flags | Parent;
  return o;
}

void hashWith(const uint32_t key[8], uint32_t flags, std::span<const uint8_t> input, std::span<uint8_t> out) {
  uint32_t stack[54][8];
  size_t depth = 0;
  ChunkState chunk(key, 0, flags);
  const uint8_t* p = input.data();
  size_t n = input.size();
  while (n) {
    if (chunk.len() == kChunkLen) {
      uint32_t cv[8];
      chunk.output().chainingValue(cv);
      uint64_t total = chunk.counter + 1;
      // Merge completed subtrees: one per trailing zero bit of the count.
      while ((total & 1) == 0) {
        uint32_t merged[8];
        parentOutput(stack[--depth], cv, key, flags).chainingValue(merged);
        std::memcpy(cv, merged, 32);
        total >>= 1;
      }
      std::memcpy(stack[depth++], cv, 32);
      chunk = ChunkState(key, chunk.counter + 1, flags);
    }
    size_t take = std::min(kChunkLen - chunk.len(), n);
    chunk.update(p, take);
    p += take;
    n -= take;
  }
  Output o = chunk.output();
  while (depth > 0) {
    uint32_t cv[8];
    o.chainingValue(cv);
    o = parentOutput(stack[--depth], cv, key, flags);
  }
  o.rootBytes(out);
}

}  // namespace

void hash(std::span<const uint8_t> input, std::span<uint8_t> out) { hashWith(kIv, 0, input, out); }

void deriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  uint8_t ctxKey[32];
  hashWith(kIv, DeriveKeyContext,
           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(context.data()), context.size()), ctxKey);
  uint32_t key[8];
  for (int i = 0; i < 8; ++i) {
    key[i] = uint32_t(ctxKey[4 * i]) | (uint32_t(ctxKey[4 * i + 1]) << 8) | (uint32_t(ctxKey[4 * i + 2]) << 16) |
             (uint32_t(ctxKey[4 * i + 3]) << 24);
  }
  hashWith(key, DeriveKeyMaterial, material, out);
}

}  // namespace quor::blake3

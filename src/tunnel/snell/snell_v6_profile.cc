#include "tunnel/snell/snell_v6_profile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "qutls/qutls.h"

namespace quor::snell::v6 {

namespace {

// Fixed by the protocol: both ends must hold the same values.
constexpr char kPrefix[24] = {'s', 'n', 'e', 'l', 'l', '-', 'v', '6', '-', 't', 'r', 'a',
                              'f', 'f', 'i', 'c', '-', 'p', 'r', 'o', 'f', 'i', 'l', 'e'};
constexpr uint64_t kGamma = 0x9e3779b97f4a7c15ull;
constexpr uint64_t kMul1 = 0xbf58476d1ce4e5b9ull;
constexpr uint64_t kMul2 = 0x94d049bb133111ebull;
constexpr uint64_t kAffM1 = 0xd6e8feb86659fd93ull, kAffA1 = 0x8f1bbcdcca62c1d6ull;
constexpr uint64_t kAffM2 = 0xa0761d6478bd642full, kAffA2 = 0xe7037ed1a0b428dbull;
constexpr uint64_t kAffM3 = 0x8ebc6af09c88c6e3ull, kAffA3 = 0x589965cc75374cc3ull;
constexpr uint64_t kSeedM = 0x9fb21c651e98df25ull, kSeedA = 0xc2b2ae3d27d4eb4full, kSeedA2 = 0x165667b19e3779f9ull;
constexpr uint64_t kSeedK[7] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                                0x082efa98ec4e6c89ull, 0x452821e638d01377ull, 0xbe5466cf34e90c6cull,
                                0xc0ac29b7c97c50ddull};
constexpr uint64_t kTypeMul = 0x2545f4914f6cdd1dull;
constexpr uint64_t kUseBase = 0x3f84d5b5b5470917ull;
constexpr uint64_t kShuffleRoundStart = 0x51;

// One constant per use of a draw.
enum Use : uint64_t {
  kPaddingStyle = 1, kPadMin, kPadMaxExtra, kPadLead, kPadEvery, kPadSmall, kDensityMin, kDensityMax,
  kFillerC, kFillerD, kSwapStyle, kSwapRounds, kSwapStride, kSwapOffset, kSwapBlock, kSizeStyle,
  kLimitStart, kFirstCap, kLimitMax, kLimitStep, kLimitJitter, kIdleReset, kTargetStyle, kIndexedTargets,
  kLimitTable, kTargetTable, kLeadTargetTable, kTargetJitter, kTargetSlack, kAsciiWeight, kContWeight,
  kLeadWeight, kDigitOffset, kPatternKey, kPatternGroup, kPreambleU, kPreambleV, kPreambleR, kSaltMaskFactor,
  kShuffleRounds, kFiller, kPadBase, kTargetCoin, kTargetStep, kSwapStart, kSizeTable, kSaltMask, kShuffle,
};

uint64_t out64(uint64_t x) {
  x ^= x >> 30;
  x *= kMul1;
  x ^= x >> 27;
  x *= kMul2;
  x ^= x >> 31;
  return x;
}

uint32_t fold(uint64_t x) { return uint32_t(x >> 32) ^ uint32_t(x); }
uint64_t aff1(uint64_t n) { return n * kAffM1 + kAffA1; }
uint64_t aff2(uint64_t n) { return n * kAffM2 + kAffA2; }
uint64_t useKey(Use u) { return out64(kUseBase ^ (uint64_t(u) * kGamma)); }

uint32_t draw(uint64_t seed, Use u) { return fold(out64(seed ^ useKey(u))); }
uint32_t draw(uint64_t seed, Use u, uint64_t a) { return fold(out64(seed ^ useKey(u) ^ aff1(a))); }
uint32_t draw(uint64_t seed, Use u, uint64_t a, uint64_t b) {
  return fold(out64(seed ^ useKey(u) ^ aff1(a) ^ aff2(b)));
}
int32_t range(uint32_t h, int32_t lo, int32_t hi) { return lo + int32_t(h % uint32_t(hi - lo + 1)); }

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Row k: 16 byte values with exactly k one bits.
struct DensityTable {
  uint8_t rows[8][16];
  constexpr DensityTable() : rows{} {
    for (int k = 0; k < 8; ++k) {
      int n = 0;
      while (n < 16)
        for (int v = 0; v < 256 && n < 16; ++v)
          if (std::popcount(unsigned(v)) == k) rows[k][n++] = uint8_t(v);
    }
  }
};
constexpr DensityTable kDensity;

uint8_t rotl8(uint8_t v, unsigned r) { return uint8_t((v << (r & 7)) | (v >> ((8 - (r & 7)) & 7))); }

}  // namespace

Profile deriveProfile(std::span<const uint8_t> psk) {
  std::vector<uint8_t> msg(kPrefix, kPrefix + sizeof kPrefix);
  msg.insert(msg.end(), psk.begin(), psk.end());
  uint8_t d[32];
  qutls_blake2b256(msg.data(), msg.size(), d);
  const uint64_t w0 = le64(d), w1 = le64(d + 8), w2 = le64(d + 16), w3 = le64(d + 24);
  uint64_t seeds[7];
  for (int k = 0; k < 7; ++k)
    seeds[k] = out64(uint64_t(k + 1) * kSeedM ^ (kSeedK[k] - kSeedA) ^ (w1 + kSeedA2) ^ std::rotl(w2, 17) ^ w0 ^
                     std::rotl(w3, 53));
  Profile p;
  p.seed0 = seeds[0], p.seed1 = seeds[1], p.seed2 = seeds[2], p.seed3 = seeds[3];
  p.seed4 = seeds[4], p.seed5 = seeds[5], p.seed6 = seeds[6];

  const uint64_t s0 = p.seed0, s1 = p.seed1, s4 = p.seed4, s5 = p.seed5, s6 = p.seed6;
  p.paddingStyle = int32_t(draw(s0, kPaddingStyle) & 3);
  p.padMin = range(draw(s0, kPadMin), 24, 160);
  p.padMax = std::min(730, p.padMin + 184 + range(draw(s0, kPadMaxExtra), 0, 800));
  p.padLeadRecords = range(draw(s0, kPadLead), 2, 8);
  p.padEvery = range(draw(s0, kPadEvery), 2, 11);
  p.padSmallPayload = range(draw(s0, kPadSmall), 96, 768);
  p.densityMinPct = range(draw(s0, kDensityMin), 24, 41);
  p.densityMaxPct = range(draw(s0, kDensityMax), 58, 76);
  {
    const int32_t c = range(draw(s1, kFillerC), 0, 72);
    const int32_t dd = std::min(128, c + 24 + range(draw(s1, kFillerD), 0, 144));
    p.fillerMax = dd;
    p.fillerMin = std::min(dd, c + 8);
  }
  p.swapStyle = range(draw(s4, kSwapStyle), 0, 2);
  p.swapRounds = range(draw(s4, kSwapRounds), 1, 3);
  p.swapStride = range(draw(s4, kSwapStride), 2, 13);
  p.swapOffset = int32_t(draw(s4, kSwapOffset) & 15);
  p.swapBlock = range(draw(s4, kSwapBlock), 8, 64);
  p.sizeStyle = range(draw(s5, kSizeStyle), 0, 2);
  p.limitStart = range(draw(s5, kLimitStart), 512, 1460);
  p.firstRecordCap = std::min(std::min(p.limitStart, 768), range(draw(s5, kFirstCap), 256, 768));
  p.limitMax = int32_t((draw(s5, kLimitMax) & 0x1fff) | 0x2000);
  p.limitStep = std::min(2920, range(draw(s5, kLimitStep), 1024, 4096));
  p.limitJitter = std::min(182, range(draw(s5, kLimitJitter), 16, 192));
  p.idleResetSeconds = range(draw(s0, kIdleReset), 12, 90);
  p.targetStyle = range(draw(s6, kTargetStyle), 0, 2);
  p.indexedTargets = range(draw(s6, kIndexedTargets), 4, 8);
  for (uint32_t i = 0; i < 8; ++i) {
    p.limitTable[i] = range(draw(s5, kLimitTable, i), 4096, p.limitMax);
    p.targetTable[i] = range(draw(s6, kTargetTable, i), 320, 1460);
    p.leadTargetTable[i] = range(draw(s6, kLeadTargetTable, i), 360, 1460);
  }
  p.targetJitter = range(draw(s6, kTargetJitter), 8, 96);
  p.targetSlackPct = range(draw(s6, kTargetSlack), 8, 48);
  p.asciiWeight = range(draw(s0, kAsciiWeight), 24, 128);
  p.continuationWeight = range(draw(s0, kContWeight), 16, 96);
  p.leadByteWeight = range(draw(s0, kLeadWeight), 16, 96);
  p.digitOffset = range(draw(s0, kDigitOffset), 0, 9);
  p.patternKeyLength = int32_t(draw(s0, kPatternKey) & 7) + 1;
  p.patternGroup = range(draw(s0, kPatternGroup), 7, 23);
  {
    int32_t u = range(draw(s1, kPreambleU), 16, 96);
    const int32_t v = std::min(128, range(draw(s1, kPreambleV), 0, 144) + 16 + u);
    u = std::min(u, v);
    p.preambleLength = range(draw(s1, kPreambleR), 0, v - u) + 16 + u;
  }
  p.saltMaskFactor = range(draw(s4, kSaltMaskFactor), 17, 251);
  p.shuffleRounds = int32_t(draw(s4, kShuffleRounds) & 3) + 1;
  return p;
}

uint64_t Profile::seedFor(uint32_t type) const {
  switch (type) {
    case 0: case 1: case 14: case 15: case 33: case 34: return seed1;
    case 2: return seed2;
    case 3: case 16: case 17: case 18: case 19: case 20: return seed4;
    case 21: case 22: case 23: case 24: case 25: case 26: case 38: case 39: return seed5;
    case 28: case 29: case 30: case 31: case 32: case 35: case 36: case 37: return seed6;
    default: return seed0;
  }
}

uint32_t Profile::mix(uint32_t type, uint64_t a, uint64_t b) const {
  return fold(out64(seedFor(type) ^ aff1(a) ^ aff2(b) ^ (uint64_t(type) * kTypeMul)));
}

void Profile::fillStream(uint32_t type, uint32_t index, std::span<uint8_t> out) const {
  uint64_t state = seedFor(type) ^ aff1(index) ^ aff2(type) ^ (uint64_t(out.size()) * kAffM3 + kAffA3);
  size_t i = 0;
  while (i < out.size()) {
    state += kGamma;
    uint64_t z = out64(state);
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i, z >>= 8) out[i] = uint8_t(z);
  }
}

int32_t Profile::fillerLength(uint32_t index) const {
  return fillerMin + int32_t(draw(seed1, kFiller, index) % uint32_t(fillerMax - fillerMin + 1));
}

int64_t Profile::targetSize(uint32_t i, int64_t h) const {
  if (h > 1459) return std::min<int64_t>(h, 65535);
  int64_t base = int64_t(i) < indexedTargets ? leadTargetTable[i] : targetTable[mix(35, i, uint64_t(h)) % 8];
  if (targetStyle == 2) {
    base += int64_t(mix(36, i, 0) % uint32_t(2 * targetJitter + 1)) - targetJitter;
    base = std::max<int64_t>(base, 1);
  }
  const int64_t s = std::min<int64_t>(730, h * targetSlackPct / 100);
  if (draw(seed6, kTargetCoin, uint64_t(s), i) & 1) {
    if (s / 2 < base) base -= s / 2;
  } else {
    base = std::min<int64_t>(base + s, 65535);
  }
  while (base < h) {
    int64_t c = targetTable[draw(seed6, kTargetStep, i, uint64_t(base)) % 8];
    if (base >= c) {
      c = base + padMax;
      if (c > 65535) return 65535;
    }
    base = c;
  }
  return base;
}

int32_t Profile::paddingLength(uint32_t i, int64_t p, int64_t f, int64_t r, int64_t e) const {
  int64_t g = 0;
  if (int64_t(i) < padLeadRecords || (p > 0 && p <= padSmallPayload) || i % uint32_t(padEvery) == 0)
    g = padMin + int64_t(draw(seed1, kPadBase, uint64_t(p), i) % uint32_t(padMax - padMin + 1));
  const int64_t h = (p > 0 ? 39 : 23) + g + p + f + e;
  const int64_t t = targetSize(i, h);
  if (t > h) g += std::min<int64_t>(t - h, 730);
  if (e > 0) {
    const int64_t k = p > 0 ? 55 : 39;
    const int64_t T = std::max<int64_t>(((p + k) * 25 + 74) / 75, 192);
    if (f + g + r < T) {
      const int64_t n = std::min<int64_t>(T - f - r, padMax + 730);
      if (n < 65535) g = n;
    }
  }
  return int32_t(std::min<int64_t>(g, 65535));
}

void Profile::stylePadding(uint32_t i, std::span<uint8_t> out) const {
  fillStream(0, i, out);
  const size_t n = out.size();
  switch (paddingStyle) {
    case 0: {
      const uint32_t pct = mix(1, i, 0) % uint32_t(densityMaxPct - densityMinPct + 1) + uint32_t(densityMinPct);
      const uint32_t d = 8 * pct;
      const uint32_t ones = d <= 48 ? 1 : d > 744 ? 7 : (d + 50) / 100;
      for (size_t j = 0; j < n; ++j) {
        const uint32_t x = out[j];
        const uint8_t v = kDensity.rows[ones][(x ^ (x + j)) & 15];
        out[j] = rotl8(v, unsigned(((x >> 4) ^ (j + x)) & 7));
      }
      break;
    }
    case 1: {
      const uint32_t a = uint32_t(asciiWeight), c = a + uint32_t(continuationWeight);
      const uint32_t total = c + uint32_t(leadByteWeight);
      for (size_t j = 0; j < n; ++j) {
        const uint32_t x = out[j];
        const uint32_t r = x % total;
        if (r < a) out[j] = uint8_t(((j + x) % 256) % 95 + 32);
        else if (r < c) out[j] = uint8_t(((x ^ j) & 0x3f) | 0x80);
        else out[j] = uint8_t(((x + 7 * j) & 0x3f) | 0xc0);
      }
      break;
    }
    case 2:
      for (size_t j = 0; j < n; ++j) {
        const uint32_t x = out[j];
        out[j] = uint8_t((((j & 1) + (x & 15) + uint32_t(digitOffset)) % 10) | ((((j & 3) << 4) + x + 48) & 0xf0));
      }
      break;
    default: {
      uint8_t key[32];
      fillStream(2, i, key);
      const uint32_t groupLen = uint32_t(std::max(5, patternGroup));
      const uint32_t keyCycle = 4 * uint32_t(patternKeyLength);
      uint32_t q = 0, g = 0;
      for (size_t j = 0; j < n; ++j) {
        const uint32_t x = out[j];
        if (g < groupLen - 3) out[j] = uint8_t((j * uint32_t(patternKeyLength + 3)) ^ key[q]);
        else if (g < groupLen - 1) out[j] = uint8_t(x % 10 + 48);
        q = (q + 1) % keyCycle;
        g = (g + 1) % groupLen;
      }
      break;
    }
  }
}

void Profile::swapBytes(uint32_t i, std::span<uint8_t> pad, std::span<uint8_t> ct) const {
  const size_t L = std::min(pad.size(), ct.size());
  if (L == 0) return;
  auto every = [&](size_t start, size_t stride) {
    for (size_t q = start; q < L; q += stride) std::swap(pad[q], ct[q]);
  };
  for (int32_t r = 0; r < swapRounds; ++r) {
    switch (swapStyle) {
      case 0: {
        const size_t s = size_t(swapStride + r % 3);
        if (s > 1) every(size_t(swapOffset) % s, s);
        else every(0, 1);
        break;
      }
      case 1: {
        const size_t B = size_t(swapBlock);
        for (size_t g = size_t(r & 1) * B; g + B <= L; g += 2 * B) std::swap_ranges(pad.begin() + g, pad.begin() + g + B, ct.begin() + g);
        break;
      }
      default: {
        const size_t s = size_t(std::max(1, swapStride + r % 3));
        if (s != 1) every((draw(seed4, kSwapStart, uint64_t(r), i) + uint32_t(swapOffset)) % s, s);
        else every(0, 1);
        break;
      }
    }
  }
}

namespace {

uint8_t saltMask(const Profile& p, uint32_t j) {
  return uint8_t(uint32_t(p.saltMaskFactor) * j) ^ uint8_t(draw(p.seed3, kSaltMask, j));
}

}  // namespace

void Profile::embedSalt(std::span<const uint8_t, 16> salt, std::span<uint8_t> preamble) const {
  const auto pos = shufflePositions(seed3, shuffleRounds, uint32_t(preamble.size()));
  for (uint32_t j = 0; j < 16 && j < pos.size(); ++j) preamble[pos[j]] = salt[j] ^ saltMask(*this, j);
}

std::array<uint8_t, 16> Profile::extractSalt(std::span<const uint8_t> preamble) const {
  std::array<uint8_t, 16> salt{};
  const auto pos = shufflePositions(seed3, shuffleRounds, uint32_t(preamble.size()));
  for (uint32_t j = 0; j < 16 && j < pos.size(); ++j) salt[j] = preamble[pos[j]] ^ saltMask(*this, j);
  return salt;
}

std::vector<uint32_t> shufflePositions(uint64_t seed, int32_t rounds, uint32_t n) {
  std::vector<uint32_t> p(n);
  std::iota(p.begin(), p.end(), 0u);
  uint64_t counter = kShuffleRoundStart;
  for (int32_t r = 0; r < std::max(1, rounds); ++r, ++counter)
    for (uint32_t j = 0; j < n; ++j) std::swap(p[j], p[j + draw(seed, kShuffle, j, counter) % (n - j)]);
  return p;
}

}  // namespace quor::snell::v6

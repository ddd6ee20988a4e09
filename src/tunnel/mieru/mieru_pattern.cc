#include "tunnel/mieru/mieru_pattern.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/random.h"

namespace quor::mieru {
namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t random32() {
  uint8_t b[4];
  fillRandom(b);
  return be32(b);
}

// Protobuf wire reading: just enough for the pattern's flat messages.
struct Reader {
  std::span<const uint8_t> b;
  size_t pos = 0;
  bool varint(uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos >= b.size()) return false;
      uint8_t c = b[pos++];
      v |= uint64_t{c & 0x7fu} << (7 * i);
      if (!(c & 0x80)) return true;
    }
    return false;
  }
};

using VarintField = std::function<void(uint32_t field, uint32_t value)>;
using BytesField = std::function<bool(uint32_t field, std::span<const uint8_t> bytes)>;

bool walkMessage(std::span<const uint8_t> bytes, const VarintField& onVarint, const BytesField& onBytes) {
  Reader r{bytes};
  while (r.pos < bytes.size()) {
    uint64_t key;
    if (!r.varint(key)) return false;
    uint32_t field = static_cast<uint32_t>(key >> 3);
    switch (key & 7) {
      case 0: {
        uint64_t v;
        if (!r.varint(v)) return false;
        onVarint(field, static_cast<uint32_t>(v));
        break;
      }
      case 2: {
        uint64_t len;
        if (!r.varint(len) || len > bytes.size() - r.pos) return false;
        if (!onBytes(field, bytes.subspan(r.pos, static_cast<size_t>(len)))) return false;
        r.pos += static_cast<size_t>(len);
        break;
      }
      case 1:
      case 5: {
        size_t skip = (key & 7) == 1 ? 8 : 4;
        if (bytes.size() - r.pos < skip) return false;
        r.pos += skip;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool skipBytes(uint32_t, std::span<const uint8_t>) { return true; }

bool decodeHex(std::string_view text, std::vector<uint8_t>& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 || text.size() > 24) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int h = digit(text[i]), l = digit(text[i + 1]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return true;
}

uint32_t hashTop31(std::string_view text) {
  auto h = sha256(asBytes(text));
  return be32(h.data()) & 0x7fffffffu;
}

uint64_t rotr(uint64_t v, unsigned n) { return std::rotr(v, static_cast<int>(n)); }

// The mask positions of word i.
uint64_t wordMask(uint32_t mask, int32_t rotation, size_t i) {
  uint64_t m = uint64_t{mask} | (uint64_t{mask} << 32);
  if (i == 0 || rotation == 0) return m;
  if (rotation <= 15) return rotr(m, static_cast<unsigned>((i * static_cast<size_t>(rotation)) % 64));
  return std::rotl(m, static_cast<int>((i * static_cast<size_t>(rotation / 16)) % 64));
}

// The lowest `bits` set bits of g.
uint64_t lowestSetBits(uint64_t g, unsigned bits) {
  uint64_t p = 0;
  for (unsigned k = 0; k < bits && g; ++k) {
    uint64_t low = g & (~g + 1);
    p |= low;
    g &= g - 1;
  }
  return p;
}

bool validRotation(int32_t r) { return (r >= 0 && r <= 15) || (r >= 16 && r <= 240 && r % 16 == 0); }

}  // namespace

bool decodeOriginal(std::span<const uint8_t> bytes, Original& o) {
  Original fresh;
  auto top = [&](uint32_t f, uint32_t v) {
    if (f == 1) fresh.seed = v;
    if (f == 2) fresh.widenDefaults = v != 0;
  };
  auto nested = [&](uint32_t f, std::span<const uint8_t> b) -> bool {
    switch (f) {
      case 3:
        return walkMessage(
            b,
            [&](uint32_t g, uint32_t v) {
              if (g == 1) fresh.tcpFragment.enable = v != 0;
              if (g == 2) fresh.tcpFragment.maxSleepMs = v;
            },
            skipBytes);
      case 4:
        return walkMessage(
            b,
            [&](uint32_t g, uint32_t v) {
              if (g == 1) fresh.nonce.type = v;
              if (g == 3) fresh.nonce.minLen = v;
              if (g == 4) fresh.nonce.maxLen = v;
            },
            [&](uint32_t g, std::span<const uint8_t> s) {
              if (g == 5) fresh.nonce.customHexStrings.emplace_back(s.begin(), s.end());
              return true;
            });
      case 5:
        return walkMessage(
            b,
            [&](uint32_t g, uint32_t v) {
              if (g == 1) fresh.padding.maxMiddlePaddingLen = v;
              if (g == 2) fresh.padding.maxEndPaddingLen = v;
            },
            skipBytes);
      case 6:
        return walkMessage(
            b,
            [&](uint32_t g, uint32_t v) {
              if (g == 1) fresh.lowEntropy.mode = v;
              if (g == 2) fresh.lowEntropy.maskRotation = v;
            },
            skipBytes);
      default:
        return true;
    }
  };
  if (!walkMessage(bytes, top, nested)) return false;
  o = std::move(fresh);
  return true;
}

int32_t deriveChoice(int32_t seed, int32_t n, std::string_view key) {
  if (n <= 0) return 0;
  return static_cast<int32_t>(hashTop31(fmt::format("{}:{}", seed, key)) % static_cast<uint32_t>(n));
}

bool parseTrafficPattern(std::string_view text, std::string_view label, std::string_view username,
                         TrafficPattern& out, std::string& error) {
  auto s32 = [](uint32_t v) { return static_cast<int32_t>(v); };
  Original o;
  if (!text.empty()) {
    std::vector<uint8_t> raw;
    if (!base64Decode(text, raw)) {
      error = "traffic-pattern is not valid base64";
      return false;
    }
    if (!decodeOriginal(raw, o)) {
      error = "traffic-pattern is not a valid TrafficPattern protobuf";
      return false;
    }
    if (o.tcpFragment.maxSleepMs && *o.tcpFragment.maxSleepMs > 100) {
      error = fmt::format("tcpFragment.maxSleepMs={} out of range (0..100)", s32(*o.tcpFragment.maxSleepMs));
      return false;
    }
  }
  for (const auto& len : {o.nonce.minLen, o.nonce.maxLen}) {
    if (len && *len > 12) {
      error = fmt::format("nonce minLen/maxLen={} out of range (0..12)", s32(*len));
      return false;
    }
  }
  if (o.nonce.minLen && o.nonce.maxLen && *o.nonce.minLen > *o.nonce.maxLen) {
    error = "nonce minLen is greater than maxLen";
    return false;
  }
  if (o.nonce.type && *o.nonce.type > 3) {
    error = fmt::format("nonce.type={} unrecognized", s32(*o.nonce.type));
    return false;
  }
  TrafficPattern p;
  for (const auto& h : o.nonce.customHexStrings) {
    std::vector<uint8_t> prefix;
    if (!decodeHex(h, prefix)) {
      error = fmt::format("nonce.customHexStrings entry '{}' is not valid hex of <=12 bytes", h);
      return false;
    }
    p.nonceCustom.push_back(std::move(prefix));
  }
  for (const auto& len : {o.padding.maxMiddlePaddingLen, o.padding.maxEndPaddingLen}) {
    if (len && *len > 255) {
      error = fmt::format("padding limit {} out of range (0..255)", s32(*len));
      return false;
    }
  }
  if (o.lowEntropy.mode && *o.lowEntropy.mode > 4) {
    error = fmt::format("lowEntropy.mode={} unrecognized", s32(*o.lowEntropy.mode));
    return false;
  }
  if (const auto& r = o.lowEntropy.maskRotation; r && *r > 15 && (*r > 240 || *r % 16)) {
    error = fmt::format("lowEntropy.maskRotation={} unrecognized", s32(*r));
    return false;
  }

  const int32_t seed = o.seed ? s32(*o.seed) : static_cast<int32_t>(hashTop31(label) % 2147483647u);
  const bool w = o.widenDefaults.value_or(false);
  auto pick = [&](int32_t n, std::string_view key) { return deriveChoice(seed, n, key); };
  p.tcpFragmentEnable = o.tcpFragment.enable ? *o.tcpFragment.enable : w && pick(2, "tcpFragment.enable") == 1;
  p.tcpFragmentMaxSleepMs = o.tcpFragment.maxSleepMs ? s32(*o.tcpFragment.maxSleepMs)
                            : w                      ? pick(100, "tcpFragment.maxSleepMs") + 1
                                                     : 0;
  p.nonceType = o.nonce.type ? s32(*o.nonce.type) : w ? pick(3, "nonce.type") : pick(2, "nonce.type") + 1;
  p.nonceMinLen = o.nonce.minLen ? s32(*o.nonce.minLen) : w ? pick(13, "nonce.minLen") : pick(7, "nonce.minLen") + 6;
  p.nonceMaxLen =
      o.nonce.maxLen ? s32(*o.nonce.maxLen) : p.nonceMinLen + pick(13 - p.nonceMinLen, "nonce.maxLen");
  p.maxMiddlePadding = o.padding.maxMiddlePaddingLen ? s32(*o.padding.maxMiddlePaddingLen)
                                                     : std::max(0, pick(256, "padding.maxMiddlePaddingLen") - 128);
  p.maxEndPadding = o.padding.maxEndPaddingLen ? s32(*o.padding.maxEndPaddingLen)
                    : w                         ? pick(256, "padding.maxEndPaddingLen")
                                                : 255;
  p.lowEntropyMode = o.lowEntropy.mode ? s32(*o.lowEntropy.mode) : w ? pick(5, "lowEntropy.mode") : 0;
  if (o.lowEntropy.maskRotation) {
    p.maskRotation = s32(*o.lowEntropy.maskRotation);
  } else {
    int32_t r = pick(31, "lowEntropy.maskRotation");
    p.maskRotation = r <= 15 ? r : (r - 15) * 16;
  }
  p.fillBit = sha256(asBytes(fmt::format("{}:lowEntropyPaddingBit", label)))[3] & 1;
  p.asciiRun = static_cast<int32_t>(hashTop31(fmt::format("{}:asciiRun", label)) % 17) + 24;
  p.balanceBits = sha256(asBytes(username))[3] & 1;
  out = std::move(p);
  return true;
}

uint32_t uniformRandom(uint32_t n) { return n == 0 ? 0 : random32() % n; }

int32_t randomPaddingLength(int32_t max) {
  if (max <= 0) return 0;
  double u = random32() * 0x1p-32;
  uint32_t k = uniformRandom(static_cast<uint32_t>(max) + 1);
  return static_cast<int32_t>(k * std::sqrt(u * u * u));
}

int32_t appendRandomPadding(int32_t max, std::vector<uint8_t>& v) {
  int32_t n = randomPaddingLength(max);
  if (n > 0) {
    size_t at = v.size();
    v.resize(at + static_cast<size_t>(n));
    fillRandom(std::span<uint8_t>(v).subspan(at));
  }
  return n;
}

void makePrintable(std::span<uint8_t> bytes) {
  for (auto& b : bytes) {
    if (b >= 0x20 && b <= 0x7e) continue;
    uint8_t low = b & 0x7f;
    if (b >= 0x80 && low >= 0x20 && low <= 0x7e) {
      b = low;
      continue;
    }
    uint32_t v;
    do {
      v = random32() & 0xffff;
    } while (v >= 65455);
    b = static_cast<uint8_t>(0x20 + v % 95);
  }
}

void applyNoncePattern(const TrafficPattern& p, std::span<uint8_t> nonce) {
  // Printable characters in an order of their own; indexed by the low six bits.
  static constexpr char kAlphabet[] = "kJ3xQ9mWzT0bRf7LpV2hYc5NsG8dKa4EwU6jXn1oZqHgSi-tCvBr_MyAeIuDlFPO";
  static_assert(sizeof kAlphabet == 65);
  if (p.nonceType == 1 || p.nonceType == 2) {
    uint32_t hi = static_cast<uint32_t>(std::clamp<int32_t>(p.nonceMaxLen, 0, 24));
    uint32_t lo = std::min(hi, static_cast<uint32_t>(std::max(0, p.nonceMinLen)));
    uint32_t n = hi == lo ? lo : lo + uniformRandom(hi - lo + 1);
    n = std::min<uint32_t>(n, static_cast<uint32_t>(nonce.size()));
    if (p.nonceType == 1) {
      makePrintable(nonce.first(n));
    } else {
      for (uint32_t i = 0; i < n; ++i) nonce[i] = static_cast<uint8_t>(kAlphabet[nonce[i] % 64]);
    }
  } else if (p.nonceType == 3 && !p.nonceCustom.empty()) {
    const auto& c = p.nonceCustom[uniformRandom(static_cast<uint32_t>(p.nonceCustom.size()))];
    std::copy_n(c.begin(), std::min({size_t{24}, c.size(), nonce.size()}), nonce.begin());
  }
}

void appendSessionPadding(const TrafficPattern& p, size_t n, std::vector<uint8_t>& v) {
  const int32_t maxEnd = p.maxEndPadding;
  if (!p.balanceBits) {
    int32_t c = std::min(p.asciiRun, maxEnd);
    int32_t e = randomPaddingLength(maxEnd - c);
    int32_t f = c + e;
    if (f <= 0) return;
    size_t at = v.size();
    v.resize(at + static_cast<size_t>(f));
    std::span<uint8_t> pad = std::span<uint8_t>(v).subspan(at);
    fillRandom(pad);
    uint32_t m = f > c ? uniformRandom(static_cast<uint32_t>(e)) : 0;
    if (c > 0) makePrintable(pad.subspan(m, static_cast<size_t>(c)));
    return;
  }
  std::vector<uint8_t> sample(n);
  fillRandom(sample);
  int64_t ones = 0;
  for (uint8_t b : sample) ones += std::popcount(b);
  const int64_t bits = 8 * static_cast<int64_t>(n);
  const int64_t zeros = bits - ones;
  const int64_t lo = std::min(ones, zeros);
  int64_t x = static_cast<int64_t>(static_cast<double>(lo) / 0.325 - static_cast<double>(bits));
  int64_t need = (std::max<int64_t>(x, 0) + 7) / 8;
  int64_t total = need < maxEnd ? need + randomPaddingLength(static_cast<int32_t>(maxEnd - need)) : maxEnd;
  if (total <= 0) return;
  int64_t flips = std::min<int64_t>(
      8 * total,
      std::max<int64_t>(0, static_cast<int64_t>(std::floor(0.325 * 8.0 * static_cast<double>(
                                                                       static_cast<int64_t>(n) + total))) -
                               lo));
  const bool zeroFill = ones < zeros;
  size_t at = v.size();
  v.resize(at + static_cast<size_t>(total), zeroFill ? 0x00 : 0xff);
  for (int64_t i = 0; i < flips; ++i) {
    uint32_t u = uniformRandom(static_cast<uint32_t>(8 * total));
    uint8_t bit = static_cast<uint8_t>(1u << (u % 8));
    uint8_t& b = v[at + u / 8];
    b = zeroFill ? (b | bit) : (b & ~bit);
  }
}

uint32_t lowEntropyMask(int32_t mode) {
  if (mode < 1 || mode > 4) return 0;
  uint8_t pos[32];
  for (int i = 0; i < 32; ++i) pos[i] = static_cast<uint8_t>(i);
  uint32_t mask = 0;
  for (int i = 0; i < 4 * mode + 12; ++i) {
    int j = i + static_cast<int>(random32() % static_cast<uint32_t>(32 - i));
    std::swap(pos[i], pos[j]);
    mask |= 1u << pos[i];
  }
  return mask;
}

size_t lowEntropyEncodedLength(size_t len, int32_t mode) {
  if (mode < 1 || mode > 4) return 0;
  size_t g = static_cast<size_t>(mode) + 3;
  return (len + g - 1) / g * 8;
}

size_t lowEntropyMaxChunk(int32_t mode) {
  if (mode < 1 || mode > 4) return 0;
  return std::min<size_t>(32768, (static_cast<size_t>(mode) + 3) * 8191);
}

void lowEntropyEncode(std::span<const uint8_t> bytes, int32_t mode, uint32_t mask, int32_t rotation, bool fillBit,
                      std::vector<uint8_t>& out) {
  if (mode < 1 || mode > 4) return;
  const size_t g = static_cast<size_t>(mode) + 3;
  for (size_t i = 0, off = 0; off < bytes.size(); ++i, off += g) {
    size_t c = std::min(g, bytes.size() - off);
    uint64_t d = 0;
    for (size_t k = 0; k < c; ++k) d = d << 8 | bytes[off + k];
    uint64_t gm = wordMask(mask, rotation, i);
    uint64_t p = lowestSetBits(gm, static_cast<unsigned>(8 * c));
    uint64_t w = 0;
    unsigned k = 0;
    for (uint64_t rest = gm; rest; rest &= rest - 1, ++k) {
      if (k < 64 && ((d >> k) & 1)) w |= rest & (~rest + 1);
    }
    if (fillBit) w |= ~p;
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w >> s));
  }
}

bool lowEntropyDecode(std::span<const uint8_t> bytes, size_t plainLen, int32_t mode, uint32_t mask, int32_t rotation,
                      std::vector<uint8_t>& out) {
  if (mode < 1 || mode > 4 || !validRotation(rotation)) return false;
  if (std::popcount(mask) != 4 * mode + 12) return false;
  if (bytes.size() != lowEntropyEncodedLength(plainLen, mode)) return false;
  const size_t g = static_cast<size_t>(mode) + 3;
  int filler = -1;  // 0 or 1 once the first word told us
  size_t remaining = plainLen;
  for (size_t i = 0; i * 8 < bytes.size(); ++i) {
    uint64_t w = 0;
    for (size_t b = 0; b < 8; ++b) w = w << 8 | bytes[i * 8 + b];
    size_t c = std::min(g, remaining);
    uint64_t gm = wordMask(mask, rotation, i);
    uint64_t p = lowestSetBits(gm, static_cast<unsigned>(8 * c));
    uint64_t f = w & ~p;
    if (~p != 0) {
      int fv;
      if (f == 0) fv = 0;
      else if (f == ~p) fv = 1;
      else return false;
      if (filler >= 0 && fv != filler) return false;
      if (filler < 0) filler = fv;
    }
    uint64_t d = 0;
    unsigned k = 0;
    for (uint64_t rest = gm; rest && k < 64; rest &= rest - 1, ++k) {
      if (w & rest & (~rest + 1)) d |= uint64_t{1} << k;
    }
    for (size_t b = c; b-- > 0;) out.push_back(static_cast<uint8_t>(d >> (8 * b)));
    remaining -= c;
  }
  return true;
}

}  // namespace quor::mieru

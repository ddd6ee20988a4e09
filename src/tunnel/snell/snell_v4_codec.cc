#include "tunnel/snell/snell_v4_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/random.h"

namespace quor::snell {

namespace {

constexpr uint64_t kTag = AeadCipher::kTagLen;

uint32_t random31() {
  uint8_t b[4];
  fillRandom(b);
  return (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) & 0x7fffffffu;
}

}  // namespace

void swapEvenBytes(std::span<uint8_t> padding, std::span<uint8_t> sealed) {
  const size_t n = std::min(padding.size(), sealed.size());
  for (size_t i = 0; i < n; i += 2) std::swap(padding[i], sealed[i]);
}

void shapePaddingBits(std::span<uint8_t> padding, std::span<const uint8_t> sealed) {
  const size_t n = padding.size();
  int64_t ones = 0;
  for (size_t i = 0; i < sealed.size() / 4 * 4; ++i) ones += std::popcount(sealed[i]);
  const int64_t zeros = int64_t(8 * sealed.size()) - ones;
  const double ratio = zeros > 0 ? double(ones) / double(zeros) : 0;
  if (zeros <= 0 || ratio <= 0.5 || ratio >= 1.6) {
    fillRandom(padding);
    return;
  }
  const double base = zeros >= ones ? 1.6 : 0.4;
  const double t = double(random31()) / 2147483647.0 / 10 + base;
  const double f = std::trunc(t / (t + 1) * 8.0 * double(n + sealed.size()) - double(ones));
  if (f < 0 || f > 8.0 * double(n)) {
    fillRandom(padding);
    return;
  }
  const size_t bits = 8 * n;
  std::vector<uint8_t> flags(bits, 0);
  std::fill(flags.begin(), flags.begin() + static_cast<ptrdiff_t>(f), 1);
  for (size_t i = 0; bits - i > 1; ++i) {
    const uint32_t left = uint32_t(bits - i);
    const size_t j = i + random31() / (2147483647u / left + 1);
    std::swap(flags[i], flags[j]);
  }
  std::fill(padding.begin(), padding.end(), 0);
  for (size_t k = 0; k < bits; ++k)
    if (flags[k]) padding[k / 8] |= uint8_t(1u << (k % 8));
}

bool V4Writer::ensureCipher() {
  if (cipher_) return true;
  fillRandom(salt_);
  cipher_ = deriveCipher(bytesOf(psk_), salt_);
  if (!cipher_) return false;
  uint8_t r;
  fillRandom({&r, 1});
  firstPadding_ = 256 + r;
  return true;
}

uint64_t V4Writer::currentLimit(uint64_t now) const {
  if (!saltSent_) return kFirstBudget - firstPadding_;
  if (lastWrite_ != 0 && now >= lastWrite_ && now - lastWrite_ <= kLimitHoldSeconds)
    return nextLimit_ ? nextLimit_ : kBaseLimit;
  return kBaseLimit;
}

void V4Writer::noteWrite(uint64_t now, uint64_t limit) {
  lastWrite_ = now;
  nextLimit_ = std::min(limit + kBaseLimit, kMaxLimit);
}

bool V4Writer::writeRecord(ByteSpan payload, uint64_t padding, Bytes& out) {
  const size_t start = out.size();
  if (!saltSent_) out.insert(out.end(), salt_, salt_ + kSaltLen);
  const uint64_t len = payload.size();
  const uint8_t header[kHeaderLen] = {4, 0, 0, uint8_t(padding >> 8), uint8_t(padding), uint8_t(len >> 8),
                                      uint8_t(len)};
  if (!cipher_->seal(header, out)) {
    out.resize(start);
    return false;
  }
  if (len > 0) {
    const size_t at = out.size();
    out.resize(at + padding + len + kTag);
    uint8_t* body = out.data() + at + padding;
    std::memcpy(body, payload.data(), len);
    if (!cipher_->sealInto({body, len}, body)) {
      out.resize(start);
      return false;
    }
    if (padding > 0) {
      std::span<uint8_t> pad(out.data() + at, padding);
      std::span<uint8_t> sealed(body, len + kTag);
      shapePaddingBits(pad, sealed);
      swapEvenBytes(pad, sealed);
    }
  }
  saltSent_ = true;
  return true;
}

bool V4Writer::write(ByteSpan payload, Bytes& out) {
  if (!ensureCipher()) return false;
  const uint64_t now = nowSeconds();
  const uint64_t limit = currentLimit(now);
  noteWrite(now, limit);
  size_t off = 0;
  while (off < payload.size()) {
    const size_t n = std::min<uint64_t>(limit, payload.size() - off);
    if (!writeRecord(payload.subspan(off, n), saltSent_ ? 0 : firstPadding_, out)) return false;
    off += n;
  }
  return true;
}

bool V4Writer::writeEnd(Bytes& out) {
  if (!ensureCipher()) return false;
  const uint64_t now = nowSeconds();
  noteWrite(now, currentLimit(now));
  return writeRecord({}, 0, out);
}

bool V4Writer::writeIfFits(ByteSpan payload, Bytes& out, bool& tooLarge) {
  tooLarge = false;
  if (!ensureCipher()) return false;
  const uint64_t now = nowSeconds();
  const uint64_t limit = currentLimit(now);
  if (payload.size() > limit) {
    tooLarge = true;
    return false;
  }
  noteWrite(now, limit);
  return writeRecord(payload, !saltSent_ && !payload.empty() ? firstPadding_ : 0, out);
}

uint64_t V4Reader::missing(size_t buffered) const {
  uint64_t need = 0;
  if (inBody_) need = paddingLength_ + payloadLength_ + kTag;
  else if (buffered > 0) need = (cipher_ ? 0 : kSaltLen) + kSealedHeaderLen;
  return need > buffered ? need - buffered : 0;
}

int V4Reader::read(ByteSpan in, size_t& consumed, Bytes& out) {
  consumed = 0;
  if (!cipher_) {
    if (in.size() < kSaltLen) return kMore;
    cipher_ = deriveCipher(bytesOf(psk_), in.first(kSaltLen));
    if (!cipher_) return kFatal;
    consumed = kSaltLen;
  }
  if (!inBody_) {
    if (in.size() - consumed < kSealedHeaderLen) return kMore;
    uint8_t h[kHeaderLen];
    if (!cipher_->openInto(in.subspan(consumed, kSealedHeaderLen), h) || h[0] != 4) return kFatal;
    consumed += kSealedHeaderLen;
    paddingLength_ = uint64_t(h[3]) << 8 | h[4];
    payloadLength_ = uint64_t(h[5]) << 8 | h[6];
    if (payloadLength_ == 0) return kEnd;
    inBody_ = true;
  }
  const uint64_t sealedLen = payloadLength_ + kTag;
  const uint64_t need = paddingLength_ + sealedLen;
  if (in.size() - consumed < need) return kMore;
  const uint8_t* wire = in.data() + consumed;
  const size_t at = out.size();
  out.resize(at + payloadLength_);
  bool ok;
  if (paddingLength_ == 0) {
    ok = cipher_->openInto({wire, sealedLen}, out.data() + at);
  } else {
    // Undo the swap on a copy: the even positions of the ciphertext sit in the padding.
    Bytes sealed(wire + paddingLength_, wire + need);
    const size_t n = std::min<uint64_t>(paddingLength_, sealedLen);
    for (size_t i = 0; i < n; i += 2) sealed[i] = wire[i];
    ok = cipher_->openInto(sealed, out.data() + at);
  }
  if (!ok) {
    out.resize(at);
    return kFatal;
  }
  consumed += need;
  inBody_ = false;
  return kRecord;
}

}  // namespace quor::snell

#include "tunnel/fenk/fenk_keys.h"

#include <algorithm>

#include "core/kdf.h"
#include "core/random.h"

namespace quor::fenk {

namespace {

const Key kZeroSalt{};

std::string join(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a);
  s.push_back(label::kSeparator);
  s.append(b);
  return s;
}

Key hkdf(ByteView ikm, ByteView salt, std::string_view info) {
  Key out{};
  hkdfSha256(ikm, salt, asBytes(info), out);
  return out;
}

uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

ShapeParams shapeFromKey(const Key& s) {
  ShapeParams p;
  p.prefixLen = s[0] % 7 + 6;
  p.prefixAlphabet = s[1] & 3;
  p.helloMin = s[2] % 97 + 128;
  p.helloMax = p.helloMin + 160 + s[3] % 161;
  p.shapedRecords = s[6] % 7 + 6;
  p.recordMin = 4 * s[7] + 600;
  p.recordMax = p.recordMin + 300 + 2 * s[8];
  p.recordSlack = s[9] + 64;
  return p;
}

Key deriveSubkey(const Key& psk, std::string_view carrierLabel, std::string_view subLabel) {
  return hkdf(psk, kZeroSalt, join(carrierLabel, subLabel));
}

CarrierKeys deriveCarrierKeys(const Key& psk, std::string_view carrierLabel) {
  CarrierKeys k;
  k.label = std::string(carrierLabel);
  k.psk = psk;
  for (int d = 0; d < 2; ++d) k.helloKey[d] = deriveSubkey(psk, carrierLabel, label::kHelloKey[d]);
  for (int d = 0; d < 2; ++d) k.helloLenKey[d] = deriveSubkey(psk, carrierLabel, label::kHelloLen[d]);
  k.shapeKey = deriveSubkey(psk, carrierLabel, label::kShape);
  k.shape = shapeFromKey(k.shapeKey);
  return k;
}

UserKeys deriveUserKeys(const CarrierKeys& carrier, std::string_view user) {
  UserKeys u;
  // The name is the input key material and the PSK the salt.
  u.userKey = user.empty() ? carrier.psk : hkdf(asBytes(user), carrier.psk, label::kUser);
  u.noiseKey = hkdf(u.userKey, kZeroSalt, join(carrier.label, label::kNoise));
  u.tokenKey = hkdf(u.userKey, kZeroSalt, join(carrier.label, label::kToken));
  hkdfSha256(u.userKey, kZeroSalt, asBytes(label::kKid), u.kid);
  return u;
}

DirectionKeys deriveDirectionKeys(std::string_view carrierLabel, std::string_view directionTag,
                                  const Key& splitKey, const Key& handshakeHash) {
  const std::string prefix = join(carrierLabel, directionTag) + label::kSeparator;
  DirectionKeys d;
  d.dataKey = hkdf(splitKey, handshakeHash, prefix + std::string(label::kData));
  d.headerKey = hkdf(splitKey, handshakeHash, prefix + std::string(label::kHeader));
  return d;
}

void SystemRng::fill(std::span<uint8_t> out) { fillRandom(out); }

Rng& systemRng() {
  static SystemRng rng;
  return rng;
}

uint32_t uniformBelow(Rng& rng, uint32_t n) {
  if (n <= 1) return 0;
  uint8_t b[4];
  rng.fill(b);
  return readU32(b) % n;
}

int32_t padLength(Rng& rng, int32_t base, int32_t lo, int32_t hi) {
  int32_t pad;
  if (base > hi) {
    uint8_t b[4];
    rng.fill(b);
    pad = int32_t(readU32(b) % 33);
  } else {
    int32_t t = std::max(lo, base);
    if (hi > t) t += int32_t(uniformBelow(rng, uint32_t(hi - t + 1)));
    pad = t - base;
  }
  if (base + pad > 1024) pad = 1024 - base;
  return pad;
}

std::string base64UrlNoPad(ByteSpan bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace quor::fenk

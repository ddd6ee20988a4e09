#include "tunnel/fenk/fenk_hello.h"

#include "core/hmac.h"
#include "core/log.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"
#include "qutls/qutls.h"

namespace quor::fenk {

namespace {

constexpr int32_t kXChaChaPoly = 5;
constexpr size_t kMaxHostName = 253;

std::array<uint8_t, 2> lengthMaskOf(const Key& key, ByteSpan nonce) {
  const auto mac = hmacSha256(key, nonce);
  return {mac[0], mac[1]};
}

bool xchacha(bool seal, const Key& key, ByteSpan nonce, ByteSpan ad, ByteSpan in, Bytes& out) {
  qutls_aead* a = qutls_aead_new(kXChaChaPoly, key.data(), key.size());
  if (!a) return false;
  if (!seal && in.size() < 16) {
    qutls_aead_free(a);
    return false;
  }
  const size_t base = out.size();
  out.resize(base + in.size() + 16);
  size_t len = 0;
  int rc = seal ? qutls_aead_seal(a, nonce.data(), in.data(), in.size(), ad.data(), ad.size(), out.data() + base, &len)
                : qutls_aead_open(a, nonce.data(), in.data(), in.size(), ad.data(), ad.size(), out.data() + base, &len);
  qutls_aead_free(a);
  out.resize(rc == 0 ? base + len : base);
  return rc == 0;
}

char prefixChar(int alphabet, uint8_t b) {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::string_view kLowerDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  switch (alphabet) {
    case 0: return char(b % 95 + 32);
    case 1: return kAlnum[b % 62];
    case 2: return kLowerDigits[b % 36];
    default: return kB64[b & 63];
  }
}

}  // namespace

uint16_t readU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
int64_t readI64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return int64_t(v);
}
void appendU16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void appendI64(Bytes& out, int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
}

bool encodeTarget(Bytes& out, const Endpoint& target) {
  if (target.port == 0) return false;
  if (!target.host.empty()) {
    if (target.host.size() > kMaxHostName) return false;
    for (char c : target.host)
      if (!isHostNameChar(c)) return false;
  } else if (target.ip.empty()) {
    return false;
  }
  writeSocksAddr(out, target);
  return true;
}

Bytes streamHelloAad(std::string_view carrierLabel, Direction dir, const uint8_t maskedLen[2]) {
  Bytes ad(carrierLabel.begin(), carrierLabel.end());
  ad.push_back(uint8_t(label::kSeparator));
  ad.insert(ad.end(), label::kHello.begin(), label::kHello.end());
  ad.push_back(uint8_t(label::kSeparator));
  ad.insert(ad.end(), label::kDirection[dir].begin(), label::kDirection[dir].end());
  ad.push_back(maskedLen[0]);
  ad.push_back(maskedLen[1]);
  return ad;
}

bool sealStreamHello(Bytes& out, const CarrierKeys& keys, Direction dir, ByteSpan nonce, ByteSpan body) {
  if (nonce.size() != 24 || body.size() + 16 > kMaxHelloCipher) return false;
  const size_t len = body.size() + 16;
  const auto mask = lengthMaskOf(keys.helloLenKey[dir], nonce);
  const uint8_t masked[2] = {uint8_t((len >> 8) ^ mask[0]), uint8_t((len & 0xff) ^ mask[1])};
  const Bytes ad = streamHelloAad(keys.label, dir, masked);
  const size_t base = out.size();
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.push_back(masked[0]);
  out.push_back(masked[1]);
  if (!xchacha(true, keys.helloKey[dir], nonce, ad, body, out)) {
    out.resize(base);
    return false;
  }
  return true;
}

Bytes buildStreamHello(const CarrierKeys& keys, const UserKeys& user, const std::optional<Endpoint>& target,
                       int64_t clientTime, Rng& rng, NoiseState& noise) {
  Bytes addr;
  if (target && !encodeTarget(addr, *target)) return {};
  Key ephemeral;
  rng.fill(ephemeral);
  Bytes out;
  if (keys.label == label::kTcpCarrier) {
    Bytes raw(size_t(keys.shape.prefixLen));
    rng.fill(raw);
    for (uint8_t b : raw) out.push_back(uint8_t(prefixChar(keys.shape.prefixAlphabet, b)));
  }
  const int32_t pad = padLength(rng, int32_t(108 + addr.size()), keys.shape.helloMin, keys.shape.helloMax);
  Bytes payload;
  appendI64(payload, clientTime);
  appendU16(payload, uint16_t(addr.size()));
  payload.insert(payload.end(), addr.begin(), addr.end());
  payload.resize(payload.size() + size_t(std::max(pad, 0)));
  const Bytes msg1 = noise.writeFirst(asBytes(keys.label), user.noiseKey, ephemeral, payload);
  if (msg1.empty()) return {};
  Bytes body(user.kid.begin(), user.kid.end());
  body.insert(body.end(), msg1.begin(), msg1.end());
  uint8_t nonce[24];
  rng.fill(nonce);
  if (!sealStreamHello(out, keys, kClientToServer, nonce, body)) return {};
  return out;
}

size_t readHelloLength(const CarrierKeys& keys, Direction dir, ByteSpan received, size_t minimum) {
  if (received.size() < kHelloHeader) return 0;
  const auto mask = lengthMaskOf(keys.helloLenKey[dir], received.first(24));
  const size_t len = size_t((received[24] ^ mask[0]) << 8 | (received[25] ^ mask[1]));
  return len < minimum || len > kMaxHelloCipher ? 0 : len;
}

bool openStreamReply(const CarrierKeys& keys, Direction dir, ByteSpan header, ByteSpan cipher, Bytes& out) {
  if (header.size() < kHelloHeader || cipher.size() < 16) return false;
  const Bytes ad = streamHelloAad(keys.label, dir, header.data() + 24);
  return xchacha(false, keys.helloKey[dir], header.first(24), ad, cipher, out);
}

void checkServerClock(int64_t serverTime, int64_t localTime) {
  const int64_t skew = serverTime - localTime;
  if (skew > kClockWarnSeconds || skew < -kClockWarnSeconds)
    logWarn("[fenk] server clock differs from local by {} s (server rejects beyond 90 s)", skew);
}

bool acceptServerReply(const CarrierKeys& keys, NoiseState& noise, ByteSpan message, DirectionKeys& c2s,
                       DirectionKeys& s2c, int64_t& serverTime) {
  Bytes payload;
  if (!noise.readSecond(message, payload) || payload.size() < 8) return false;
  serverTime = readI64(payload.data());
  Key k1, k2;
  noise.split(k1, k2);
  c2s = deriveDirectionKeys(keys.label, label::kDirection[kClientToServer], k1, noise.h);
  s2c = deriveDirectionKeys(keys.label, label::kDirection[kServerToClient], k2, noise.h);
  checkServerClock(serverTime, int64_t(unixSeconds()));
  return true;
}

}  // namespace quor::fenk

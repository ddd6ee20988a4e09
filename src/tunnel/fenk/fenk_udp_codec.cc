#include "tunnel/fenk/fenk_udp_codec.h"

#include <algorithm>
#include <cstring>

#include "core/digest.h"
#include "tunnel/fenk/fenk_hello.h"
#include "qutls/qutls.h"
#include "tunnel/fenk/fenk_keys.h"

namespace quor::fenk {

namespace {

constexpr int32_t kXChaChaPoly = 5;


}  // namespace

Bytes udpHelloAad(std::string_view carrierLabel, Direction dir) {
  Bytes ad(carrierLabel.begin(), carrierLabel.end());
  ad.push_back(uint8_t(label::kSeparator));
  ad.insert(ad.end(), label::kHello.begin(), label::kHello.end());
  ad.push_back(uint8_t(label::kSeparator));
  ad.insert(ad.end(), label::kDirection[dir].begin(), label::kDirection[dir].end());
  return ad;
}

Bytes sealUdpHello(const CarrierKeys& keys, Direction dir, ByteSpan nonce, ByteSpan body) {
  if (nonce.size() != 24) return {};
  qutls_aead* a = qutls_aead_new(kXChaChaPoly, keys.helloKey[dir].data(), 32);
  if (!a) return {};
  const Bytes ad = udpHelloAad(keys.label, dir);
  Bytes out(nonce.begin(), nonce.end());
  out.resize(24 + body.size() + 16);
  size_t len = 0;
  const int rc = qutls_aead_seal(a, nonce.data(), body.data(), body.size(), ad.data(), ad.size(), out.data() + 24, &len);
  qutls_aead_free(a);
  return rc == 0 ? out : Bytes{};
}

bool openUdpHello(const CarrierKeys& keys, Direction dir, ByteSpan sealed, Bytes& out) {
  if (sealed.size() < 24 + 16) return false;
  qutls_aead* a = qutls_aead_new(kXChaChaPoly, keys.helloKey[dir].data(), 32);
  if (!a) return false;
  const Bytes ad = udpHelloAad(keys.label, dir);
  out.resize(sealed.size() - 40);
  size_t len = 0;
  const int rc = qutls_aead_open(a, sealed.data(), sealed.data() + 24, sealed.size() - 24, ad.data(), ad.size(),
                                 out.data(), &len);
  qutls_aead_free(a);
  return rc == 0;
}

Bytes buildUdpHello(const CarrierKeys& keys, const UserKeys& user, int64_t clientTime, uint16_t requestedLimit,
                    Rng& rng, NoiseState& noise) {
  Key ephemeral;
  rng.fill(ephemeral);
  const int32_t pad =
      padLength(rng, 106, keys.shape.helloMin, std::min<int32_t>(keys.shape.helloMax, int32_t(udp::kMaxReply)));
  Bytes payload;
  appendI64(payload, clientTime);
  appendU16(payload, requestedLimit);
  payload.resize(payload.size() + size_t(std::max(pad, 0)));
  const Bytes msg1 = noise.writeFirst(asBytes(keys.label), user.noiseKey, ephemeral, payload);
  if (msg1.empty()) return {};
  Bytes body(user.kid.begin(), user.kid.end());
  body.insert(body.end(), msg1.begin(), msg1.end());
  uint8_t nonce[24];
  rng.fill(nonce);
  return sealUdpHello(keys, kClientToServer, nonce, body);
}

int openUdpReply(const CarrierKeys& keys, const NoiseState& noise, ByteSpan reply, size_t helloLen,
                 uint16_t requestedLimit, DirectionKeys& c2s, DirectionKeys& s2c, int64_t& serverTime,
                 uint16_t& granted) {
  if (reply.size() > helloLen || reply.size() < udp::kMinReply || reply.size() > udp::kMaxReply) return 1;
  Bytes msg2, payload;
  if (!openUdpHello(keys, kServerToClient, reply, msg2)) return 1;
  NoiseState ns = noise;  // a forged reply leaves the state for the genuine one
  if (!ns.readSecond(msg2, payload) || payload.size() < 10) return 1;
  granted = readU16(payload.data() + 8);
  if (granted < udp::kMinLimit || granted > requestedLimit) return 2;
  serverTime = readI64(payload.data());
  Key k1, k2;
  ns.split(k1, k2);
  c2s = deriveDirectionKeys(keys.label, label::kDirection[kClientToServer], k1, ns.h);
  s2c = deriveDirectionKeys(keys.label, label::kDirection[kServerToClient], k2, ns.h);
  return 0;
}

uint64_t headerMask(const Key& headerKey, const uint8_t* sample) {
  const uint32_t counter = uint32_t(sample[0]) | uint32_t(sample[1]) << 8 | uint32_t(sample[2]) << 16 |
                           uint32_t(sample[3]) << 24;
  uint8_t zero[8] = {}, out[8] = {};
  qutls_chacha20(headerKey.data(), sample + 4, counter, zero, 8, out);
  uint64_t m = 0;
  for (uint8_t b : out) m = m << 8 | b;
  return m;
}

bool ReplayWindow::fresh(uint64_t c) const {
  if (!init_ || c > highest_) return true;
  return highest_ - c < 1024 && !bit(c);
}

void ReplayWindow::add(uint64_t c) {
  if (init_ && c <= highest_) {
    set(c);
  } else if (init_ && c - highest_ < 1024) {
    for (uint64_t x = highest_ + 1; x <= c; ++x) clear(x);
    highest_ = c;
    set(c);
  } else {
    std::memset(bits_, 0, sizeof bits_);
    init_ = true;
    highest_ = c;
    set(c);
  }
}

DatagramSealer::DatagramSealer(const DirectionKeys& keys) : aead_(makeChaChaPoly(keys.dataKey)), headerKey_(keys.headerKey) {}

Bytes DatagramSealer::seal(uint8_t type, ByteSpan body, size_t padding) {
  if (!aead_ || body.size() > 65535 || counter_ >= record::kCounterLimit) return {};
  const uint64_t c = counter_++;
  const size_t plainLen = 3 + body.size() + padding;
  Bytes d(8 + plainLen + 16, 0);
  d[8] = type;
  d[9] = uint8_t(body.size() >> 8);
  d[10] = uint8_t(body.size());
  if (!body.empty()) std::memcpy(d.data() + 11, body.data(), body.size());
  uint8_t nonce[12];
  counterNonce(c, nonce);
  size_t len = 0;
  if (qutls_aead_seal(aead_.get(), nonce, d.data() + 8, plainLen, nullptr, 0, d.data() + 8, &len) != 0) return {};
  const uint64_t protectedCounter = c ^ headerMask(headerKey_, d.data() + 8);
  for (int i = 0; i < 8; ++i) d[size_t(i)] = uint8_t(protectedCounter >> (56 - 8 * i));
  return d;
}

DatagramOpener::DatagramOpener(const DirectionKeys& keys) : aead_(makeChaChaPoly(keys.dataKey)), headerKey_(keys.headerKey) {}

bool DatagramOpener::open(ByteSpan d, uint64_t& counter, uint8_t& type, ByteSpan& body) {
  if (!aead_ || d.size() < udp::kOverhead) return false;
  uint64_t c = 0;
  for (int i = 0; i < 8; ++i) c = c << 8 | d[size_t(i)];
  c ^= headerMask(headerKey_, d.data() + 8);
  if (c >= record::kCounterLimit || !window_.fresh(c)) return false;
  uint8_t nonce[12];
  counterNonce(c, nonce);
  plain_.resize(d.size() - 24);
  size_t len = 0;
  if (qutls_aead_open(aead_.get(), nonce, d.data() + 8, d.size() - 8, nullptr, 0, plain_.data(), &len) != 0)
    return false;
  const size_t bodyLen = size_t(plain_[1] << 8 | plain_[2]);
  if (plain_.size() < 3 + bodyLen) return false;
  counter = c;
  type = plain_[0];
  body = ByteSpan(plain_.data() + 3, bodyLen);
  return true;
}

}  // namespace quor::fenk

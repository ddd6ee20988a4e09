#include "tunnel/fenk/fenk_records.h"

#include <cstring>

#include "qutls/qutls.h"
#include "tunnel/fenk/fenk_keys.h"

namespace quor::fenk {

void AeadDeleter::operator()(qutls_aead* a) const { qutls_aead_free(a); }

AeadPtr makeChaChaPoly(const Key& key) { return AeadPtr(qutls_aead_new(4, key.data(), key.size())); }

uint16_t lengthMask(const Key& headerKey, uint64_t counter) {
  uint8_t nonce[12];
  counterNonce(counter, nonce);
  uint8_t zero[2] = {0, 0}, out[2] = {0, 0};
  qutls_chacha20(headerKey.data(), nonce, 0, zero, 2, out);
  return uint16_t(out[0] << 8 | out[1]);
}

int32_t leadingPadding(const ShapeParams& shape, Rng& rng, size_t need) {
  int32_t p;
  if (need < size_t(shape.recordMin)) {
    int32_t target = shape.recordMin;
    if (shape.recordMax > shape.recordMin) target += int32_t(uniformBelow(rng, uint32_t(shape.recordMax - shape.recordMin + 1)));
    p = target - int32_t(need);
  } else {
    p = int32_t(uniformBelow(rng, uint32_t(shape.recordSlack + 1)));
  }
  if (need + size_t(p) > record::kMaxPlain) p = int32_t(record::kMaxPlain) - int32_t(need);
  return p;
}

RecordSealer::RecordSealer(const DirectionKeys& keys, const ShapeParams& shape, Rng& rng)
    : aead_(makeChaChaPoly(keys.dataKey)), headerKey_(keys.headerKey), shape_(shape), rng_(rng) {}

bool RecordSealer::seal(uint8_t type, ByteSpan payload, Bytes& out, int32_t padding) {
  if (payload.size() > record::kMaxPayload || counter_ >= record::kCounterLimit || !aead_) return false;
  const size_t need = payload.size() + 3;
  if (padding < 0) padding = counter_ < uint64_t(shape_.shapedRecords) ? leadingPadding(shape_, rng_, need) : 0;
  const size_t plainLen = need + size_t(padding);
  if (plainLen > record::kMaxPlain) return false;
  const size_t base = out.size();
  out.resize(base + 2 + plainLen + 16);
  uint8_t* p = out.data() + base;
  const uint16_t masked = uint16_t((plainLen + 16) ^ lengthMask(headerKey_, counter_));
  p[0] = uint8_t(masked >> 8);
  p[1] = uint8_t(masked);
  p[2] = type;
  p[3] = uint8_t(payload.size() >> 8);
  p[4] = uint8_t(payload.size());
  if (!payload.empty()) std::memcpy(p + 5, payload.data(), payload.size());
  std::memset(p + 5 + payload.size(), 0, size_t(padding));
  uint8_t nonce[12];
  counterNonce(counter_, nonce);
  size_t len = 0;
  if (qutls_aead_seal(aead_.get(), nonce, p + 2, plainLen, p, 2, p + 2, &len) != 0) {
    out.resize(base);
    return false;
  }
  ++counter_;
  return true;
}

RecordOpener::RecordOpener(const DirectionKeys& keys) : aead_(makeChaChaPoly(keys.dataKey)), headerKey_(keys.headerKey) {}

bool RecordOpener::complete(ByteSpan in) const {
  if (counter_ >= record::kCounterLimit || !aead_) return true;
  if (in.size() < 2) return false;
  const size_t len = size_t(uint16_t((in[0] << 8 | in[1]) ^ lengthMask(headerKey_, counter_)));
  return len < record::kMinCipher || len > record::kMaxCipher || in.size() >= len + 2;
}

int RecordOpener::open(ByteSpan in, size_t& consumed, uint8_t& type, ByteSpan& payload) {
  if (counter_ >= record::kCounterLimit || !aead_) return kError;
  if (in.size() < 2) return kMore;
  const size_t len = size_t(uint16_t((in[0] << 8 | in[1]) ^ lengthMask(headerKey_, counter_)));
  if (len < record::kMinCipher || len > record::kMaxCipher) return kError;
  if (in.size() < len + 2) return kMore;
  plain_.resize(len - 16);
  uint8_t nonce[12];
  counterNonce(counter_, nonce);
  size_t outLen = 0;
  if (qutls_aead_open(aead_.get(), nonce, in.data() + 2, len, in.data(), 2, plain_.data(), &outLen) != 0) return kError;
  ++counter_;
  const size_t payloadLen = size_t(plain_[1] << 8 | plain_[2]);
  if (payloadLen > plain_.size() - 3) return kError;
  consumed = len + 2;
  type = plain_[0];
  payload = ByteSpan(plain_.data() + 3, payloadLen);
  return kRecord;
}

}  // namespace quor::fenk

// The records of an established Fenk stream session: a masked length, then
// a ChaCha20-Poly1305 plaintext of type, payload length, payload, padding.
#pragma once

#include <cstdint>
#include <memory>

#include "tunnel/fenk/fenk_keys.h"

struct qutls_aead;

namespace quor::fenk {

namespace record {
inline constexpr uint8_t kTarget = 1;
inline constexpr uint8_t kStatus = 2;
inline constexpr uint8_t kData = 3;
inline constexpr uint8_t kEnd = 4;
inline constexpr size_t kMaxPlain = 16368;
inline constexpr size_t kMaxPayload = kMaxPlain - 3;
inline constexpr size_t kMinCipher = 19;
inline constexpr size_t kMaxCipher = kMaxPlain + 16;
inline constexpr uint64_t kCounterLimit = uint64_t(1) << 32;
}  // namespace record

struct AeadDeleter {
  void operator()(qutls_aead* a) const;
};
using AeadPtr = std::unique_ptr<qutls_aead, AeadDeleter>;
AeadPtr makeChaChaPoly(const Key& key);

uint16_t lengthMask(const Key& headerKey, uint64_t counter);
// Padding for the leading frames and records of a direction.
int32_t leadingPadding(const ShapeParams& shape, Rng& rng, size_t need);

class RecordSealer {
 public:
  RecordSealer(const DirectionKeys& keys, const ShapeParams& shape, Rng& rng);
  // Appends one record; padding -1 picks it from the shaping parameters.
  bool seal(uint8_t type, ByteSpan payload, Bytes& out, int32_t padding = -1);
  uint64_t counter() const { return counter_; }

 private:
  AeadPtr aead_;
  Key headerKey_;
  const ShapeParams& shape_;
  Rng& rng_;
  uint64_t counter_ = 0;
};

class RecordOpener {
 public:
  enum : int { kMore = 0, kRecord = 1, kError = 2 };
  explicit RecordOpener(const DirectionKeys& keys);
  // kRecord with consumed, type and payload (valid until the next open).
  int open(ByteSpan received, size_t& consumed, uint8_t& type, ByteSpan& payload);
  // Whether open would answer other than kMore: a whole record, or a
  // length that is an error already.
  bool complete(ByteSpan received) const;
  uint64_t counter() const { return counter_; }

 private:
  AeadPtr aead_;
  Key headerKey_;
  uint64_t counter_ = 0;
  Bytes plain_;
};

}  // namespace quor::fenk

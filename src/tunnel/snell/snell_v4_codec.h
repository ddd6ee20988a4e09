// Records of Snell versions 4 and 5: a salt, then sealed 7-byte headers and
// sealed payloads; the first record carries 256-511 bytes of padding whose
// bits skew the share of one bits, interleaved with the ciphertext.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/aead.h"
#include "tunnel/snell/snell_config.h"

namespace quor::snell {

constexpr size_t kSaltLen = 16;
constexpr size_t kHeaderLen = 7;
constexpr size_t kSealedHeaderLen = kHeaderLen + AeadCipher::kTagLen;

// Fills `padding` so that padding plus `sealed` lean away from half one bits
// (random bytes when the ciphertext is already lopsided).
void shapePaddingBits(std::span<uint8_t> padding, std::span<const uint8_t> sealed);

class V4Writer final : public RecordWriter {
 public:
  static constexpr uint64_t kBaseLimit = 1421;
  static constexpr uint64_t kMaxLimit = 16383;
  static constexpr uint64_t kFirstBudget = 1405;
  static constexpr uint64_t kLimitHoldSeconds = 30;

  explicit V4Writer(std::string psk) : psk_(std::move(psk)) {}

  bool write(ByteSpan payload, Bytes& out) override;
  bool writeEnd(Bytes& out) override;
  bool writeIfFits(ByteSpan payload, Bytes& out, bool& tooLarge) override;

 private:
  bool ensureCipher();
  uint64_t currentLimit(uint64_t now) const;
  void noteWrite(uint64_t now, uint64_t limit);
  bool writeRecord(ByteSpan payload, uint64_t padding, Bytes& out);

  std::string psk_;
  std::unique_ptr<AeadCipher> cipher_;
  uint8_t salt_[kSaltLen] = {};
  bool saltSent_ = false;
  uint64_t firstPadding_ = 0;
  uint64_t nextLimit_ = 0;
  uint64_t lastWrite_ = 0;
};

class V4Reader final : public RecordReader {
 public:
  explicit V4Reader(std::string psk) : psk_(std::move(psk)) {}
  int read(ByteSpan in, size_t& consumed, Bytes& out) override;
  uint64_t missing(size_t buffered) const override;

 private:
  std::string psk_;
  std::unique_ptr<AeadCipher> cipher_;
  bool inBody_ = false;
  uint64_t paddingLength_ = 0;
  uint64_t payloadLength_ = 0;
};

// Swaps the bytes at even positions below min(|padding|, |sealed|).
void swapEvenBytes(std::span<uint8_t> padding, std::span<uint8_t> sealed);

}  // namespace quor::snell

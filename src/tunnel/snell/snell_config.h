// The settings of one Snell proxy, the per-direction session key (Argon2id
// over the PSK and a salt) and the record codecs a connection is made of.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/aead.h"
#include "core/wall_clock.h"

namespace quor {

namespace snell::v6 {
struct Profile;
}

struct SnellConfig {
  int32_t mode = 0;  // 0 versions 4 and 5, 1 version 6 shaped, 2 version 6 unshaped
  std::string psk;
  std::shared_ptr<const snell::v6::Profile> profile;  // mode 1 only
  std::string userkey;
  bool obfs = false;
  std::string obfsHost;
  bool reuse = false;
};

namespace snell {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline ByteSpan bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Mode and PSK; for mode 1 also the traffic profile derived from the PSK.
SnellConfig makeShapeConfig(int32_t mode, std::string psk);

// First 16 bytes of Argon2id (t 3, m 8 KiB, p 1, 32-byte tag) over the PSK
// and the 16-byte salt; none when Argon2 refuses.
std::optional<std::array<uint8_t, 16>> deriveKey(ByteSpan psk, ByteSpan salt);
// AES-128-GCM keyed by deriveKey; none on failure.
std::unique_ptr<AeadCipher> deriveCipher(ByteSpan psk, ByteSpan salt);

// Upstream encoder of one connection.
class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // The whole payload as one or more records appended to out.
  virtual bool write(ByteSpan payload, Bytes& out) = 0;
  virtual bool writeEnd(Bytes& out) = 0;
  // Exactly one record with the whole payload; false with tooLarge set (and
  // nothing appended) when it exceeds the current record limit.
  virtual bool writeIfFits(ByteSpan payload, Bytes& out, bool& tooLarge) = 0;

  // Seconds the record limits age by; tests set their own clock.
  std::function<uint64_t()> nowSeconds = [] { return unixSeconds(); };
};

// Downstream decoder of one connection.
class RecordReader {
 public:
  enum Code : int { kMore = 0, kRecord = 1, kEnd = 2, kFatal = 3 };
  virtual ~RecordReader() = default;
  // `consumed` input bytes were used (also with kMore and kEnd); a record's
  // payload is appended to out.
  virtual int read(ByteSpan in, size_t& consumed, Bytes& out) = 0;
  // Bytes the record in progress still lacks when `buffered` input bytes are
  // left after kMore; 0 at a record boundary with nothing buffered.
  virtual uint64_t missing(size_t buffered) const = 0;
};

std::unique_ptr<RecordWriter> makeWriter(const SnellConfig& cfg);
std::unique_ptr<RecordReader> makeReader(const SnellConfig& cfg);

}  // namespace snell
}  // namespace quor

// The client end of one Shadowsocks TCP connection, legacy AEAD and 2022
// methods: the first write (or a flush before any) sends a random salt and
// the request naming the target, every write becomes authenticated chunks,
// and everything read is checked and decrypted (for 2022, after the response
// header that echoes our salt).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/aead.h"
#include "core/endpoint.h"
#include "core/shadowsocks_method.h"
#include "core/wrapped_stream.h"

namespace quor {

class SsStream final : public WrappedStream {
 public:
  static constexpr uint64_t kLegacyChunkMax = 0x3fff;
  static constexpr uint64_t kChunkMax2022 = 0xffff;
  static constexpr uint64_t kOutLimit = 0x3ffff;
  static constexpr uint64_t kCompact = 0x40000;
  static constexpr uint64_t kReadSize = 16384;
  static constexpr int64_t kTimestampWindowS = 30;

  SsStream(StreamPtr inner, SsMethod method, std::vector<uint8_t> masterKey, Endpoint target);
  ~SsStream() override;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  void setInterest(uint32_t events) override;
  // The proxy's name for the line that says the server's bytes failed.
  void setName(std::string name) { name_ = std::move(name); }

 private:
  // A chunk that does not authenticate: one warning (rate-limited per
  // proxy), then false as any decoding error.
  bool authFailed();
  uint64_t writeHeader(const uint8_t* data, uint64_t len);
  uint64_t encodeChunks(const uint8_t* data, uint64_t len);
  bool sealAppend(std::span<const uint8_t> plain);
  // 0 everything written, 1 bytes stay queued, else the inner write error.
  int drainOutput(Error& err);
  IoResult fillInput();
  bool decodeInput();
  // Bytes the chunk (or salt, or header) in progress still lacks; 0 at a
  // chunk boundary with nothing buffered.
  uint64_t missingBytes() const;
  // Called when the inner stream has nothing more to read: frees the input
  // and plaintext buffers while they hold nothing.
  void releaseIdleInput();
  uint64_t unsent() const { return out_.size() - outSent_; }

  SsMethod method_;
  std::vector<uint8_t> masterKey_;
  Endpoint target_;
  std::unique_ptr<AeadCipher> sendCipher_;
  std::unique_ptr<AeadCipher> recvCipher_;
  std::vector<uint8_t> requestSalt_;
  bool headerSent_ = false;
  bool failed_ = false;
  bool innerEnded_ = false;
  bool shutdownQueued_ = false;
  std::vector<uint8_t> out_;
  uint64_t outSent_ = 0;
  std::vector<uint8_t> in_;
  uint64_t inUsed_ = 0;
  std::vector<uint8_t> plain_;
  uint64_t plainRead_ = 0;
  int32_t readState_ = 0;  // 0 salt, 1 response header (2022), 2 length, 3 payload, 4 ended
  uint64_t chunkLen_ = 0;
  std::string name_;
};

// The plaintext of the 2022 variable request header: the target, a padding
// length (0..900 random bytes when there is no initial payload, else 0), the
// padding, then the initial payload.
void writeSsRequestHeader(const Endpoint& target, std::span<const uint8_t> initialPayload, std::vector<uint8_t>& out);

}  // namespace quor

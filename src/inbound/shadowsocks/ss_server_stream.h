// The server side of one Shadowsocks TCP connection: reads the client's salt
// and request, decrypts the client's chunks and encrypts the response. Legacy
// AEAD and 2022 methods. Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/aead.h"
#include "core/endpoint.h"
#include "core/shadowsocks_method.h"
#include "core/stream.h"
#include "inbound/shadowsocks/salt_replay_filter.h"

namespace quor {

class SsServerStream final : public Stream {
 public:
  static constexpr uint64_t kBufferLimit = 262144;
  static constexpr uint64_t kReadSize = 16384;
  static constexpr uint64_t kLegacyChunkMax = 0x3FFF;
  static constexpr uint64_t kChunkMax2022 = 65535;
  static constexpr int64_t kTimestampWindowS = 30;

  // A null filter skips the replay test.
  SsServerStream(StreamPtr inner, SsMethod method, std::vector<uint8_t> key, SaltReplayFilter* replayFilter);
  ~SsServerStream() override;

  // 0 more bytes needed, 1 request complete (target set), 2 failed.
  int pumpRequest();
  // The decrypted bytes the reader has not taken yet, moved out.
  std::vector<uint8_t> takeBuffered();
  const Endpoint& target() const { return target_; }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  Socket socket() const override { return inner_ ? inner_->socket() : kInvalidSocket; }
  Socket pollHandle() const override { return inner_ ? inner_->pollHandle() : kInvalidSocket; }
  bool isVirtual() const override { return inner_ ? inner_->isVirtual() : false; }
  void setReadyCallback(ReadyCallback cb) override {
    if (inner_) inner_->setReadyCallback(std::move(cb));
  }
  void setInterest(uint32_t events) override;

 private:
  enum State : int32_t { Salt = 0, FixedHeader = 1, VariableHeader = 2, ChunkLength = 3, ChunkPayload = 4, Ended = 5 };

  bool decode();
  bool decodeStep(bool& progressed);
  bool recordSalt();
  uint64_t needed() const;
  uint64_t available() const { return in_.size() - consumed_; }
  const uint8_t* unconsumed() const { return in_.data() + consumed_; }
  void consume(uint64_t n);
  IoResult readInner();
  uint64_t writeFirst(const uint8_t* src, uint64_t len);
  uint64_t sealChunks(const uint8_t* src, uint64_t len);
  bool sealPart(const uint8_t* src, uint64_t len);
  // 0 nothing queued, 1 bytes stay queued, or the inner stream's write error.
  int flushOutput(Error& err);
  uint64_t queued() const { return out_.size() - sent_; }

  StreamPtr inner_;
  SsMethod method_;
  std::vector<uint8_t> key_;
  SaltReplayFilter* replayFilter_;
  std::unique_ptr<AeadCipher> reader_;
  std::unique_ptr<AeadCipher> writer_;
  std::vector<uint8_t> requestSalt_;
  Endpoint target_;
  bool targetKnown_ = false;
  bool saltRecorded_ = false;
  bool responseStarted_ = false;
  bool failed_ = false;
  bool innerEof_ = false;
  bool shutdownQueued_ = false;
  std::vector<uint8_t> out_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> in_;
  uint64_t consumed_ = 0;
  std::vector<uint8_t> plain_;
  uint64_t readPos_ = 0;
  int32_t state_ = Salt;
  uint64_t pendingLength_ = 0;
};

}  // namespace quor

// The client side of one WebSocket connection as a Stream: the opening
// handshake over the inner stream, then the caller's bytes in masked binary
// frames. Server data frames of any kind form one byte stream; pings are
// answered; a close frame ends it. shutdownWrite sends a Close frame and
// leaves ending the connection to the server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stream.h"
#include "transport/http/h1_headers.h"

namespace quor {

struct WsConfig {
  std::string path;            // request path; "/" when empty
  std::string host;            // Host header; empty: derived from each dial's target
  h1::HeaderList headers;      // extra request headers
  uint64_t handshakeTimeoutMs = 10000;
};

class WsStream final : public Stream {
 public:
  enum class State : int32_t { SendingRequest = 0, AwaitingResponse = 1, Open = 2, Closed = 3 };

  static constexpr uint64_t kMaxPayload = 16777216;
  static constexpr size_t kMaxWriteFrame = 65536;
  static constexpr size_t kMaxResponseHead = 16384;

  // Queues the upgrade request; `config.host` must be the final Host value.
  WsStream(StreamPtr inner, WsConfig config);
  ~WsStream() override = default;

  // One step of the opening handshake: Ok once open, Again while waiting.
  Error handshakeStep();
  State state() const { return state_; }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  Socket socket() const override { return inner_ ? inner_->socket() : kInvalidSocket; }
  Socket pollHandle() const override { return inner_ ? inner_->pollHandle() : kInvalidSocket; }
  bool isVirtual() const override { return inner_ && inner_->isVirtual(); }
  void setReadyCallback(ReadyCallback cb) override {
    if (inner_) inner_->setReadyCallback(std::move(cb));
  }
  void setInterest(uint32_t events) override;

 private:
  enum class Step { Done, NeedMore, Failed };
  Step processResponse(Error& result);
  Error flushOutput();
  void queueFrame(uint8_t opcode, const uint8_t* data, size_t len);
  // Answers true when the frame was a close.
  bool handleControl();
  size_t unread() const { return input_.size() - inputPos_; }
  // At most the rest of one frame's payload.
  IoResult readFrameData(void* buf, size_t len);
  bool dataBuffered() const;
  void compactInput();
  void fail() { state_ = State::Closed; }

  StreamPtr inner_;
  WsConfig config_;
  State state_ = State::SendingRequest;
  std::string key_;
  std::vector<uint8_t> output_;
  size_t outputPos_ = 0;
  std::vector<uint8_t> input_;
  size_t inputPos_ = 0;
  uint64_t dataRemaining_ = 0;
  bool inControl_ = false;
  std::vector<uint8_t> controlPayload_;
  uint64_t controlRemaining_ = 0;
  uint8_t controlOpcode_ = 0;
  bool innerEof_ = false;
  bool closeSent_ = false;
};

}  // namespace quor

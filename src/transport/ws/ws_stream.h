// The client side of one WebSocket connection as a Stream: the opening
// handshake over the inner stream, then the caller's bytes in masked binary
// frames. Server data frames of any kind form one byte stream (a
// continuation with no message open, or a text message that is not UTF-8,
// ends it with close code 1002 or 1007); only the latest of the pings that
// wait for a pong is answered; a close frame ends it, and only a close frame:
// the connection ending without one, even between frames, is a cut (Proto
// after the data, one warning), whatever protocol rides on the stream.
// shutdownWrite sends a Close frame and leaves ending the connection to the
// server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream.h"
#include "core/uninitialized_allocator.h"
#include "transport/http/h1_headers.h"
#include "transport/ws/ws_frame.h"

namespace quor {

struct WsConfig {
  std::string path;            // request path; "/" when empty
  std::string host;            // Host header; empty: derived from each dial's target
  h1::HeaderList headers;      // extra request headers
  uint64_t handshakeTimeoutMs = 10000;
  std::string name;            // the proxy's, for log lines; may be empty
};

class WsStream final : public Stream {
 public:
  enum class State : int32_t { SendingRequest = 0, AwaitingResponse = 1, Open = 2, Closed = 3 };

  static constexpr uint64_t kMaxPayload = 16777216;
  static constexpr size_t kMaxWriteFrame = 65536;
  static constexpr size_t kMaxResponseHead = 16384;
  // Output is at most one data frame, a pong and a close; more means a bug.
  static constexpr size_t kMaxQueued = 2 * kMaxWriteFrame;
  // Pings that arrive while our pong cannot be written: a server that keeps
  // pinging and never reads is cut off past this.
  static constexpr uint64_t kMaxPingsUnread = 256;
  // Pings with neither data nor a pause between them: one read would
  // otherwise take the whole flood, holding the loop.
  static constexpr uint64_t kMaxPingsInRow = 4096;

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
  void abortOnClose() override {
    if (inner_) inner_->abortOnClose();
  }

 private:
  enum class Step { Done, NeedMore, Failed };
  Step processResponse(Error& result);
  Error flushOutput();
  // False (and the stream closed) past kMaxQueued.
  bool queueFrame(uint8_t opcode, const uint8_t* data, size_t len);
  enum class Control { Handled, Closed, Failed };
  Control handleControl();
  // Checks a data frame header against the message in progress: the reason
  // it is refused, or null.
  const char* startDataFrame(const ws::FrameHeader& h);
  // Checks payload bytes of a text message; false when they are not UTF-8.
  bool checkText(const uint8_t* p, size_t n);
  // Logs, sends a close with `code` and ends the stream: answers Proto.
  IoResult protocolClose(uint16_t code, std::string_view why);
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
  ReadBuffer input_;
  size_t inputPos_ = 0;
  uint64_t dataRemaining_ = 0;
  bool inControl_ = false;
  std::vector<uint8_t> controlPayload_;
  uint64_t controlRemaining_ = 0;
  uint8_t controlOpcode_ = 0;
  bool innerEof_ = false;
  bool innerFull_ = false;  // the last inner read took all it asked for
  bool closeSent_ = false;
  Error heldError_ = Error::Ok;
  // The payload of the latest ping not answered yet; queued once the output
  // is empty, so a flood costs one pong, not one per ping.
  bool pongPending_ = false;
  std::vector<uint8_t> pongPayload_;
  uint64_t pingsUnread_ = 0;
  uint64_t pingsInRow_ = 0;
  // Fragmented messages: one is open after a data frame without FIN.
  bool messageOpen_ = false;
  bool messageText_ = false;
  bool frameFin_ = false;
  // UTF-8 of the text message so far: continuation bytes still due, and the
  // range the next one must fall in.
  uint8_t utf8Need_ = 0;
  uint8_t utf8Lo_ = 0x80;
  uint8_t utf8Hi_ = 0xBF;
};

}  // namespace quor

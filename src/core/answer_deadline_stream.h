// Bounds the wait for a proxy server's first answer on a stream whose dial
// completed before the server said anything (the request travels with the
// first payload, so the local client was already told "connected"). It is
// meant for protocols whose server replies before its target speaks (Snell,
// Mieru, AnyTLS's open answer): once the client's last payload byte has gone
// out, the server has the deadline to send anything back; past it every read
// fails with Timeout and the holder is woken, so the client gets an error
// instead of a connection that never speaks. Any byte from the server stops
// the clock for good, as does a reply its protocol stream took; bytes that
// reach the socket but decode to nothing yet (a record arriving slowly)
// start it again. It counts from the last byte the stream took from the
// client, whatever of it the socket still holds unacknowledged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_loop.h"
#include "core/wrapped_stream.h"

namespace quor {

// How long a proxy server may take to answer a request: the SOCKS5 and HTTP
// proxy handshakes and the wait above share it.
constexpr uint32_t kServerAnswerDeadlineMs = 10000;

// A protocol stream that takes its server's bytes in itself (reads answer
// Again until payload follows) says what it heard: a target that is slow to
// speak is then no silent server.
class ServerReplyAware {
 public:
  virtual ~ServerReplyAware() = default;
  // The server's reply to this stream's request came.
  virtual bool serverReplied() const = 0;
  // Bytes this stream's own server connection brought so far, whole or not:
  // any of them after the request is an answer, before anything decodes.
  virtual uint64_t bytesHeard() const { return 0; }
  // Bytes a connection shared with other streams brought so far: while they
  // keep coming, an answer may be among them and the clock starts again.
  virtual uint64_t sharedBytes() const { return 0; }
  // False while the server has not shown that it replies before its target
  // speaks: then there is nothing to wait for, and no deadline.
  virtual bool repliesFirst() const { return true; }
};

class AnswerDeadlineStream final : public WrappedStream {
 public:
  // tag names the proxy in the log line, as "[snell] 'name'".
  AnswerDeadlineStream(EventLoop& loop, StreamPtr inner, std::string tag,
                       uint32_t deadlineMs = kServerAnswerDeadlineMs);
  ~AnswerDeadlineStream() override;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  void setReadyCallback(ReadyCallback cb) override;
  std::span<uint8_t> borrowWriteBuffer() override {
    return inner_ ? inner_->borrowWriteBuffer() : std::span<uint8_t>();
  }
  void returnWriteBuffer() override {
    if (inner_) inner_->returnWriteBuffer();
  }

  bool expired() const { return state_ == State::Expired; }

 private:
  enum class State { Quiet, Waiting, Answered, Expired };
  void arm(uint32_t ms);
  void onTimer();
  bool heardSinceRequest() const;
  uint64_t arrivals() const;
  void settle();
  void expire();
  Socket wireSocket() const;

  EventLoop& loop_;
  std::string tag_;
  uint32_t deadlineMs_;
  State state_ = State::Quiet;
  uint64_t timer_ = 0;
  uint64_t lastWriteMs_ = 0;
  uint64_t heardAtRequest_ = 0;  // the inner stream's bytesHeard then
  uint64_t lastArrivals_ = 0;    // arrivals() when the clock last started
  const ServerReplyAware* replyAware_ = nullptr;  // the inner stream, when it tells
  ReadyCallback ready_;  // a copy, to wake a holder of a virtual stream
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

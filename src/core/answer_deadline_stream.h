// Bounds the wait for a proxy server's first answer on a stream whose dial
// completed before the server said anything (the request travels with the
// first payload, so the local client was already told "connected"). Once a
// payload byte has gone out, the server has the deadline to send anything
// back; past it every read fails with Timeout and the holder is woken, so
// the client gets an error instead of a connection that never speaks.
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

// A protocol stream that takes its server's reply in itself (reads answer
// Again until payload follows) says when the reply came: a target that is
// slow to speak is then no silent server.
class ServerReplyAware {
 public:
  virtual ~ServerReplyAware() = default;
  virtual bool serverReplied() const = 0;
};

class AnswerDeadlineStream final : public WrappedStream {
 public:
  // tag names the proxy in the log line, as "[vless] 'name'".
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
  void expire();

  EventLoop& loop_;
  std::string tag_;
  uint32_t deadlineMs_;
  State state_ = State::Quiet;
  uint64_t timer_ = 0;
  const ServerReplyAware* replyAware_ = nullptr;  // the inner stream, when it tells
  ReadyCallback ready_;  // a copy, to wake a holder of a virtual stream
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

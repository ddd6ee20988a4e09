#include "core/answer_deadline_stream.h"

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/socket_setup.h"

namespace quor {

AnswerDeadlineStream::AnswerDeadlineStream(EventLoop& loop, StreamPtr inner, std::string tag, uint32_t deadlineMs)
    : WrappedStream(std::move(inner)), loop_(loop), tag_(std::move(tag)), deadlineMs_(deadlineMs) {
  replyAware_ = dynamic_cast<const ServerReplyAware*>(inner_.get());
}

AnswerDeadlineStream::~AnswerDeadlineStream() {
  if (timer_) loop_.cancelTimer(timer_);
}

IoResult AnswerDeadlineStream::read(void* buf, size_t len) {
  if (state_ == State::Expired) return IoResult::fail(Error::Timeout);
  IoResult r = WrappedStream::read(buf, len);
  // Any byte, an end, a failure or a reply the stream took is the answer,
  // also one that came before the request (a server that speaks first).
  if ((state_ == State::Quiet || state_ == State::Waiting) &&
      ((r.error != Error::Again && (r.error != Error::Ok || r.bytes > 0)) || heardSinceRequest()))
    settle();
  return r;
}

IoResult AnswerDeadlineStream::write(const void* data, size_t len) {
  if (state_ == State::Expired) return IoResult::fail(Error::Timeout);
  IoResult r = WrappedStream::write(data, len);
  if (r.error != Error::Ok || r.bytes == 0) return r;
  if (state_ == State::Quiet) {
    state_ = State::Waiting;
    if (replyAware_) heardAtRequest_ = replyAware_->bytesHeard();
    lastArrivals_ = arrivals();
    arm(deadlineMs_);
  }
  // The clock counts from the client's last byte.
  if (state_ == State::Waiting) lastWriteMs_ = monotonicMs();
  return r;
}

void AnswerDeadlineStream::setReadyCallback(ReadyCallback cb) {
  ready_ = cb;
  WrappedStream::setReadyCallback(std::move(cb));
}

void AnswerDeadlineStream::arm(uint32_t ms) {
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_.addTimer(ms, [this, alive] {
    if (alive.expired()) return;
    timer_ = 0;
    onTimer();
  });
}

void AnswerDeadlineStream::onTimer() {
  if (state_ != State::Waiting) return;
  // A reply, or a byte of one, that the protocol took in itself.
  if (heardSinceRequest()) return settle();
  if (replyAware_ && !replyAware_->repliesFirst()) return settle();
  const uint64_t quiet = monotonicMs() - lastWriteMs_;
  if (quiet < deadlineMs_) return arm(static_cast<uint32_t>(deadlineMs_ - quiet));
  // Something is arriving that no answer is made of yet: wait on it. Bytes
  // of the request the server has not acknowledged are no reason to wait: a
  // path that went dark after the handshake keeps them unacknowledged for
  // as long as TCP retries, and the server had the request's head first.
  if (uint64_t now = arrivals(); now != lastArrivals_) {
    lastArrivals_ = now;
    return arm(deadlineMs_);
  }
  expire();
}

bool AnswerDeadlineStream::heardSinceRequest() const {
  return replyAware_ && (replyAware_->serverReplied() || replyAware_->bytesHeard() > heardAtRequest_);
}

uint64_t AnswerDeadlineStream::arrivals() const {
  return receivedBytes(wireSocket()) + (replyAware_ ? replyAware_->sharedBytes() : 0);
}

void AnswerDeadlineStream::settle() {
  state_ = State::Answered;
  if (timer_) loop_.cancelTimer(timer_);
  timer_ = 0;
}

Socket AnswerDeadlineStream::wireSocket() const {
  Socket s = socket();
  return s != kInvalidSocket ? s : pollHandle();
}

void AnswerDeadlineStream::expire() {
  state_ = State::Expired;
  logWarn("{} the server did not answer the request within {} s: the connection fails", tag_, deadlineMs_ / 1000);
  // The holder learns it from its next read. A socket stream's holder waits
  // on the socket, which a shutdown makes readable; a virtual one is told.
  if (isVirtual()) {
    if (ReadyCallback cb = ready_) cb(Event::Readable | Event::Writable);
  } else {
    shutdownSocket(socket());
  }
}

}  // namespace quor

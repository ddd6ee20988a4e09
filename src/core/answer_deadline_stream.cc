#include "core/answer_deadline_stream.h"

#include "core/log.h"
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
  // Any byte, an end, a failure or a reply the stream took is the answer.
  bool answered = (r.error != Error::Again && (r.error != Error::Ok || r.bytes > 0)) ||
                  (replyAware_ && replyAware_->serverReplied());
  if (state_ == State::Waiting && answered) {
    state_ = State::Answered;
    if (timer_) loop_.cancelTimer(timer_);
    timer_ = 0;
  }
  return r;
}

IoResult AnswerDeadlineStream::write(const void* data, size_t len) {
  if (state_ == State::Expired) return IoResult::fail(Error::Timeout);
  IoResult r = WrappedStream::write(data, len);
  if (state_ == State::Quiet && r.error == Error::Ok && r.bytes > 0) {
    state_ = State::Waiting;
    std::weak_ptr<bool> alive = alive_;
    timer_ = loop_.addTimer(deadlineMs_, [this, alive] {
      if (alive.expired()) return;
      timer_ = 0;
      expire();
    });
  }
  return r;
}

void AnswerDeadlineStream::setReadyCallback(ReadyCallback cb) {
  ready_ = cb;
  WrappedStream::setReadyCallback(std::move(cb));
}

void AnswerDeadlineStream::expire() {
  if (state_ != State::Waiting) return;
  state_ = State::Expired;
  logWarn("{} the server sent nothing within {} s of the request: the connection fails", tag_, deadlineMs_ / 1000);
  // The holder learns it from its next read. A socket stream's holder waits
  // on the socket, which a shutdown makes readable; a virtual one is told.
  if (isVirtual()) {
    if (ReadyCallback cb = ready_) cb(Event::Readable | Event::Writable);
  } else {
    shutdownSocket(socket());
  }
}

}  // namespace quor

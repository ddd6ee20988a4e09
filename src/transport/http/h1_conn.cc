#include "transport/http/h1_client.h"

namespace quor {

H1Conn::~H1Conn() { unregister(); }

void H1Conn::unregister() {
  if (!registered_) return;
  registered_ = false;
  owner = nullptr;
  if (isVirtual_)
    stream_->setReadyCallback(nullptr);
  else
    loop_.unwatch(handle_);
}

void H1Conn::close(std::unique_ptr<H1Conn> conn) {
  if (!conn) return;
  conn->unregister();
  EventLoop& loop = conn->loop_;
  auto held = std::make_shared<std::unique_ptr<H1Conn>>(std::move(conn));
  loop.post([held] { held->reset(); });
}

bool H1Conn::start() {
  isVirtual_ = stream_->isVirtual();
  interest_ = Event::Readable | Event::Writable;
  auto forward = [this](uint32_t ev) {
    if (owner) owner->onConnEvent(*this, ev);
  };
  if (isVirtual_) {
    stream_->setReadyCallback(forward);
    stream_->setInterest(interest_);
  } else {
    handle_ = stream_->socket();
    if (handle_ == kInvalidSocket) return false;
    if (loop_.watch(handle_, interest_, [forward](Socket, uint32_t ev) { forward(ev); }) != Error::Ok) return false;
  }
  registered_ = true;
  return true;
}

void H1Conn::applyInterest(uint32_t events) {
  if (!registered_) return;
  if (stream_->pending() & Event::Writable) events |= Event::Writable;
  if (events == interest_) return;
  interest_ = events;
  if (isVirtual_)
    stream_->setInterest(events);
  else
    loop_.modify(handle_, events);
}

Error H1Conn::fill() {
  if (error != Error::Ok) return error;
  if (eof) return Error::Ok;
  if (inputOff_ > 0 && (inputOff_ == input_.size() || inputOff_ > 32767)) {
    input_.erase(input_.begin(), input_.begin() + static_cast<ptrdiff_t>(inputOff_));
    inputOff_ = 0;
  }
  while (unread() < kMaxUnread) {
    size_t have = input_.size();
    input_.resize(inputOff_ + kMaxUnread);
    IoResult r = stream_->read(input_.data() + have, input_.size() - have);
    input_.resize(have + (r.error == Error::Ok ? r.bytes : 0));
    if (r.error == Error::Ok && r.bytes > 0) continue;
    if (r.error == Error::Eof) {
      eof = true;
    } else if (r.error != Error::Again && r.error != Error::Ok) {
      error = r.error;
      return error;
    }
    break;
  }
  return Error::Ok;
}

}  // namespace quor

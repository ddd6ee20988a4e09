#include "dispatch/sniffer.h"

namespace quor {

Sniffer::Sniffer(EventLoop& loop, StreamPtr stream, Done done, uint32_t timeoutMs)
    : loop_(loop), stream_(std::move(stream)), done_(std::move(done)), timeoutMs_(timeoutMs) {}

Sniffer::~Sniffer() {
  *alive_ = false;
  stop();
}

Error Sniffer::start() {
  std::weak_ptr<bool> alive = alive_;
  if (stream_->isVirtual()) {
    stream_->setReadyCallback([this, alive](uint32_t ev) {
      if (!alive.expired() && (ev & Event::Readable)) onReadable();
    });
    stream_->setInterest(Event::Readable);
  } else {
    Error e = loop_.watch(stream_->pollHandle(), Event::Readable, [this](Socket, uint32_t ev) {
      if (ev & Event::Readable) onReadable();
    });
    if (e != Error::Ok) return e;
  }
  watching_ = true;
  timer_ = loop_.addTimer(timeoutMs_, [this, alive] {
    if (alive.expired()) return;
    timer_ = 0;
    timedOut_ = true;
    finish({}, sniff::Proto::None);
  });
  onReadable();
  return Error::Ok;
}

void Sniffer::onReadable() {
  while (!finished_) {
    uint8_t chunk[kReadSize];
    IoResult r = stream_->read(chunk, sizeof(chunk));
    if (r.error == Error::Again) return;
    if (r.error != Error::Ok) {
      finish({}, sniff::Proto::None);
      return;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + r.bytes);
    SniffResult s = sniffHost(buffer_);
    if (s.status == 2) {
      finish(std::move(s.host), s.proto);
      return;
    }
    if (s.status == 1 || buffer_.size() > kMaxBytes) {
      finish({}, sniff::Proto::None);
      return;
    }
  }
}

void Sniffer::stop() {
  if (timer_) {
    loop_.cancelTimer(timer_);
    timer_ = 0;
  }
  if (watching_) {
    watching_ = false;
    if (stream_) {
      if (stream_->isVirtual()) {
        stream_->setInterest(0);
        stream_->setReadyCallback({});
      } else {
        loop_.unwatch(stream_->pollHandle());
      }
    }
  }
}

void Sniffer::finish(std::string host, sniff::Proto proto) {
  if (finished_) return;
  finished_ = true;
  stop();
  std::weak_ptr<bool> alive = alive_;
  loop_.addTimer(0, [this, alive, host = std::move(host), proto]() mutable {
    if (alive.expired()) return;
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(this, std::move(stream_), std::move(host), proto, std::move(buffer_));
  });
}

}  // namespace quor

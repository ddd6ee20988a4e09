#include "quicproxy/hy2/hy2_stream.h"

#include "core/log.h"
#include "quicproxy/hy2/hy2_client.h"

namespace quor {

Hy2Stream::Hy2Stream(std::unique_ptr<QuicStream> stream, const std::string& address)
    : stream_(std::move(stream)), request_(hy2::writeTcpRequest(address)) {
  if (!stream_) phase_ = NoStream;
  pushRequest();
}

Error Hy2Stream::pushRequest() {
  if (!stream_) return Error::Closed;
  while (written_ < request_.size()) {
    IoResult r = stream_->write(request_.data() + written_, request_.size() - written_);
    if (!r.isOk()) return r.error;
    if (r.bytes == 0) return Error::Again;
    written_ += r.bytes;
  }
  return Error::Ok;
}

IoResult Hy2Stream::write(const void* data, size_t len) {
  if (!stream_) return IoResult::fail(Error::Closed);
  Error e = pushRequest();
  if (e != Error::Ok) return IoResult::fail(e);
  if (len == 0) return IoResult::ok(0);
  return stream_->write(data, len);
}

Error Hy2Stream::flush() {
  Error e = pushRequest();
  if (e != Error::Ok) return e;
  return stream_->flush();
}

uint32_t Hy2Stream::pending() const {
  uint32_t p = stream_ ? stream_->pending() : 0;
  if (written_ < request_.size()) p |= Event::Writable;
  return p;
}

void Hy2Stream::setReadyCallback(ReadyCallback cb) {
  if (stream_) stream_->setReadyCallback(std::move(cb));
}

void Hy2Stream::setInterest(uint32_t events) {
  if (stream_) stream_->setInterest(events | pending());
}

Error Hy2Stream::pollResponse() {
  if (phase_ == Open) return Error::Ok;
  if (phase_ != Waiting) return finalError();
  if (!stream_) {
    phase_ = NoStream;
    return finalError();
  }
  while (parser_.state() != hy2::TcpResponseParser::Done) {
    uint8_t b;
    IoResult r = stream_->read(&b, 1);
    if (r.error == Error::Again) return Error::Again;
    if (!r.isOk() || r.bytes == 0) {
      phase_ = Failed;
      return finalError();
    }
    parser_.feed(b);
    if (parser_.state() == hy2::TcpResponseParser::Failed) {
      phase_ = Failed;
      return finalError();
    }
  }
  phase_ = parser_.status() == 0 ? Open : Refused;
  return phase_ == Open ? Error::Ok : finalError();
}

IoResult Hy2Stream::read(void* buf, size_t len) {
  if (phase_ == Open) return stream_->read(buf, len);
  Error e = pollResponse();
  if (e == Error::Ok) return stream_->read(buf, len);
  return IoResult::fail(e);
}

namespace {

// One open in progress, shared by its callbacks.
struct Pending {
  std::unique_ptr<Hy2Stream> stream;
  Dialer::Completion done;
  std::string tag, address;
  uint64_t timer = 0;
  bool finished = false;
};

void finishPending(const std::shared_ptr<Pending>& p, EventLoop& loop, std::weak_ptr<Hy2Client> client, Error e) {
  if (p->finished) return;
  p->finished = true;
  if (p->timer) loop.cancelTimer(p->timer);
  p->timer = 0;
  p->stream->setReadyCallback(nullptr);
  if (QuicStream* q = p->stream->quicStream()) q->setInterest(p->stream->pending());
  if (e == Error::Ok) {
    p->done(StreamPtr(std::move(p->stream)));
    return;
  }
  if (e == Error::Timeout) {
    logWarn("{} {} timed out waiting for server response", p->tag, p->address);
  } else if (e == Error::Io) {
    logDebug("{} {} server could not reach target: {}", p->tag, p->address, p->stream->serverMessage());
  } else {
    logWarn("{} {} unexpected response: {}", p->tag, p->address, errorName(e));
  }
  if (auto c = client.lock()) c->retire(std::shared_ptr<Hy2Stream>(std::move(p->stream)));
  auto done = std::move(p->done);
  done(e);
}

}  // namespace

void Hy2Client::openTcp(const Endpoint& target, Dialer::Completion done) {
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  acquireSession([weak, target, done = std::move(done)](Result<std::shared_ptr<H3Session>> r) mutable {
    auto self = weak.lock();
    if (!self) return done(Error::Closed);
    if (!r) return done(r.error());
    std::unique_ptr<QuicStream> qs = (*r)->quic()->openBidiStream();
    if (!qs) return done(Error::Mem);
    self->markBusy();
    auto p = std::make_shared<Pending>();
    p->tag = self->tag();
    p->address = hy2::endpointText(target);
    p->done = std::move(done);
    p->stream = std::make_unique<Hy2Stream>(std::move(qs), p->address);
    EventLoop& loop = self->loop();
    std::weak_ptr<Pending> wp = p;
    p->stream->setReadyCallback([wp, &loop, weak](uint32_t) {
      auto p = wp.lock();
      if (!p || p->finished) return;
      Error e = p->stream->pollResponse();
      if (e != Error::Again) finishPending(p, loop, weak, e);
    });
    p->stream->quicStream()->setInterest(Event::Readable | p->stream->pending());
    // The timer holds the open alive until it ends one way or the other.
    p->timer = loop.addTimer(10000, [p, &loop, weak] {
      p->timer = 0;
      finishPending(p, loop, weak, Error::Timeout);
    });
  });
}

}  // namespace quor

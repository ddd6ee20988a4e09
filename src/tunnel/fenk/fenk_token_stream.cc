#include "tunnel/fenk/fenk_token_stream.h"

#include "core/log.h"
#include "tunnel/fenk/fenk_token.h"

namespace quor {

namespace {
constexpr std::string_view kProofHeader = "proxy-authentication-info";
}  // namespace

FenkTokenStream::FenkTokenStream(EventLoop& loop, std::shared_ptr<FenkConn> conn, std::unique_ptr<H2Stream> exchange,
                                 const fenk::UserKeys& user, std::string name)
    : loop_(loop),
      conn_(std::move(conn)), exchange_(std::move(exchange)), user_(user), name_(std::move(name)) {
  exchange_->setResponseCallback([this] { onResponse(); });
}

FenkTokenStream::~FenkTokenStream() {
  exchange_->setReadyCallback({});
  exchange_->setResponseCallback({});
}

Error FenkTokenStream::checkResponse() {
  if (state_ != Error::Again) return state_;
  if (!exchange_->hasResponse()) {
    if (exchange_->isClosed()) state_ = Error::Proto;
    return state_;
  }
  const int32_t status = exchange_->status();
  if (status != 200) {
    if (status == 405) {
      logWarn("[fenk] '{}' CONNECT rejected with 405: check psk and user", name_);
    } else {
      logDebug("[fenk] '{}' CONNECT status {}", name_, status);
    }
    state_ = status == 403 ? Error::Rejected : status == 405 ? Error::Proto : status == 504 ? Error::Timeout : Error::Io;
    return state_;
  }
  // Only the first header counts: a later one cannot repair a wrong first.
  for (const auto& [name, value] : exchange_->headers()) {
    if (name != kProofHeader) continue;
    if (fenk::checkServerProof(user_, conn_->exported, value)) state_ = Error::Ok;
    break;
  }
  if (state_ != Error::Ok) {
    logWarn("[fenk] '{}' server proof mismatch, closing connection", name_);
    state_ = Error::Proto;
    // Killed from a later turn: ending every stream from inside this one's
    // callbacks would destroy streams under their own calls.
    std::weak_ptr<H2Session> weak = conn_->session;
    loop_.post([weak] {
      if (auto s = weak.lock()) s->killAll(Error::Closed);
    });
  }
  return state_;
}

IoResult FenkTokenStream::read(void* buf, size_t len) {
  const Error s = checkResponse();
  if (s != Error::Ok) return IoResult::fail(s);
  return exchange_->read(buf, len);
}

IoResult FenkTokenStream::write(const void* data, size_t len) {
  const Error s = checkResponse();
  if (s != Error::Ok) return IoResult::fail(s);
  // A write the ended stream refused is reported as refused (Closed, Eof or
  // the stream's error), never as sent: the caller must not count lost bytes.
  return exchange_->write(data, len);
}

Error FenkTokenStream::shutdownWrite() {
  const Error s = checkResponse();
  if (s > Error::Again) return s;
  if (exchange_->isClosed() && exchange_->error() == Error::Ok) return Error::Ok;
  return exchange_->shutdownWrite();
}

void FenkTokenStream::setReadyCallback(ReadyCallback cb) {
  ready_ = std::move(cb);
  if (!ready_) {
    exchange_->setReadyCallback({});
    return;
  }
  exchange_->setReadyCallback([this](uint32_t ev) { onExchangeReady(ev); });
}

void FenkTokenStream::setInterest(uint32_t events) {
  interest_ = events;
  applyInterest();
}

// While the answer is awaited, writability is not passed on (writes answer
// Again until then); a caller waiting for anything watches for the stream's end.
void FenkTokenStream::applyInterest() {
  uint32_t ev = interest_;
  if (state_ == Error::Again && ev) ev = Event::Readable;
  exchange_->setInterest(ev);
}

void FenkTokenStream::onResponse() {
  checkResponse();
  applyInterest();
  // On success the session's event pass that follows wakes the caller;
  // a failure may come without further events, so report it now.
  if (state_ != Error::Ok && state_ != Error::Again && ready_ && interest_) {
    ReadyCallback cb = ready_;
    cb(interest_ & (Event::Readable | Event::Writable));
  }
}

void FenkTokenStream::onExchangeReady(uint32_t events) {
  if (state_ == Error::Again) {
    checkResponse();
    if (state_ == Error::Again) {
      events &= ~uint32_t(Event::Writable);
      if (!events) return;
    } else {
      applyInterest();
      events = interest_ & (Event::Readable | Event::Writable);
    }
  }
  if (ready_ && events) {
    ReadyCallback cb = ready_;
    cb(events);
  }
}

}  // namespace quor

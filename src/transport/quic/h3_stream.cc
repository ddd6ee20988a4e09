#include "transport/quic/h3_stream.h"

#include <nghttp3/nghttp3.h>

#include "core/quic_varint.h"
#include "transport/quic/h3_session.h"

namespace quor {

namespace {
const h1::HeaderList kNoHeaders;
}  // namespace

H3Stream::~H3Stream() {
  session_->streamGone(*this);
  ready_ = nullptr;
  onResponse_ = nullptr;
  onDatagram_ = nullptr;
}

IoResult H3Stream::read(void* buf, size_t len) {
  H3StreamEntry* e = session_->entry(id_);
  if (!e) return IoResult::fail(Error::Closed);
  return e->read(id_, buf, len, session_->isUsable() ? session_->quic_.get() : nullptr, Error::Closed);
}

IoResult H3Stream::write(const void* data, size_t len) {
  H3StreamEntry* e = session_->entry(id_);
  if (!e || !session_->isUsable() || e->closed || e->finRequested) return IoResult::fail(Error::Closed);
  IoResult r = e->append(data, len, H3Session::kMaxUnacked);
  if (r.bytes == 0) return r;
  if (e->deferred) {
    e->deferred = false;
    nghttp3_conn_resume_stream(session_->h3_, id_);
  }
  session_->quic_->driveSoon();
  return r;
}

Error H3Stream::shutdownWrite() {
  H3StreamEntry* e = session_->entry(id_);
  if (!e || !session_->isUsable() || e->closed) return Error::Closed;
  if (e->finRequested) return Error::Ok;
  e->finRequested = true;
  if (e->deferred) {
    e->deferred = false;
    nghttp3_conn_resume_stream(session_->h3_, id_);
  }
  session_->quic_->driveSoon();
  return Error::Ok;
}

uint32_t H3Stream::pending() const { return session_->readiness(id_) & interest_; }

Socket H3Stream::pollHandle() const { return session_->quic_ ? session_->quic_->pollSocket() : kInvalidSocket; }

void H3Stream::setInterest(uint32_t events) {
  interest_ = events;
  if ((session_->readiness(id_) & events) && session_->quic_) session_->quic_->driveSoon();
}

bool H3Stream::hasResponse() const {
  H3StreamEntry* e = session_->entry(id_);
  return e && e->responseReady;
}

int32_t H3Stream::status() const {
  H3StreamEntry* e = session_->entry(id_);
  return e && e->responseReady ? static_cast<int32_t>(e->status) : 0;
}

const h1::HeaderList& H3Stream::headers() const {
  H3StreamEntry* e = session_->entry(id_);
  return e ? e->headers : kNoHeaders;
}

bool H3Stream::isClosed() const {
  H3StreamEntry* e = session_->entry(id_);
  return !(e && !e->closed && session_->isUsable());
}

Error H3Stream::error() const {
  H3StreamEntry* e = session_->entry(id_);
  if (e && e->error != Error::Ok) return e->error;
  return session_->isUsable() ? Error::Ok : Error::Closed;
}

Error H3Stream::sendDatagram(std::span<const uint8_t> payload) {
  if (!session_->isUsable()) return Error::Closed;
  if (!session_->peerH3Datagram_ || !session_->quic_->datagramsUsable()) return Error::Config;
  H3StreamEntry* e = session_->entry(id_);
  if (!e || e->closed) return Error::Closed;
  std::vector<uint8_t> d;
  d.reserve(payload.size() + 8);
  appendQuicVarint(d, static_cast<uint64_t>(id_) / 4);
  d.insert(d.end(), payload.begin(), payload.end());
  return session_->quic_->sendDatagram(d);
}

}  // namespace quor

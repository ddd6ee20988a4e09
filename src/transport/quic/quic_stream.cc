// Raw bidirectional streams and DATAGRAM frames of a QuicConnection.
#include "transport/quic/quic_stream.h"

#include <ngtcp2/ngtcp2.h>

namespace quor {

namespace {
// DATAGRAM frame overhead counted against the peer's max_datagram_frame_size.
constexpr uint64_t kDatagramOverhead = 9;
}  // namespace

QuicStreamEntry* QuicConnection::entry(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::unique_ptr<QuicStream> QuicConnection::openBidiStream() {
  int64_t id = openBidiStreamId();
  if (id < 0) return nullptr;
  auto e = std::make_unique<QuicStreamEntry>();
  e->id = id;
  auto s = std::make_unique<QuicStream>(QuicStream::Private{}, shared_from_this(), id);
  e->stream = s.get();
  streams_[id] = std::move(e);
  return s;
}

bool QuicConnection::streamHasData(const QuicStreamEntry& s) const {
  if (s.closed || s.blocked) return false;
  return s.sentOffset < s.endOffset || (s.finRequested && !s.finSent);
}

size_t QuicConnection::streamVecs(const QuicStreamEntry& s, QuicApp::Vec* vecs, size_t cap, bool& fin) const {
  size_t n = 0;
  uint64_t off = s.baseOffset;
  uint64_t covered = s.sentOffset;
  for (const auto& c : s.chunks) {
    if (n == cap) break;
    uint64_t end = off + c.size();
    if (end > s.sentOffset) {
      uint64_t from = s.sentOffset > off ? s.sentOffset - off : 0;
      vecs[n++] = {c.data() + from, static_cast<size_t>(c.size() - from)};
      covered = end;
    }
    off = end;
  }
  fin = s.finRequested && !s.finSent && covered == s.endOffset;
  return n;
}

int QuicConnection::rawStreamData(QuicStreamEntry& e, const uint8_t* data, size_t len, bool fin) {
  if (!e.stream) {
    consume(e.id, len);
    return 0;
  }
  e.received.insert(e.received.end(), data, data + len);
  if (fin) e.finReceived = true;
  return 0;
}

void QuicConnection::rawAcked(QuicStreamEntry& e, uint64_t offset, uint64_t len) {
  while (!e.chunks.empty() && offset + len >= e.baseOffset + e.chunks.front().size()) {
    e.baseOffset += e.chunks.front().size();
    e.chunks.pop_front();
  }
}

void QuicConnection::rawClosed(int64_t id, uint64_t code, bool codeSet) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  QuicStreamEntry& e = *it->second;
  if (!e.stream) {
    streams_.erase(it);
    return;
  }
  e.closed = true;
  e.chunks.clear();
  e.baseOffset = e.endOffset;
  e.sentOffset = e.endOffset;
  if (codeSet && code != 0 && e.error == Error::Ok) e.error = Error::Closed;
}

uint32_t QuicConnection::streamReadiness(const QuicStream& s) {
  QuicStreamEntry* e = entry(s.id_);
  if (!e || !alive_ || e->closed) return Event::Readable | Event::Writable;
  return e->readiness(kMaxUnacked);
}

IoResult QuicConnection::streamRead(QuicStream& s, void* buf, size_t len) {
  QuicStreamEntry* e = entry(s.id_);
  if (!e) return IoResult::fail(Error::Closed);
  return e->read(e->id, buf, len, alive_ ? this : nullptr, closeError_ == Error::Ok ? Error::Closed : closeError_);
}

IoResult QuicConnection::streamWrite(QuicStream& s, const void* data, size_t len) {
  QuicStreamEntry* e = entry(s.id_);
  if (!e || !alive_ || e->closed || e->finRequested) return IoResult::fail(Error::Closed);
  IoResult r = e->append(data, len, kMaxUnacked);
  if (r.bytes > 0) driveSoon();
  return r;
}

Error QuicConnection::streamShutdownWrite(QuicStream& s) {
  QuicStreamEntry* e = entry(s.id_);
  if (!e || !alive_ || e->closed) return Error::Closed;
  if (!e->finRequested) {
    e->finRequested = true;
    driveSoon();
  }
  return Error::Ok;
}

void QuicConnection::streamGone(QuicStream& s) {
  auto it = streams_.find(s.id_);
  if (it == streams_.end()) return;
  QuicStreamEntry& e = *it->second;
  e.stream = nullptr;
  // Unread bytes hold connection credit, also when ngtcp2 closed the stream.
  const uint64_t unread = e.unread();
  consumeConnection(unread);
  if (!alive_ || e.closed) {
    streams_.erase(it);
    if (alive_ && unread > 0) driveSoon();
    return;
  }
  e.dropUnread();
  if (!(e.finReceived && e.finSent && e.sentOffset == e.endOffset)) shutdownStream(e.id, 0);
  driveSoon();
}

void QuicConnection::dispatchStreams() {
  std::vector<int64_t> ids;
  for (auto& [id, e] : streams_) {
    if (e->stream) ids.push_back(id);
  }
  for (int64_t id : ids) {
    QuicStreamEntry* e = entry(id);
    if (!e || !e->stream) continue;
    QuicStream* s = e->stream;
    uint32_t bits = streamReadiness(*s) & s->interest_;
    if (bits == 0 || !s->ready_) continue;
    auto cb = s->ready_;
    cb(bits);
  }
}

Error QuicConnection::sendDatagram(std::span<const uint8_t> payload) {
  if (!alive_) return Error::Closed;
  if (!handshakeDone_ || !settings_.datagrams) return Error::Config;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!p || p->max_datagram_frame_size == 0) return Error::Config;
  if (payload.size() + kDatagramOverhead > p->max_datagram_frame_size) return Error::Mem;
  if (sendDatagrams_.size() >= kDatagramQueue) sendDatagrams_.pop_front();
  sendDatagrams_.emplace_back(payload.begin(), payload.end());
  driveSoon();
  return Error::Ok;
}

bool QuicConnection::datagramsUsable() const {
  if (!alive_ || !handshakeDone_ || !settings_.datagrams) return false;
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  return p && p->max_datagram_frame_size > 0;
}

void QuicConnection::deliverDatagrams() {
  while (!receivedDatagrams_.empty() && datagramHandler_) {
    std::vector<uint8_t> d = std::move(receivedDatagrams_.front());
    receivedDatagrams_.pop_front();
    auto h = datagramHandler_;
    h(d);
  }
}

QuicStream::~QuicStream() {
  conn_->streamGone(*this);
  ready_ = nullptr;
}

IoResult QuicStream::read(void* buf, size_t len) { return conn_->streamRead(*this, buf, len); }

IoResult QuicStream::write(const void* data, size_t len) { return conn_->streamWrite(*this, data, len); }

Error QuicStream::shutdownWrite() { return conn_->streamShutdownWrite(*this); }

uint32_t QuicStream::pending() const { return conn_->streamReadiness(*this) & interest_; }

void QuicStream::setInterest(uint32_t events) {
  interest_ = events;
  if (conn_->streamReadiness(*this) & events) conn_->driveSoon();
}

}  // namespace quor

// Raw bidirectional streams and DATAGRAM frames of a QuicConnection.
#include "transport/quic/quic_stream.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

namespace quor {

namespace {
constexpr size_t kCompactAt = 65536;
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
  uint32_t r = 0;
  if (e->readPos < e->received.size() || e->finReceived || e->error != Error::Ok) r |= Event::Readable;
  if (!e->finRequested && e->endOffset - e->baseOffset < kMaxUnacked) r |= Event::Writable;
  return r;
}

IoResult QuicConnection::streamRead(QuicStream& s, void* buf, size_t len) {
  QuicStreamEntry* e = entry(s.id_);
  if (!e) return IoResult::fail(Error::Closed);
  size_t unread = e->received.size() - e->readPos;
  if (unread > 0 && len > 0) {
    size_t n = std::min(len, unread);
    std::memcpy(buf, e->received.data() + e->readPos, n);
    e->readPos += n;
    if (e->readPos == e->received.size()) {
      e->received.clear();
      e->readPos = 0;
    } else if (e->readPos >= kCompactAt && e->readPos * 2 >= e->received.size()) {
      e->received.erase(e->received.begin(), e->received.begin() + static_cast<ptrdiff_t>(e->readPos));
      e->readPos = 0;
    }
    // ngtcp2 often closes a stream before its owner read it; the bytes then
    // still hold connection credit, and only the connection can take it back.
    if (alive_) {
      if (e->closed) consumeConnection(n);
      else consume(e->id, n);
      driveSoon();
    }
    return IoResult::ok(n);
  }
  if (e->error != Error::Ok) return IoResult::fail(e->error);
  if (e->finReceived) return IoResult::fail(Error::Eof);
  if (!alive_ || e->closed) return IoResult::fail(closeError_ == Error::Ok ? Error::Closed : closeError_);
  return IoResult::fail(Error::Again);
}

IoResult QuicConnection::streamWrite(QuicStream& s, const void* data, size_t len) {
  QuicStreamEntry* e = entry(s.id_);
  if (!e || !alive_ || e->closed || e->finRequested) return IoResult::fail(Error::Closed);
  uint64_t unacked = e->endOffset - e->baseOffset;
  if (unacked >= kMaxUnacked) return IoResult::fail(Error::Again);
  if (len == 0) return IoResult::ok(0);
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, kMaxUnacked - unacked));
  const auto* p = static_cast<const uint8_t*>(data);
  e->chunks.emplace_back(p, p + n);
  e->endOffset += n;
  driveSoon();
  return IoResult::ok(n);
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
  const uint64_t unread = e.received.size() - e.readPos;
  consumeConnection(unread);
  if (!alive_ || e.closed) {
    streams_.erase(it);
    if (alive_ && unread > 0) driveSoon();
    return;
  }
  e.received.clear();
  e.readPos = 0;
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

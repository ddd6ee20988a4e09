#include "tunnel/snell/snell_stream.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "tunnel/snell/snell_messages.h"
#include "tunnel/snell/snell_pool.h"

namespace quor {

SnellStream::SnellStream(std::unique_ptr<SnellConn> conn, std::string userkey, Endpoint target,
                         std::weak_ptr<SnellPool> pool)
    : conn_(std::move(conn)), userkey_(std::move(userkey)), target_(std::move(target)), pool_(std::move(pool)) {}

SnellStream::~SnellStream() { returnToPool(); }

bool SnellStream::sendRequest(snell::ByteSpan payload) {
  std::vector<uint8_t> req;
  if (!snell::encodeRequest(snell::kCommandTcp, snell::bytesOf(userkey_), &target_, req)) {
    logWarn("[snell] target {} or userkey too long, cannot encode request", target_.toString());
    return false;
  }
  req.insert(req.end(), payload.begin(), payload.end());
  requestSent_ = true;
  return conn_->writer->write(req, conn_->out);
}

IoResult SnellStream::write(const void* data, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (!live() || endWritten_) return IoResult::fail(Error::Closed);
  if (conn_->unsent() >= kBufferLimit) {
    Error e = conn_->flushOut();
    if (e != Error::Ok && e != Error::Again) return IoResult::fail(e);
    if (conn_->unsent() >= kBufferLimit) return IoResult::fail(Error::Again);
  }
  const size_t n = std::min<size_t>(len, kBufferLimit);
  snell::ByteSpan p(static_cast<const uint8_t*>(data), n);
  if (!(requestSent_ ? conn_->writer->write(p, conn_->out) : sendRequest(p))) {
    failed_ = true;
    return IoResult::fail(Error::Proto);
  }
  Error e = conn_->flushOut();
  if (e == Error::Ok || e == Error::Again) return IoResult::ok(n);
  return IoResult::fail(e);
}

bool SnellStream::decodeRecords() {
  while (true) {
    if (data_.size() - dataRead_ >= kBufferLimit) return true;
    size_t used = 0;
    std::vector<uint8_t>& dst = replyReceived_ ? data_ : reply_;
    const int code = conn_->reader->read({conn_->in.data() + conn_->inUsed, conn_->undecoded()}, used, dst);
    conn_->consume(used);
    switch (code) {
      case snell::RecordReader::kMore: return true;
      case snell::RecordReader::kEnd: endReceived_ = true; return true;
      case snell::RecordReader::kFatal:
        logWarn("[snell] {} failed to decrypt downstream record (psk mismatch with server?)", target_.toString());
        return false;
      default: break;
    }
    if (replyReceived_) continue;
    size_t count = 0;
    std::string error;
    if (!snell::parseReply(reply_, count, error)) {
      logWarn("[snell] {} {}", target_.toString(), error);
      return false;
    }
    replyReceived_ = true;
    data_.insert(data_.end(), reply_.begin() + static_cast<ptrdiff_t>(count), reply_.end());
    reply_.clear();
  }
}

// Records that decrypted are handed out before the error that followed
// them; an end inside a record is an error, never an end, since the tail of
// the transfer is lost.
IoResult SnellStream::read(void* buf, size_t len) {
  if (!live()) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  while (true) {
    if (dataRead_ < data_.size()) {
      const size_t n = std::min<uint64_t>(len, data_.size() - dataRead_);
      std::memcpy(buf, data_.data() + dataRead_, n);
      dataRead_ += n;
      if (dataRead_ == data_.size()) {
        data_.clear();
        dataRead_ = 0;
      } else if (dataRead_ >= kBufferLimit) {
        data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(dataRead_));
        dataRead_ = 0;
      }
      return IoResult::ok(n);
    }
    if (failed_) return IoResult::fail(Error::Proto);
    if (endReceived_) return IoResult::fail(Error::Eof);
    if (conn_->undecoded() > 0) {
      const size_t before = data_.size();
      if (!decodeRecords()) {
        failed_ = true;
        continue;
      }
      if (data_.size() > before) continue;
    }
    if (endReceived_) return IoResult::fail(Error::Eof);
    if (innerEof_) {
      if (uint64_t missing = conn_->reader->missing(conn_->undecoded())) {
        logWarn("[snell] {}the server ended the connection {} bytes before the end of a record: the transfer was cut",
                name_.empty() ? "" : "'" + name_ + "' ", missing);
        failed_ = true;
        return IoResult::fail(Error::Proto);
      }
      if (!replyReceived_) logDebug("[snell] {} server closed before replying", target_.toString());
      return IoResult::fail(Error::Eof);
    }
    const size_t at = conn_->in.size();
    conn_->in.resize(at + SnellConn::kReadSize);
    IoResult r = conn_->stream->read(conn_->in.data() + at, SnellConn::kReadSize);
    conn_->in.resize(at + (r.error == Error::Ok ? r.bytes : 0));
    if (r.error == Error::Ok) heard_ += r.bytes;
    if (r.error == Error::Eof) {
      innerEof_ = true;
      continue;
    }
    if (r.error != Error::Ok) return IoResult::fail(r.error);
    if (!decodeRecords()) failed_ = true;
  }
}

Error SnellStream::shutdownWrite() {
  if (!live()) return Error::Closed;
  if (failed_) return Error::Proto;
  if (!requestSent_ && !sendRequest({})) {
    failed_ = true;
    return Error::Proto;
  }
  if (!endWritten_) {
    if (!conn_->writer->writeEnd(conn_->out)) {
      failed_ = true;
      return Error::Proto;
    }
    endWritten_ = true;
  }
  return conn_->flushOut();
}

Error SnellStream::flush() {
  if (failed_) return Error::Proto;
  if (!live()) return Error::Closed;
  if (!requestSent_ && !sendRequest({})) {
    failed_ = true;
    return Error::Proto;
  }
  Error e = conn_->flushOut();
  if (e != Error::Ok) return e;
  return conn_->stream->flush();
}

// Decoded bytes held here count as readable: the socket will not signal them again.
uint32_t SnellStream::pending() const {
  if (!live()) return 0;
  uint32_t bits = conn_->stream->pending();
  if (conn_->unsent() > 0) bits |= Event::Writable;
  if (dataRead_ < data_.size()) bits |= Event::Readable;
  return bits;
}

Socket SnellStream::socket() const { return live() ? conn_->stream->socket() : kInvalidSocket; }
Socket SnellStream::pollHandle() const { return live() ? conn_->stream->pollHandle() : kInvalidSocket; }
bool SnellStream::isVirtual() const { return live() && conn_->stream->isVirtual(); }

void SnellStream::setReadyCallback(ReadyCallback cb) {
  if (live()) conn_->stream->setReadyCallback(std::move(cb));
}

void SnellStream::setInterest(uint32_t events) {
  if (!live()) return;
  Stream& s = *conn_->stream;
  s.setInterest(events | s.pending() | (conn_->unsent() > 0 ? Event::Writable : 0));
}

void SnellStream::returnToPool() {
  auto pool = pool_.lock();
  if (!pool || pool->retired() || !live() || failed_ || innerEof_) return;
  bool awaitingEof = false;
  if (requestSent_) {
    if (!replyReceived_) return;
    if (!endWritten_) {
      if (!conn_->writer->writeEnd(conn_->out)) return;
      endWritten_ = true;
    }
    Error e = conn_->flushOut();
    if (e != Error::Ok && e != Error::Again) return;
    awaitingEof = !endReceived_;
  }
  if (!awaitingEof && conn_->undecoded() > 0) return;
  logDebug("[snell] {} connection back to pool ({})", target_.toString(), awaitingEof ? "waiting for server EOF" : "ready");
  // The finished stream's registration is replaced when the pool watches it.
  conn_->stream->setReadyCallback({});
  pool->put(std::move(conn_), awaitingEof);
}

}  // namespace quor

#include "transport/tls/tls_stream.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "qutls/qutls.h"

namespace quor {

TlsStream::TlsStream(StreamPtr inner, qutls_ctx* ctx, const std::string& serverName, const std::string& sessionKey)
    : inner_(std::move(inner)) {
  if (ctx) conn_ = qutls_conn_new(ctx);
  if (!conn_) {
    logWarn("[tls] failed to create TLS connection");
    return;
  }
  if (!serverName.empty() && qutls_conn_verify_host(conn_, serverName.c_str()) != 0) {
    logWarn("[tls] failed to set SNI/hostname verification '{}': {}", serverName, qutls_conn_error(conn_));
    qutls_conn_free(conn_);
    conn_ = nullptr;
    return;
  }
  if (!sessionKey.empty()) qutls_conn_set_server_name(conn_, sessionKey.c_str());
}

TlsStream::~TlsStream() {
  qutls_conn_free(conn_);
  splice_.reset();
  inner_.reset();
}

Error TlsStream::flushOutput() {
  if (!inner_) return Error::Closed;
  while (!pendingOut_.empty()) {
    IoResult r = inner_->write(pendingOut_.data(), pendingOut_.size());
    if (!r.isOk()) {
      if (r.error == Error::Again) outputBlocked_ = true;
      return r.error;
    }
    pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + std::ptrdiff_t(r.bytes));
  }
  uint8_t scratch[kScratch];
  while (true) {
    size_t n = 0;
    if (qutls_conn_take_output(conn_, scratch, sizeof(scratch), &n) != 0 || n == 0) break;
    IoResult r = inner_->write(scratch, n);
    if (r.isOk() && r.bytes == n) continue;
    if (!r.isOk() && r.error != Error::Again) return r.error;
    size_t taken = r.isOk() ? size_t(r.bytes) : 0;
    pendingOut_.insert(pendingOut_.end(), scratch + taken, scratch + n);
    outputBlocked_ = true;
    return Error::Again;
  }
  outputBlocked_ = false;
  return Error::Ok;
}

IoResult TlsStream::readInner(size_t want) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (inputEnded_) return IoResult::fail(Error::Eof);
  // Read straight into the engine's input, not through the scratch buffer:
  // one copy less of every received byte.
  uint8_t* room = qutls_conn_input_space(conn_, want);
  if (!room) return IoResult::fail(Error::Io);
  IoResult r = inner_->read(room, want);
  qutls_conn_input_commit(conn_, r.isOk() ? size_t(r.bytes) : 0);
  if (r.error == Error::Eof) {
    inputEnded_ = true;
    qutls_conn_input_eof(conn_);
  }
  return r;
}

Error TlsStream::handshake() {
  if (!conn_) return Error::Closed;
  if (failed_ != Error::Ok) return failed_;
  while (true) {
    int rc = qutls_conn_handshake(conn_);
    // A server's session tickets would wait for its first response; a client
    // that delays its ACK meanwhile stalls the connection.
    if (rc == 0) qutls_conn_flush(conn_);
    Error f = flushOutput();
    if (f != Error::Ok && f != Error::Again) return f;
    switch (rc) {
      case 0:
        if (qutls_conn_reality_unverified(conn_)) {
          realityFailed_ = true;
          return failed_ = Error::Proto;
        }
        return pendingOut_.empty() ? Error::Ok : Error::Again;
      case 2:
        outputBlocked_ = true;
        return Error::Again;
      case 1: {
        IoResult r = readInner();
        if (r.isOk()) continue;
        if (r.error == Error::Again) {
          readableHint_ = true;
          return Error::Again;
        }
        if (r.error == Error::Eof) {
          logDebug("[tls] peer disconnected during handshake");
          return Error::Closed;
        }
        return r.error;
      }
      default:
        logDebug("[tls] handshake failed: {}", qutls_conn_error(conn_));
        return failed_ = Error::Proto;
    }
  }
}

void TlsStream::startSpliceRead() {
  uint8_t scratch[kScratch];
  while (qutls_conn_pending(conn_) > 0) {
    size_t n = 0;
    if (qutls_conn_read(conn_, scratch, sizeof(scratch), &n) != 0 || n == 0) break;
    leftover_.insert(leftover_.end(), scratch, scratch + n);
  }
  while (qutls_conn_input_pending(conn_) > 0) {
    size_t n = 0;
    if (qutls_conn_reclaim_input(conn_, scratch, sizeof(scratch), &n) != 0 || n == 0) break;
    leftover_.insert(leftover_.end(), scratch, scratch + n);
  }
  spliceRead_ = true;
  logDebug("[tls] splice read activated, reclaimed {} leftover bytes", leftover_.size());
}

IoResult TlsStream::read(void* buf, size_t len) {
  if (!conn_) return IoResult::fail(Error::Closed);
  if (failed_ != Error::Ok) return IoResult::fail(failed_);
  if (len == 0) return IoResult::ok(0);
  if (splice_ && splice_->rawRead && !spliceRead_) startSpliceRead();
  if (spliceRead_) {
    if (leftoverPos_ < leftover_.size()) {
      size_t n = std::min(len, leftover_.size() - leftoverPos_);
      std::memcpy(buf, leftover_.data() + leftoverPos_, n);
      leftoverPos_ += n;
      if (leftoverPos_ == leftover_.size()) {
        leftover_.clear();
        leftover_.shrink_to_fit();
        leftoverPos_ = 0;
      }
      return IoResult::ok(n);
    }
    return inner_->read(buf, len);
  }
  if (heldError_ != Error::Ok) {
    Error e = heldError_;
    heldError_ = Error::Ok;
    return IoResult::fail(e);
  }
  if (!qutls_conn_handshake_done(conn_)) {
    Error e = handshake();
    if (e != Error::Ok) return IoResult::fail(e);
  }
  // Every record already received goes into this one read (until the buffer
  // is full or the socket has no more), so the caller passes them on with one
  // write instead of one per record. A splice-capable stream keeps to one
  // record per read: raw bytes may follow the record that flips it.
  const bool batch = !splice_;
  auto* out = static_cast<uint8_t*>(buf);
  size_t total = 0;
  bool endSeen = false;
  while (true) {
    size_t n = 0;
    switch (qutls_conn_read(conn_, out + total, len - total, &n)) {
      case 0:
        total += n;
        if (batch && total < len) continue;
        flushOutput();
        return IoResult::ok(total);
      case -1:
        if (truncationIsError_ && !qutls_conn_close_notified(conn_)) {
          reportUncleanEnd();
          if (total == 0) return IoResult::fail(Error::Proto);
          heldError_ = Error::Proto;
          break;
        }
        if (total > 0) break;
        return IoResult::fail(Error::Eof);
      case 2:
        flushOutput();
        continue;
      case 1: {
        IoResult r = readInner(batch ? std::clamp(len - total, kScratch, kMaxInnerRead) : kScratch);
        if (r.isOk()) continue;
        // The engine tells an end between records from one inside a record.
        if (r.error == Error::Eof && !endSeen) {
          endSeen = true;
          continue;
        }
        flushOutput();
        if (r.error == Error::Again) readableHint_ = true;
        if (total == 0) return IoResult::fail(r.error);
        if (r.error != Error::Again && r.error != Error::Eof) heldError_ = r.error;  // an end is found again
        return IoResult::ok(total);
      }
      default:
        // The engine keeps the failure; the next read reports it.
        if (total > 0) break;
        reportReadFailure();
        return IoResult::fail(Error::Proto);
    }
    flushOutput();
    return IoResult::ok(total);
  }
}

void TlsStream::reportReadFailure() {
  size_t recordLen = 0;
  size_t missing = qutls_conn_input_cut(conn_, &recordLen);
  if (missing == 0) {
    logDebug("[tls] read failed: {}", qutls_conn_error(conn_));
    return;
  }
  if (cutReported_) return;
  cutReported_ = true;
  // Data lost in transit: the transfer above must not pass for complete.
  if (recordLen > 0)
    logWarn("{} the connection ended inside a TLS record: {} of its {} bytes missing, the data is cut short", tag_,
            missing, recordLen);
  else
    logWarn("{} the connection ended inside a TLS record header: {} of its 5 bytes missing, the data is cut short",
            tag_, missing);
}

void TlsStream::reportUncleanEnd() {
  if (cutReported_) return;
  cutReported_ = true;
  logWarn("{} the server ended the connection without a TLS close_notify: the data may be cut short", tag_);
}

IoResult TlsStream::write(const void* data, size_t len) {
  if (!conn_) return IoResult::fail(Error::Closed);
  if (failed_ != Error::Ok) return IoResult::fail(failed_);
  if (len == 0) return IoResult::ok(0);
  if (splice_ && splice_->rawWrite && !spliceWrite_) {
    Error f = flushOutput();
    if (f != Error::Ok) return IoResult::fail(f);
    spliceWrite_ = true;
    logDebug("[tls] splice write activated, switching to raw pass-through");
  }
  if (spliceWrite_) return inner_->write(data, len);
  if (!qutls_conn_handshake_done(conn_)) {
    Error e = handshake();
    if (e != Error::Ok) return IoResult::fail(e);
  }
  // No new plaintext while older ciphertext waits: that bounds the queue.
  if (Error f = flushOutput(); f != Error::Ok) return IoResult::fail(f);
  size_t n = 0;
  switch (qutls_conn_write(conn_, static_cast<const uint8_t*>(data), std::min(len, kMaxWritePlain), &n)) {
    case 0: {
      Error f = flushOutput();
      if (f == Error::Ok || f == Error::Again) return IoResult::ok(n);
      return IoResult::fail(f);
    }
    case -1:
      return IoResult::fail(Error::Closed);
    case 1:
    case 2:
      flushOutput();
      return IoResult::fail(Error::Again);
    default:
      logDebug("[tls] write failed: {}", qutls_conn_error(conn_));
      return IoResult::fail(Error::Proto);
  }
}

Error TlsStream::flush() {
  if (!conn_) return Error::Closed;
  if (spliceWrite_) return inner_->flush();
  return flushOutput();
}

Error TlsStream::shutdownWrite() {
  if (!conn_) return Error::Closed;
  if (!spliceWrite_) {
    qutls_conn_shutdown(conn_);
    Error f = flushOutput();
    if (f != Error::Ok && f != Error::Again) return f;
  }
  return inner_->shutdownWrite();
}

uint32_t TlsStream::pending() const {
  uint32_t bits = 0;
  if (!spliceWrite_ && (outputBlocked_ || !pendingOut_.empty())) bits |= Event::Writable;
  if (!spliceRead_ && readableHint_ && !inputEnded_) bits |= Event::Readable;
  if (heldError_ != Error::Ok) bits |= Event::Readable;
  return bits;
}

void TlsStream::setReadyCallback(ReadyCallback cb) {
  if (inner_) inner_->setReadyCallback(std::move(cb));
}

void TlsStream::setInterest(uint32_t events) {
  if (inner_) inner_->setInterest(events | pending());
}

int TlsStream::alert() const { return conn_ ? qutls_conn_alert(conn_) : -1; }
std::string TlsStream::lastError() const {
  if (!conn_) return {};
  std::string e = qutls_conn_error(conn_);
  return e == "no error" ? std::string() : e;
}

std::string TlsStream::failureText(Error e) const {
  if (std::string engine = lastError(); !engine.empty()) return "TLS: " + engine;
  if (e == Error::Closed) return "the peer closed the connection during the TLS handshake";
  return fmt::format("TLS handshake failed: {}", errorName(e));
}

std::string TlsStream::alpn() const { return conn_ ? qutls_conn_alpn(conn_) : std::string(); }
std::string TlsStream::version() const { return conn_ ? qutls_conn_version(conn_) : std::string(); }

std::vector<uint8_t> TlsStream::exportKeyingMaterial(const std::string& label, size_t len) const {
  std::vector<uint8_t> out(len);
  if (!conn_ || !len || !qutls_conn_handshake_done(conn_) ||
      !qutls_conn_export_keying_material(conn_, label.c_str(), out.data(), len)) {
    return {};
  }
  return out;
}

bool TlsStream::injectInput(const uint8_t* data, size_t len) {
  if (!conn_) return false;
  if (len == 0) return true;
  size_t fed = 0;
  return qutls_conn_feed(conn_, data, len, &fed) == 0 && fed == len;
}

int TlsStream::echStatus() const { return qutls_conn_ech_status(conn_); }

std::vector<uint8_t> TlsStream::echRetryConfigs() const {
  const uint8_t* p = nullptr;
  size_t n = qutls_conn_ech_retry_configs(conn_, &p);
  return n ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

}  // namespace quor

#include "tunnel/fenk/fenk_stream.h"

#include <cstring>

#include "core/log.h"
#include "core/wall_clock.h"
#include "tunnel/fenk/fenk_hello.h"

namespace quor {

namespace {
constexpr size_t kBacklog = 0x40000;
constexpr size_t kReadChunk = 16384;
}  // namespace

using namespace fenk;

FenkStream::FenkStream(StreamPtr carrier, const CarrierKeys& keys, const UserKeys& user, Endpoint target,
                       bool fastOpen)
    : WrappedStream(std::move(carrier)), keys_(keys), user_(user), target_(std::move(target)), fastOpen_(fastOpen) {}

Error FenkStream::flushOut() {
  Error e = inner_->flush();
  if (e > Error::Again) return e;
  bool carrierBusy = e == Error::Again;
  while (outSent_ < out_.size()) {
    IoResult r = inner_->write(out_.data() + outSent_, out_.size() - outSent_);
    if (r.error == Error::Again) break;
    if (!r.isOk()) return r.error;
    outSent_ += r.bytes;
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  } else if (outSent_ >= kBacklog) {
    out_.erase(out_.begin(), out_.begin() + ptrdiff_t(outSent_));
    outSent_ = 0;
  }
  return !out_.empty() || carrierBusy ? Error::Again : Error::Ok;
}

Error FenkStream::readCarrier() {
  uint8_t buf[kReadChunk];
  IoResult r = inner_->read(buf, sizeof buf);
  if (r.isOk() && r.bytes > 0) {
    in_.insert(in_.end(), buf, buf + r.bytes);
    return Error::Ok;
  }
  if (r.error == Error::Again) return Error::Again;
  if (r.isOk() || r.error == Error::Eof) {
    carrierEnd_ = true;
    return Error::Eof;
  }
  return r.error;
}

void FenkStream::compactInput() {
  if (inUsed_ == in_.size()) {
    in_.clear();
    inUsed_ = 0;
  } else if (inUsed_ >= kBacklog) {
    in_.erase(in_.begin(), in_.begin() + ptrdiff_t(inUsed_));
    inUsed_ = 0;
  }
}

Error FenkStream::processReply(ByteSpan header, ByteSpan cipher) {
  Bytes msg2;
  DirectionKeys c2s, s2c;
  int64_t serverTime = 0;
  if (!openStreamReply(keys_, kServerToClient, header, cipher, msg2) ||
      !acceptServerReply(keys_, noise_, msg2, c2s, s2c, serverTime))
    return fail();
  sealer_.emplace(c2s, keys_.shape, systemRng());
  opener_.emplace(s2c);
  if (!fastOpen_) {
    Bytes addr;
    if (!encodeTarget(addr, target_) || !sealer_->seal(record::kTarget, addr, out_)) return fail();
  }
  state_ = kWaitStatus;
  return Error::Ok;
}

Error FenkStream::handshake() {
  if (failed_) return Error::Proto;
  if (state_ == kInitial) {
    std::optional<Endpoint> t;
    if (fastOpen_) t = target_;
    out_ = buildStreamHello(keys_, user_, t, int64_t(unixSeconds()), systemRng(), noise_);
    if (out_.empty()) return fail();
    state_ = kWaitReply;
  }
  while (true) {
    Error f = flushOut();
    if (f > Error::Again) return f;
    const ByteSpan avail(in_.data() + inUsed_, in_.size() - inUsed_);
    if (state_ == kWaitReply && avail.size() >= kHelloHeader) {
      const size_t len = readHelloLength(keys_, kServerToClient, avail, kMinReplyCipher);
      if (len == 0) return fail();
      if (avail.size() >= kHelloHeader + len) {
        if (processReply(avail.first(kHelloHeader), avail.subspan(kHelloHeader, len)) != Error::Ok) return Error::Proto;
        inUsed_ += kHelloHeader + len;
        compactInput();
        continue;
      }
    } else if (state_ == kWaitStatus) {
      size_t consumed = 0;
      uint8_t type = 0;
      ByteSpan payload;
      const int r = opener_->open(avail, consumed, type, payload);
      if (r == RecordOpener::kError) return fail();
      if (r == RecordOpener::kRecord) {
        if (type != record::kStatus || payload.size() != 1) return fail();
        const uint8_t status = payload[0];
        inUsed_ += consumed;
        compactInput();
        switch (status) {
          case 0: state_ = kEstablished; return Error::Ok;
          case 2: return Error::Rejected;
          case 3: return Error::Timeout;
          default: return Error::Io;
        }
      }
    } else if (state_ == kEstablished) {
      return Error::Ok;
    }
    Error r = readCarrier();
    if (r == Error::Ok) continue;
    if (r == Error::Again) return Error::Again;
    if (r == Error::Eof) return Error::Proto;
    return r;
  }
}

IoResult FenkStream::read(void* buf, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (state_ != kEstablished) return IoResult::fail(Error::Again);
  if (len == 0) return IoResult::ok(0);
  while (true) {
    if (decodedRead_ < decoded_.size()) {
      const size_t n = std::min(len, decoded_.size() - decodedRead_);
      std::memcpy(buf, decoded_.data() + decodedRead_, n);
      decodedRead_ += n;
      if (decodedRead_ == decoded_.size()) {
        decoded_.clear();
        decodedRead_ = 0;
      }
      return IoResult::ok(n);
    }
    if (endReceived_) return IoResult::fail(Error::Eof);
    while (inUsed_ < in_.size() && decoded_.size() - decodedRead_ < kBacklog) {
      size_t consumed = 0;
      uint8_t type = 0;
      ByteSpan payload;
      const int r = opener_->open(ByteSpan(in_.data() + inUsed_, in_.size() - inUsed_), consumed, type, payload);
      if (r == RecordOpener::kMore) break;
      if (r == RecordOpener::kError) return IoResult::fail(fail());
      inUsed_ += consumed;
      if (type == record::kData && !payload.empty()) {
        decoded_.insert(decoded_.end(), payload.begin(), payload.end());
      } else if (type == record::kEnd && payload.empty()) {
        endReceived_ = true;
        break;
      } else {
        return IoResult::fail(fail());
      }
    }
    compactInput();
    if (decodedRead_ < decoded_.size()) continue;
    if (endReceived_) return IoResult::fail(Error::Eof);
    if (carrierEnd_) {
      logDebug("[fenk] {} carrier closed before FIN", target_.toString());
      return IoResult::fail(Error::Proto);
    }
    Error r = readCarrier();
    if (r != Error::Ok && r != Error::Eof) return IoResult::fail(r);
  }
}

IoResult FenkStream::write(const void* data, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (state_ != kEstablished) return IoResult::fail(Error::Again);
  if (endSent_) return IoResult::fail(Error::Closed);
  if (out_.size() - outSent_ >= kBacklog) {
    Error e = flushOut();
    if (e > Error::Again) return IoResult::fail(e);
    if (out_.size() - outSent_ >= kBacklog) return IoResult::fail(Error::Again);
  }
  const size_t take = std::min(len, kBacklog);
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t off = 0; off < take; off += record::kMaxPayload) {
    const size_t n = std::min(record::kMaxPayload, take - off);
    if (!sealer_->seal(record::kData, ByteSpan(p + off, n), out_)) return IoResult::fail(fail());
  }
  Error e = flushOut();
  if (e > Error::Again) return IoResult::fail(e);
  return IoResult::ok(take);
}

Error FenkStream::shutdownWrite() {
  if (failed_) return Error::Proto;
  if (state_ != kEstablished) return Error::Closed;
  if (!endSent_) {
    if (!sealer_->seal(record::kEnd, {}, out_)) return fail();
    endSent_ = true;
  }
  Error e = flushOut();
  return e == Error::Again ? Error::Ok : e;
}

Error FenkStream::flush() {
  if (failed_) return Error::Proto;
  return flushOut();
}

// Data held here counts as readable: the socket will not signal it again.
// The server's first data record often comes in the read that brought its
// status record, and a server that speaks first sends nothing more.
uint32_t FenkStream::pending() const {
  uint32_t bits = inner_->pending();
  if (outSent_ < out_.size()) bits |= Event::Writable;
  if (state_ != kEstablished) bits |= Event::Readable;
  else if (!failed_ && (decodedRead_ < decoded_.size() ||
                        (opener_ && opener_->complete(fenk::ByteSpan(in_.data() + inUsed_, in_.size() - inUsed_)))))
    bits |= Event::Readable;
  return bits;
}

void FenkStream::setInterest(uint32_t events) { inner_->setInterest(events | pending()); }

}  // namespace quor

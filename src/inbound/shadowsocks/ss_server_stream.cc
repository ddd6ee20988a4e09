#include "inbound/shadowsocks/ss_server_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/random.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"

namespace quor {

namespace {

constexpr uint64_t kTag = AeadCipher::kTagLen;
constexpr uint64_t kFixedHeaderLen = 11;

uint64_t readBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

void appendBE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

SsServerStream::SsServerStream(StreamPtr inner, SsMethod method, std::vector<uint8_t> key,
                               SaltReplayFilter* replayFilter)
    : inner_(std::move(inner)), method_(std::move(method)), key_(std::move(key)), replayFilter_(replayFilter) {}

SsServerStream::~SsServerStream() = default;

uint64_t SsServerStream::needed() const {
  switch (state_) {
    case Salt: return method_.saltLength;
    case FixedHeader: return kFixedHeaderLen + kTag;
    case VariableHeader:
    case ChunkPayload: return pendingLength_ + kTag;
    case ChunkLength: return 2 + kTag;
    default: return std::numeric_limits<uint64_t>::max();
  }
}

void SsServerStream::consume(uint64_t n) { consumed_ += n; }

// The salt enters the filter only once the client has proven it holds the
// key (its first sealed part opened): junk salts cannot push real ones out.
bool SsServerStream::recordSalt() {
  if (!replayFilter_ || saltRecorded_) return true;
  saltRecorded_ = true;
  if (!replayFilter_->insertIfNew(requestSalt_)) {
    logDebug("[ss-in] salt seen again within the time window — rejected as replay");
    return false;
  }
  return true;
}

bool SsServerStream::decodeStep(bool& progressed) {
  progressed = false;
  if (state_ == Ended) return true;
  if (plain_.size() - readPos_ >= kBufferLimit) return true;
  if (available() < needed()) return true;
  progressed = true;
  const uint8_t* p = unconsumed();
  switch (state_) {
    case Salt: {
      const uint64_t n = method_.saltLength;
      std::span<const uint8_t> salt(p, n);
      if (replayFilter_ && replayFilter_->contains(salt)) {
        logDebug("[ss-in] salt seen again within the time window — rejected as replay");
        return false;
      }
      requestSalt_.assign(salt.begin(), salt.end());
      std::vector<uint8_t> subkey(method_.keyLength);
      method_.sessionSubkey(key_, salt, subkey);
      reader_ = AeadCipher::create(method_.kind, subkey);
      if (!reader_) return false;
      consume(n);
      state_ = method_.is2022 ? FixedHeader : ChunkLength;
      return true;
    }
    case FixedHeader: {
      std::vector<uint8_t> hdr;
      if (!reader_->open({p, kFixedHeaderLen + kTag}, hdr)) {
        logDebug("[ss-in] fixed header decryption failed — wrong PSK or not SS traffic");
        return false;
      }
      consume(kFixedHeaderLen + kTag);
      if (!recordSalt()) return false;
      if (hdr[0] != 0) {
        logDebug("[ss-in] header type {} is invalid (expected 0)", hdr[0]);
        return false;
      }
      int64_t drift = static_cast<int64_t>(readBE(&hdr[1], 8)) - static_cast<int64_t>(unixSeconds());
      if (drift > kTimestampWindowS || drift < -kTimestampWindowS) {
        logWarn("[ss-in] request timestamp drift {} s (window {} s) — if persistent, check client/server clock sync",
                drift, kTimestampWindowS);
        return false;
      }
      uint64_t len = readBE(&hdr[9], 2);
      if (len == 0) return false;
      pendingLength_ = len;
      state_ = VariableHeader;
      return true;
    }
    case VariableHeader: {
      std::vector<uint8_t> vh;
      if (!reader_->open({p, pendingLength_ + kTag}, vh)) return false;
      consume(pendingLength_ + kTag);
      Endpoint ep;
      int64_t n = readSocksAddr(vh, ep);
      if (n <= 0) return false;
      if (!isCarriableTarget(ep)) {
        logWarn("[ss-in] request names a host of {} byte(s) outside the host-name set, closing", ep.host.size());
        return false;
      }
      uint64_t at = static_cast<uint64_t>(n);
      if (vh.size() < at + 2) return false;
      uint64_t padding = readBE(&vh[at], 2);
      at += 2;
      if (vh.size() < at + padding) return false;
      at += padding;
      plain_.insert(plain_.end(), vh.begin() + static_cast<ptrdiff_t>(at), vh.end());
      target_ = std::move(ep);
      targetKnown_ = true;
      state_ = ChunkLength;
      return true;
    }
    case ChunkLength: {
      std::vector<uint8_t> len;
      if (!reader_->open({p, 2 + kTag}, len)) return false;
      consume(2 + kTag);
      if (!method_.is2022 && !recordSalt()) return false;
      uint64_t n = readBE(len.data(), 2);
      uint64_t limit = method_.is2022 ? kChunkMax2022 : kLegacyChunkMax;
      if (n > limit) {
        logDebug("[ss-in] chunk length {} exceeds limit {}", n, limit);
        return false;
      }
      pendingLength_ = n;
      state_ = ChunkPayload;
      return true;
    }
    case ChunkPayload: {
      if (!reader_->open({p, pendingLength_ + kTag}, plain_)) return false;
      consume(pendingLength_ + kTag);
      state_ = ChunkLength;
      return true;
    }
    default: return true;
  }
}

bool SsServerStream::decode() {
  while (true) {
    bool progressed = false;
    if (!decodeStep(progressed)) return false;
    if (!progressed) return true;
    if (consumed_ == in_.size()) {
      in_.clear();
      consumed_ = 0;
    } else if (consumed_ >= kBufferLimit) {
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
  }
}

IoResult SsServerStream::readInner() {
  size_t old = in_.size();
  in_.resize(old + kReadSize);
  IoResult r = inner_->read(in_.data() + old, kReadSize);
  in_.resize(old + (r.error == Error::Ok ? r.bytes : 0));
  if (r.error == Error::Eof) innerEof_ = true;
  return r;
}

int SsServerStream::pumpRequest() {
  if (failed_) return 2;
  if (targetKnown_) return 1;
  if (!inner_) return 2;
  while (true) {
    if (!decode()) break;
    if (targetKnown_) return 1;
    if (!method_.is2022 && readPos_ == 0 && !plain_.empty()) {
      Endpoint ep;
      int64_t n = readSocksAddr(plain_, ep);
      if (n < 0) {
        logWarn("[ss-in] first chunk decoded but address is invalid (unknown atyp) — closing as protocol error");
        break;
      }
      if (n > 0 && !isCarriableTarget(ep)) {
        logWarn("[ss-in] request names a host of {} byte(s) outside the host-name set, closing", ep.host.size());
        break;
      }
      if (n > 0) {
        target_ = std::move(ep);
        readPos_ = static_cast<uint64_t>(n);
        targetKnown_ = true;
        return 1;
      }
    }
    if (innerEof_) break;
    IoResult r = readInner();
    if (r.error == Error::Again) return 0;
    if (r.error == Error::Ok || r.error == Error::Eof) continue;
    break;
  }
  failed_ = true;
  return 2;
}

std::vector<uint8_t> SsServerStream::takeBuffered() {
  std::vector<uint8_t> out(plain_.begin() + static_cast<ptrdiff_t>(readPos_), plain_.end());
  plain_.clear();
  readPos_ = 0;
  return out;
}

IoResult SsServerStream::read(void* buf, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (!inner_) return IoResult::fail(Error::Closed);
  if (!targetKnown_) return IoResult::fail(Error::Again);
  if (len == 0) return IoResult::ok(0);
  while (true) {
    if (readPos_ < plain_.size()) {
      uint64_t n = std::min<uint64_t>(len, plain_.size() - readPos_);
      std::memcpy(buf, plain_.data() + readPos_, n);
      readPos_ += n;
      if (readPos_ == plain_.size()) {
        plain_.clear();
        readPos_ = 0;
      } else if (readPos_ >= kBufferLimit) {
        plain_.erase(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(readPos_));
        readPos_ = 0;
      }
      return IoResult::ok(n);
    }
    if (state_ == Ended) return IoResult::fail(Error::Eof);
    // Whole parts held back while the plain buffer was full come first.
    if (available() >= needed()) {
      if (!decode()) {
        failed_ = true;
        return IoResult::fail(Error::Proto);
      }
      if (readPos_ < plain_.size()) continue;
    }
    if (innerEof_) {
      // An end inside a chunk is an error, never an end: passed on as an
      // end, the cut upload would look complete to the remote.
      if (available() > 0 || state_ == ChunkPayload) {
        logDebug("[ss-in] connection ended with {} bytes not yet forming a complete chunk (truncated): the upload "
                 "was cut",
                 available());
        failed_ = true;
        return IoResult::fail(Error::Proto);
      }
      state_ = Ended;
      return IoResult::fail(Error::Eof);
    }
    IoResult r = readInner();
    if (r.error == Error::Again) return r;
    if (r.error == Error::Eof) continue;
    if (r.error != Error::Ok) return r;
    if (!decode()) {
      failed_ = true;
      return IoResult::fail(Error::Proto);
    }
  }
}

bool SsServerStream::sealPart(const uint8_t* src, uint64_t len) {
  if (writer_->seal({src, len}, out_)) return true;
  failed_ = true;
  return false;
}

uint64_t SsServerStream::sealChunks(const uint8_t* src, uint64_t len) {
  const uint64_t maxChunk = method_.is2022 ? kChunkMax2022 : kLegacyChunkMax;
  uint64_t taken = 0;
  while (taken < len && queued() < kBufferLimit) {
    uint64_t c = std::min(len - taken, maxChunk);
    uint8_t l[2] = {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)};
    if (!sealPart(l, 2) || !sealPart(src + taken, c)) break;
    taken += c;
  }
  return taken;
}

uint64_t SsServerStream::writeFirst(const uint8_t* src, uint64_t len) {
  std::vector<uint8_t> salt(method_.saltLength);
  fillRandom(salt);
  std::vector<uint8_t> subkey(method_.keyLength);
  method_.sessionSubkey(key_, salt, subkey);
  writer_ = AeadCipher::create(method_.kind, subkey);
  if (!writer_) {
    failed_ = true;
    return 0;
  }
  out_.insert(out_.end(), salt.begin(), salt.end());
  if (method_.is2022) {
    uint64_t p = std::min<uint64_t>(len, kChunkMax2022);
    std::vector<uint8_t> hdr;
    hdr.push_back(1);
    appendBE(hdr, unixSeconds(), 8);
    hdr.insert(hdr.end(), requestSalt_.begin(), requestSalt_.end());
    appendBE(hdr, p, 2);
    if (!sealPart(hdr.data(), hdr.size()) || !sealPart(src, p)) return 0;
    responseStarted_ = true;
    return p;
  }
  responseStarted_ = true;
  uint64_t n = sealChunks(src, len);
  return failed_ ? 0 : n;
}

int SsServerStream::flushOutput(Error& err) {
  while (sent_ < out_.size()) {
    IoResult r = inner_->write(out_.data() + sent_, out_.size() - sent_);
    if (r.error == Error::Ok && r.bytes > 0) {
      sent_ += r.bytes;
      continue;
    }
    if (r.error == Error::Ok || r.error == Error::Again) break;
    err = r.error;
    return -1;
  }
  if (sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
    return 0;
  }
  if (sent_ >= kBufferLimit) {
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(sent_));
    sent_ = 0;
  }
  return 1;
}

IoResult SsServerStream::write(const void* data, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (!inner_) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  const uint8_t* src = static_cast<const uint8_t*>(data);
  Error err = Error::Ok;
  uint64_t n = 0;
  if (!responseStarted_) {
    n = writeFirst(src, len);
  } else {
    if (queued() >= kBufferLimit && flushOutput(err) < 0) return IoResult::fail(err);
    if (queued() >= kBufferLimit) return IoResult::fail(Error::Again);
    n = sealChunks(src, len);
  }
  if (failed_) return IoResult::fail(Error::Proto);
  if (flushOutput(err) < 0) return IoResult::fail(err);
  return n > 0 ? IoResult::ok(n) : IoResult::fail(Error::Again);
}

Error SsServerStream::shutdownWrite() {
  if (!inner_) return Error::Closed;
  Error err = Error::Ok;
  int f = flushOutput(err);
  if (f < 0) return err;
  if (f == 1) {
    // The end follows the queued bytes: flush() sends it once they are out.
    shutdownQueued_ = true;
    return Error::Again;
  }
  return inner_->shutdownWrite();
}

Error SsServerStream::flush() {
  if (failed_) return Error::Proto;
  if (!inner_) return Error::Closed;
  Error err = Error::Ok;
  int f = flushOutput(err);
  if (f < 0) return err;
  if (f == 1) return Error::Again;
  if (shutdownQueued_) {
    shutdownQueued_ = false;
    inner_->shutdownWrite();
  }
  return inner_->flush();
}

uint32_t SsServerStream::pending() const {
  uint32_t bits = inner_ ? inner_->pending() : 0;
  if (queued() > 0) bits |= Event::Writable;
  // Decrypted bytes, or whole parts held back, wait without the socket
  // becoming readable again.
  if (targetKnown_ && !failed_ &&
      (readPos_ < plain_.size() || (state_ != Ended && (innerEof_ || available() >= needed())))) {
    bits |= Event::Readable;
  }
  return bits;
}

void SsServerStream::setInterest(uint32_t events) {
  if (!inner_) return;
  inner_->setInterest(events | inner_->pending() | (queued() > 0 ? Event::Writable : 0));
}

}  // namespace quor

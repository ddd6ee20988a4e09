#include "proxy/shadowsocks/ss_stream.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/log_throttle.h"
#include "core/random.h"
#include "core/socks_addr.h"
#include "core/wall_clock.h"

namespace quor {

namespace {

constexpr uint64_t kTag = AeadCipher::kTagLen;

void appendBE(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t readBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void writeSsRequestHeader(const Endpoint& target, std::span<const uint8_t> initialPayload, std::vector<uint8_t>& out) {
  writeSocksAddr(out, target);
  uint16_t padding = 0;
  if (initialPayload.empty()) {
    uint8_t r[2];
    fillRandom(r);
    padding = static_cast<uint16_t>(((r[0] << 8) | r[1]) % 901);
  }
  appendBE(out, padding, 2);
  size_t at = out.size();
  out.resize(at + padding);
  fillRandom({out.data() + at, padding});
  out.insert(out.end(), initialPayload.begin(), initialPayload.end());
}

SsStream::SsStream(StreamPtr inner, SsMethod method, std::vector<uint8_t> masterKey, Endpoint target)
    : WrappedStream(std::move(inner)),
      method_(std::move(method)),
      masterKey_(std::move(masterKey)),
      target_(std::move(target)) {}

SsStream::~SsStream() = default;

bool SsStream::authFailed() {
  // Every connection to a server with another password fails alike.
  static LogThrottle throttle(30000);
  uint64_t held = 0;
  if (throttle.allow(name_, held))
    logWarn("[ss] {}authentication failed: wrong password or cipher?{}", name_.empty() ? "" : "'" + name_ + "' ",
            held ? fmt::format(" ({} more connections since)", held) : std::string());
  return false;
}

bool SsStream::sealAppend(std::span<const uint8_t> plain) {
  size_t at = out_.size();
  out_.resize(at + plain.size() + kTag);
  if (!plain.empty()) std::memmove(out_.data() + at, plain.data(), plain.size());
  if (!sendCipher_->sealInto({out_.data() + at, plain.size()}, out_.data() + at)) {
    out_.resize(at);
    return false;
  }
  return true;
}

uint64_t SsStream::writeHeader(const uint8_t* data, uint64_t len) {
  requestSalt_.resize(method_.saltLength);
  fillRandom(requestSalt_);
  std::vector<uint8_t> subkey(method_.keyLength);
  method_.sessionSubkey(masterKey_, requestSalt_, subkey);
  sendCipher_ = AeadCipher::create(method_.kind, subkey);
  if (!sendCipher_) {
    failed_ = true;
    return 0;
  }
  out_.insert(out_.end(), requestSalt_.begin(), requestSalt_.end());
  const uint64_t a = target_.socksAddrSize();
  uint64_t n = 0;
  bool ok = true;
  if (!method_.is2022) {
    n = a >= kLegacyChunkMax ? 0 : std::min(len, kLegacyChunkMax - a);
    std::vector<uint8_t> first;
    writeSocksAddr(first, target_);
    first.insert(first.end(), data, data + n);
    uint8_t l[2] = {uint8_t(first.size() >> 8), uint8_t(first.size())};
    ok = sealAppend(l) && sealAppend(first);
  } else {
    n = a + 2 > 0xfffe ? 0 : std::min(len, 0xfffd - a);
    std::vector<uint8_t> variable;
    writeSsRequestHeader(target_, {data, n}, variable);
    std::vector<uint8_t> fixed = {0};
    appendBE(fixed, unixSeconds(), 8);
    appendBE(fixed, variable.size(), 2);
    ok = sealAppend(fixed) && sealAppend(variable);
  }
  if (!ok) {
    failed_ = true;
    return 0;
  }
  headerSent_ = true;
  return n;
}

uint64_t SsStream::encodeChunks(const uint8_t* data, uint64_t len) {
  const uint64_t limit = method_.is2022 ? kChunkMax2022 : kLegacyChunkMax;
  uint64_t taken = 0;
  while (taken < len && unsent() <= kOutLimit) {
    uint64_t c = std::min(len - taken, limit);
    size_t at = out_.size();
    out_.resize(at + 2 + kTag + c + kTag);
    uint8_t* p = out_.data() + at;
    uint8_t l[2] = {uint8_t(c >> 8), uint8_t(c)};
    std::memcpy(p + 2 + kTag, data + taken, c);
    if (!sendCipher_->sealInto(l, p) || !sendCipher_->sealInto({p + 2 + kTag, c}, p + 2 + kTag)) {
      out_.resize(at);
      failed_ = true;
      break;
    }
    taken += c;
  }
  return taken;
}

int SsStream::drainOutput(Error& err) {
  while (outSent_ < out_.size()) {
    IoResult r = inner_->write(out_.data() + outSent_, out_.size() - outSent_);
    if (r.error == Error::Again) break;
    if (r.error != Error::Ok) {
      err = r.error;
      return 2;
    }
    outSent_ += r.bytes;
  }
  if (outSent_ == out_.size()) {
    // An idle connection keeps no buffer: thousands of them are held open.
    std::vector<uint8_t>().swap(out_);
    outSent_ = 0;
    return 0;
  }
  if (outSent_ >= kCompact) {
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outSent_));
    outSent_ = 0;
  }
  return 1;
}

IoResult SsStream::write(const void* data, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (!inner_) return IoResult::fail(Error::Closed);
  auto* p = static_cast<const uint8_t*>(data);
  uint64_t n = 0;
  Error err = Error::Ok;
  if (headerSent_) {
    if (unsent() > kOutLimit) {
      if (drainOutput(err) == 2) return IoResult::fail(err);
      if (unsent() > kOutLimit) return IoResult::fail(Error::Again);
    }
    n = encodeChunks(p, len);
  } else {
    n = writeHeader(p, len);
  }
  if (failed_) return IoResult::fail(Error::Proto);
  if (drainOutput(err) == 2) return IoResult::fail(err);
  if (n > 0 || len == 0) return IoResult::ok(n);
  return IoResult::fail(Error::Again);
}

IoResult SsStream::fillInput() {
  size_t at = in_.size();
  in_.resize(at + kReadSize);
  IoResult r = inner_->read(in_.data() + at, kReadSize);
  in_.resize(at + (r.error == Error::Ok ? r.bytes : 0));
  if (r.error == Error::Eof) innerEnded_ = true;
  return r;
}

bool SsStream::decodeInput() {
  const uint64_t limit = method_.is2022 ? kChunkMax2022 : kLegacyChunkMax;
  while (true) {
    const uint64_t avail = in_.size() - inUsed_;
    const uint8_t* p = in_.data() + inUsed_;
    uint64_t need = 0;
    switch (readState_) {
      case 0: need = method_.saltLength; break;
      case 1: need = method_.saltLength + 11 + kTag; break;
      case 2: need = 2 + kTag; break;
      case 3: need = chunkLen_ + kTag; break;
      default: return true;
    }
    if (avail < need) return true;
    switch (readState_) {
      case 0: {
        std::vector<uint8_t> subkey(method_.keyLength);
        method_.sessionSubkey(masterKey_, {p, need}, subkey);
        recvCipher_ = AeadCipher::create(method_.kind, subkey);
        if (!recvCipher_) return authFailed();
        readState_ = method_.is2022 ? 1 : 2;
        break;
      }
      case 1: {
        std::vector<uint8_t> h;
        if (!recvCipher_->open({p, need}, h)) {
          logWarn("[ss] response header decryption failed — usually means PSK mismatch with server");
          return false;
        }
        if (h[0] != 1) {
          logWarn("[ss] response header type {} invalid (expected 1)", h[0]);
          return false;
        }
        const int64_t diff = int64_t(readBE(h.data() + 1, 8)) - int64_t(unixSeconds());
        if (diff > kTimestampWindowS || diff < -kTimestampWindowS) {
          logWarn("[ss] server response timestamp off by {} s (window {} s) — check local clock sync", diff,
                  kTimestampWindowS);
          return false;
        }
        if (requestSalt_.size() != method_.saltLength ||
            std::memcmp(h.data() + 9, requestSalt_.data(), method_.saltLength) != 0) {
          logWarn("[ss] response echoed-back request salt does not match — possible replay or MITM");
          return false;
        }
        chunkLen_ = readBE(h.data() + 9 + method_.saltLength, 2);
        readState_ = 3;
        break;
      }
      case 2: {
        uint8_t l[2];
        if (!recvCipher_->openInto({p, need}, l)) return authFailed();
        uint64_t len = readBE(l, 2);
        if (len > limit) {
          logWarn("[ss] chunk length {} exceeds limit {}", len, limit);
          return false;
        }
        chunkLen_ = len;
        readState_ = 3;
        break;
      }
      case 3: {
        size_t at = plain_.size();
        plain_.resize(at + chunkLen_);
        if (!recvCipher_->openInto({p, need}, plain_.data() + at)) {
          plain_.resize(at);
          return authFailed();
        }
        chunkLen_ = 0;
        readState_ = 2;
        break;
      }
    }
    inUsed_ += need;
    if (inUsed_ == in_.size()) {
      in_.clear();
      inUsed_ = 0;
    } else if (inUsed_ >= kCompact) {
      in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inUsed_));
      inUsed_ = 0;
    }
    if (plain_.size() - plainRead_ >= kCompact) return true;
  }
}

uint64_t SsStream::missingBytes() const {
  const uint64_t avail = in_.size() - inUsed_;
  uint64_t need = 0;
  switch (readState_) {
    case 0: need = avail == 0 ? 0 : method_.saltLength; break;
    case 1: need = method_.saltLength + 11 + kTag; break;
    case 2: need = avail == 0 ? 0 : 2 + kTag; break;
    case 3: need = chunkLen_ + kTag; break;
    default: return 0;
  }
  return need > avail ? need - avail : 0;
}

// Chunks that authenticated are handed out before the error that followed
// them; an end inside a chunk is an error, never an end, since the tail of
// the transfer is lost.
IoResult SsStream::read(void* buf, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  while (plainRead_ == plain_.size()) {
    if (failed_) return IoResult::fail(Error::Proto);
    if (readState_ == 4) return IoResult::fail(Error::Eof);
    if (innerEnded_) {
      // Chunks left whole when decoding paused for the reader.
      if (in_.size() > inUsed_) {
        const size_t before = plain_.size();
        if (!decodeInput()) failed_ = true;
        if (failed_ || plain_.size() > before) continue;
      }
      if (uint64_t missing = missingBytes()) {
        logWarn("[ss] {}the server ended the connection {} bytes before the end of a chunk: the transfer was cut",
                name_.empty() ? "" : "'" + name_ + "' ", missing);
        failed_ = true;
        return IoResult::fail(Error::Proto);
      }
      readState_ = 4;
      return IoResult::fail(Error::Eof);
    }
    IoResult r = fillInput();
    if (r.error == Error::Again) {
      releaseIdleInput();
      return IoResult::fail(Error::Again);
    }
    if (r.error == Error::Eof) continue;
    if (r.error != Error::Ok) return IoResult::fail(r.error);
    if (r.bytes == 0) {
      innerEnded_ = true;
      continue;
    }
    if (!decodeInput()) failed_ = true;
  }
  uint64_t n = std::min<uint64_t>(plain_.size() - plainRead_, len);
  std::memcpy(buf, plain_.data() + plainRead_, n);
  plainRead_ += n;
  if (plainRead_ == plain_.size()) {
    plain_.clear();
    plainRead_ = 0;
  } else if (plainRead_ >= kCompact) {
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<ptrdiff_t>(plainRead_));
    plainRead_ = 0;
  }
  return IoResult::ok(n);
}

// Nothing decrypted is waiting here; a part of a chunk keeps its buffer.
void SsStream::releaseIdleInput() {
  if (in_.size() == inUsed_) {
    std::vector<uint8_t>().swap(in_);
    inUsed_ = 0;
  }
  std::vector<uint8_t>().swap(plain_);
  plainRead_ = 0;
}

// With output still queued the close is sent once flush has drained it:
// callers shut down once and would otherwise never send it.
Error SsStream::shutdownWrite() {
  if (!inner_) return Error::Closed;
  Error err = Error::Ok;
  if (drainOutput(err) == 1) {
    shutdownQueued_ = true;
    return Error::Ok;
  }
  return inner_->shutdownWrite();
}

Error SsStream::flush() {
  if (failed_) return Error::Proto;
  if (!inner_) return Error::Closed;
  if (!headerSent_ && !shutdownQueued_) {
    writeHeader(nullptr, 0);
    if (failed_) return Error::Proto;
  }
  Error err = Error::Ok;
  int d = drainOutput(err);
  if (d == 2) return err;
  if (d == 1) return Error::Again;
  if (shutdownQueued_) {
    shutdownQueued_ = false;
    inner_->shutdownWrite();
  }
  return inner_->flush();
}

// Decrypted bytes held inside count as readable: the socket will not signal
// them again.
uint32_t SsStream::pending() const {
  uint32_t bits = inner_ ? inner_->pending() : 0;
  if (unsent() > 0) bits |= Event::Writable;
  if (plainRead_ < plain_.size()) bits |= Event::Readable;
  return bits;
}

void SsStream::setInterest(uint32_t events) {
  if (inner_) inner_->setInterest(events | inner_->pending() | (unsent() > 0 ? Event::Writable : 0));
}

}  // namespace quor

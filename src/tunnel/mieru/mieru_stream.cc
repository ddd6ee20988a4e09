#include "tunnel/mieru/mieru_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "core/random.h"
#include "core/wall_clock.h"

namespace quor {
namespace {

constexpr size_t kMaxSessionPayload = 1024;
constexpr size_t kMaxChunk = 32768;
constexpr size_t kReadChunk = 16384;

std::string_view repText(uint8_t rep) {
  switch (rep) {
    case 1: return "server internal error";
    case 2: return "server rules disallow";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error";
  }
}

mieru::PatternPtr plainPattern() {
  static const mieru::PatternPtr p = std::make_shared<const mieru::TrafficPattern>();
  return p;
}

}  // namespace

MieruStream::MieruStream(StreamPtr inner, std::string username, std::array<uint8_t, 32> hashedPassword,
                         Endpoint target, uint8_t command, mieru::PatternPtr pattern, EventLoop* loop)
    : inner_(std::move(inner)),
      username_(std::move(username)),
      hashedPassword_(hashedPassword),
      target_(std::move(target)),
      command_(command),
      pattern_(pattern ? std::move(pattern) : plainPattern()),
      loop_(loop) {}

MieruStream::~MieruStream() {
  *alive_ = false;
  if (pauseTimer_ && loop_) loop_->cancelTimer(pauseTimer_);
  pauseTimer_ = 0;
  sleeping_ = false;
  loop_ = nullptr;
  // Pieces then go out back to back: without a loop there are no pauses.
  if (inner_ && sendCipher_ && !failed_ && sendSegment(mieru::CloseRequest, {})) flushOut();
}

bool MieruStream::outputWaiting() const { return !fragments_.empty() || outSent_ < out_.size(); }

// Decoded bytes held here count as readable: the socket will not signal them again.
uint32_t MieruStream::pending() const {
  uint32_t bits = inner_ ? inner_->pending() : 0;
  if (outputWaiting() && !sleeping_) bits |= Event::Writable;
  if (dataRead_ < data_.size()) bits |= Event::Readable;
  return bits;
}

void MieruStream::setInterest(uint32_t events) {
  if (!inner_) return;
  uint32_t bits = events | inner_->pending();
  if (outputWaiting() && !sleeping_) bits |= Event::Writable;
  inner_->setInterest(bits);
}

size_t MieruStream::openSession(const uint8_t* data, size_t len) {
  auto key = mieru::deriveKey(hashedPassword_, unixSeconds());
  sendCipher_ = mieru::makeCipher(key);
  recvCipher_ = mieru::makeCipher(key);
  if (!sendCipher_ || !recvCipher_) {
    failed_ = true;
    return 0;
  }
  mieru::initNonce(*sendCipher_, username_, pattern_.get());
  do {
    uint8_t b[4];
    fillRandom(b);
    sessionId_ = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  } while (sessionId_ == 0);
  std::vector<uint8_t> request;
  mieru::writeSocksRequest(request, command_, target_);
  if (pattern_->lowEntropyMode != 0) {
    // The request travels in the first low-entropy data segment instead.
    if (sendSegment(mieru::OpenRequest, {})) {
      opened_ = true;
      if (writeData(request.data(), request.size()) != request.size()) failed_ = true;
    }
    return 0;
  }
  size_t take = request.size() >= kMaxSessionPayload ? 0 : std::min(len, kMaxSessionPayload - request.size());
  request.insert(request.end(), data, data + take);
  if (!sendSegment(mieru::OpenRequest, request)) return 0;
  opened_ = true;
  return take;
}

bool MieruStream::sendSegment(uint8_t type, std::span<const uint8_t> payload) {
  mieru::Metadata m;
  m.type = type;
  m.sessionId = sessionId_;
  m.seq = nextSeq_++;
  m.window = mieru::isDataLayout(type) ? 4096 : 0;
  const bool withNonce = !opened_;
  const bool fragmented = pattern_->tcpFragmentEnable && mieru::isSessionLayout(type);
  if (!fragmented) {
    if (!mieru::encodeSegment(*sendCipher_, withNonce, m, payload, out_, *pattern_)) {
      failed_ = true;
      return false;
    }
    return true;
  }
  std::vector<uint8_t> seg;
  if (!mieru::encodeSegment(*sendCipher_, withNonce, m, payload, seg, *pattern_)) {
    failed_ = true;
    return false;
  }
  if (outSent_ < out_.size()) {
    out_.insert(out_.end(), seg.begin(), seg.end());  // bytes never overtake each other
  } else {
    queueFragments(std::move(seg));
  }
  return true;
}

void MieruStream::queueFragments(std::vector<uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t base = static_cast<size_t>(std::sqrt(static_cast<double>(n))) + 1;
  const size_t range = std::max(base, n / 2) - base + 1;
  for (size_t at = 0; at < n;) {
    uint8_t r[2];
    fillRandom(r);
    size_t piece = std::min(n - at, base + ((size_t{r[0]} << 8 | r[1]) % range));
    fragments_.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at),
                            bytes.begin() + static_cast<ptrdiff_t>(at + piece));
    at += piece;
  }
}

size_t MieruStream::writeData(const uint8_t* data, size_t len) {
  const int32_t mode = pattern_->lowEntropyMode;
  const size_t chunk = mode != 0 ? mieru::lowEntropyMaxChunk(mode) : kMaxChunk;
  const uint8_t type = mode != 0 ? mieru::ClientDataLowEntropy : mieru::ClientData;
  size_t taken = 0;
  while (taken < len && out_.size() - outSent_ < kQueueLimit) {
    size_t n = std::min(chunk, len - taken);
    if (!sendSegment(type, {data + taken, n})) break;
    taken += n;
  }
  return taken;
}

Error MieruStream::flushOut() {
  if (!inner_) return Error::Closed;
  if (sleeping_) return Error::Again;
  while (!fragments_.empty()) {
    auto& piece = fragments_.front();
    IoResult w = inner_->write(piece.data() + fragmentSent_, piece.size() - fragmentSent_);
    if (w.error != Error::Ok) return w.error;
    fragmentSent_ += w.bytes;
    if (fragmentSent_ < piece.size()) continue;
    fragments_.pop_front();
    fragmentSent_ = 0;
    const int32_t maxSleep = pattern_->tcpFragmentMaxSleepMs;
    if (!fragments_.empty() && loop_ && maxSleep >= 1) {
      uint8_t b;
      fillRandom({&b, 1});
      uint32_t ms = b % static_cast<uint32_t>(maxSleep + 1);
      if (ms > 0) {
        sleeping_ = true;
        pauseTimer_ = loop_->addTimer(ms, [this, alive = alive_] {
          if (!*alive) return;
          pauseTimer_ = 0;
          sleeping_ = false;
          flushOut();
        });
        return Error::Again;
      }
    }
  }
  while (outSent_ < out_.size()) {
    IoResult w = inner_->write(out_.data() + outSent_, out_.size() - outSent_);
    if (w.error == Error::Again) break;
    if (w.error != Error::Ok) return w.error;
    outSent_ += w.bytes;
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
    return Error::Ok;
  }
  if (outSent_ >= kQueueLimit) {
    out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(outSent_));
    outSent_ = 0;
  }
  return Error::Again;
}

IoResult MieruStream::readInner() {
  size_t at = in_.size();
  in_.resize(at + kReadChunk);
  IoResult r = inner_->read(in_.data() + at, kReadChunk);
  in_.resize(at + (r.error == Error::Ok ? r.bytes : 0));
  if (r.error == Error::Ok) heard_ += r.bytes;
  if (r.error == Error::Eof) innerEof_ = true;
  return r;
}

void MieruStream::compactInput() {
  if (inUsed_ == in_.size()) {
    in_.clear();
    inUsed_ = 0;
  } else if (inUsed_ >= kQueueLimit) {
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(inUsed_));
    inUsed_ = 0;
  }
}

bool MieruStream::parseSegments() {
  for (;;) {
    if (data_.size() - dataRead_ >= kQueueLimit) return true;
    const size_t avail = in_.size() - inUsed_;
    const uint8_t* p = in_.data() + inUsed_;
    switch (rxState_) {
      case 0: {
        const size_t need = recvNonceSet_ ? mieru::kSealedMetadataLen : mieru::kNonceLen + mieru::kSealedMetadataLen;
        if (avail < need) return true;
        if (!recvCipher_) return false;
        if (!recvNonceSet_) {
          std::copy_n(p, mieru::kNonceLen, recvCipher_->nonce.begin());
          recvNonceSet_ = true;
          p += mieru::kNonceLen;
          inUsed_ += mieru::kNonceLen;
        }
        std::vector<uint8_t> plain;
        if (!mieru::openNext(*recvCipher_, {p, mieru::kSealedMetadataLen}, plain) ||
            plain.size() != mieru::kMetadataLen) {
          logWarn("[mieru] {} metadata decryption failed — server key mismatch (wrong username/password, or clock "
                  "skew too large)",
                  tag());
          return false;
        }
        inUsed_ += mieru::kSealedMetadataLen;
        mieru::Metadata m;
        if (!mieru::parseMetadata(plain, m)) {
          logWarn("[mieru] {} unrecognized segment type {}", tag(), plain[0]);
          return false;
        }
        switch (m.type) {
          case mieru::OpenResponse:
          case mieru::CloseRequest:
          case mieru::CloseResponse:
          case mieru::ServerData:
          case mieru::ServerControl:
          case mieru::ServerDataLowEntropy:
            break;
          default:
            logWarn("[mieru] {} received segment type {} that server should not send", tag(), m.type);
            return false;
        }
        if (m.sessionId != sessionId_) {
          logWarn("[mieru] {} segment session id {} does not match this session {}", tag(), m.sessionId,
                  sessionId_);
          return false;
        }
        if (mieru::isSessionLayout(m.type) && m.payloadLen > kMaxSessionPayload) return false;
        if (m.type == mieru::ServerDataLowEntropy &&
            m.payloadLen != mieru::lowEntropyEncodedLength(m.plainLen, m.lowEntropyMode)) {
          logWarn("[mieru] {} low-entropy segment length inconsistent (mode {}, {}->{})", tag(), m.lowEntropyMode,
                  m.plainLen, m.payloadLen);
          return false;
        }
        rx_ = m;
        rxState_ = 1;
        break;
      }
      case 1:
        if (avail < rx_.prefixLen) return true;
        inUsed_ += rx_.prefixLen;
        rxState_ = 2;
        break;
      case 2: {
        if (rx_.payloadLen == 0) {
          rxState_ = 3;
          break;
        }
        const size_t need = size_t{rx_.payloadLen} + mieru::kTagLen;
        if (avail < need) return true;
        std::vector<uint8_t> decoded;
        std::span<const uint8_t> block(p, need);
        if (rx_.type == mieru::ServerDataLowEntropy) {
          if (!mieru::lowEntropyDecode({p, rx_.payloadLen}, rx_.plainLen, rx_.lowEntropyMode, rx_.lowEntropyMask,
                                       rx_.maskRotation, decoded)) {
            logWarn("[mieru] {} low-entropy segment decode failed", tag());
            return false;
          }
          decoded.insert(decoded.end(), p + rx_.payloadLen, p + need);
          block = decoded;
        }
        std::vector<uint8_t> plain;
        if (!mieru::openNext(*recvCipher_, block, plain)) {
          logWarn("[mieru] {} payload decryption failed", tag());
          return false;
        }
        inUsed_ += need;
        const uint8_t t = rx_.type;
        if ((t == mieru::OpenResponse || t == mieru::ServerData || t == mieru::ServerDataLowEntropy) &&
            !onPayload(plain))
          return false;
        rxState_ = 3;
        break;
      }
      case 3:
        if (avail < rx_.suffixLen) return true;
        inUsed_ += rx_.suffixLen;
        if (rx_.type == mieru::CloseRequest || rx_.type == mieru::CloseResponse) {
          rxState_ = 4;
          compactInput();
          if (established_) return true;
          logWarn("[mieru] {} server closed session before responding{}", tag(),
                  rx_.status == 1 ? " (user quota exhausted)" : "");
          return false;
        }
        rxState_ = 0;
        break;
      default:
        in_.clear();
        inUsed_ = 0;
        return true;
    }
    compactInput();
  }
}

bool MieruStream::onPayload(std::span<const uint8_t> bytes) {
  if (established_) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return true;
  }
  reply_.insert(reply_.end(), bytes.begin(), bytes.end());
  uint8_t rep = 0;
  int64_t n = mieru::parseSocksReply(reply_, rep);
  if (n == 0) return true;
  if (n < 0) {
    logWarn("[mieru] {} server session response format invalid", tag());
    return false;
  }
  if (rep != 0) {
    logDebug("[mieru] {} server replied REP={} ({})", tag(), rep, repText(rep));
    return false;
  }
  established_ = true;
  data_.insert(data_.end(), reply_.begin() + n, reply_.end());
  reply_.clear();
  return true;
}

void MieruStream::reportFailure(Error e) {
  if (established_ || diagnosed_ || e == Error::Ok || e == Error::Again) return;
  diagnosed_ = true;
  if (pattern_->lowEntropyMode != 0) {
    logWarn("[mieru] {} server closed without responding (write failed: {}) — this node has low-entropy "
            "traffic-pattern (lowEntropy.mode={}); server version may not support it; also check username/password "
            "and clock sync",
            tag(), errorName(e), pattern_->lowEntropyMode);
  } else {
    logWarn("[mieru] {} server closed without responding (write failed: {}) — check username/password and local "
            "clock sync",
            tag(), errorName(e));
  }
}

size_t MieruStream::missingBytes() const {
  const size_t avail = in_.size() - inUsed_;
  const size_t body = size_t{rx_.payloadLen} + (rx_.payloadLen ? mieru::kTagLen : 0);
  size_t need = 0;
  switch (rxState_) {
    case 0:
      if (avail > 0) need = recvNonceSet_ ? mieru::kSealedMetadataLen : mieru::kNonceLen + mieru::kSealedMetadataLen;
      break;
    case 1: need = rx_.prefixLen + body + rx_.suffixLen; break;
    case 2: need = body + rx_.suffixLen; break;
    case 3: need = rx_.suffixLen; break;
    default: break;
  }
  return need > avail ? need - avail : 0;
}

// Segments that opened are handed out before the error that followed them;
// an end inside a segment is an error, never an end, since the tail of the
// transfer is lost.
IoResult MieruStream::read(void* buf, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  for (;;) {
    if (dataRead_ < data_.size()) {
      size_t n = std::min(len, data_.size() - dataRead_);
      std::memcpy(buf, data_.data() + dataRead_, n);
      dataRead_ += n;
      if (dataRead_ == data_.size()) {
        data_.clear();
        dataRead_ = 0;
      } else if (dataRead_ >= kQueueLimit) {
        data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(dataRead_));
        dataRead_ = 0;
      }
      // Segments left unparsed while the queue was full.
      if (!failed_ && rxState_ != 4 && inUsed_ < in_.size() && !parseSegments()) failed_ = true;
      return IoResult::ok(n);
    }
    if (failed_) return IoResult::fail(Error::Proto);
    if (rxState_ == 4) return IoResult::fail(Error::Eof);
    if (innerEof_) {
      if (established_) {
        if (size_t missing = missingBytes()) {
          logWarn("[mieru] {}the server ended the connection {} bytes before the end of a segment: the transfer "
                  "was cut",
                  name_.empty() ? "" : "'" + name_ + "' ", missing);
          failed_ = true;
          return IoResult::fail(Error::Proto);
        }
        rxState_ = 4;
        return IoResult::fail(Error::Eof);
      }
      rxState_ = 4;
      if (!diagnosed_) {
        diagnosed_ = true;
        logWarn("[mieru] {} server closed without responding — check username/password and local clock sync "
                "(mieru keys are time-derived; skew over ~2 min prevents auth)",
                tag());
        if (pattern_->lowEntropyMode != 0)
          logWarn("[mieru] {} this node has low-entropy enabled (lowEntropy.mode={}); server may not support it",
                  tag(), pattern_->lowEntropyMode);
      }
      failed_ = true;
      return IoResult::fail(Error::Proto);
    }
    IoResult r = readInner();
    if (r.error == Error::Again) return r;
    if (r.error == Error::Eof) continue;
    if (r.error != Error::Ok) {
      reportFailure(r.error);
      return r;
    }
    if (!parseSegments()) failed_ = true;
  }
}

IoResult MieruStream::write(const void* data, size_t len) {
  if (failed_) return IoResult::fail(Error::Proto);
  if (!inner_ || (rxState_ == 4 && innerEof_)) return IoResult::fail(Error::Closed);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t n = 0;
  if (opened_) {
    if (out_.size() - outSent_ >= kQueueLimit) {
      Error e = flushOut();
      if (e != Error::Ok && e != Error::Again) return IoResult::fail(e);
      if (out_.size() - outSent_ >= kQueueLimit) return IoResult::fail(Error::Again);
    }
    n = writeData(p, len);
  } else {
    n = openSession(p, len);
    if (failed_) return IoResult::fail(Error::Proto);
    n += writeData(p + n, len - n);
  }
  if (failed_) return IoResult::fail(Error::Proto);
  Error r = flushOut();
  if (r != Error::Ok && r != Error::Again) {
    reportFailure(r);
    return IoResult::fail(r);
  }
  if (n == 0 && len > 0) return IoResult::fail(Error::Again);
  return IoResult::ok(n);
}

Error MieruStream::shutdownWrite() {
  Error r = flushOut();
  return r;
}

Error MieruStream::flush() {
  if (failed_) return Error::Proto;
  if (!inner_) return Error::Closed;
  if (!opened_) {
    openSession(nullptr, 0);
    if (failed_ || !opened_) return Error::Proto;
  }
  Error r = flushOut();
  reportFailure(r);
  if (r != Error::Ok) return r;
  return inner_->flush();
}

}  // namespace quor

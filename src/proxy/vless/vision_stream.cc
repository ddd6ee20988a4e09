#include "proxy/vless/vision_stream.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/log_throttle.h"

namespace quor {

namespace {

constexpr uint8_t kContinue = 0;
constexpr uint8_t kEnd = 1;
constexpr uint8_t kDirect = 2;

// A TLS record header of the given type: type, version 3.x, length.
bool isTlsRecord(const uint8_t* p, size_t len, uint8_t type) {
  return len >= 5 && p[0] == type && p[1] == 0x03 && p[2] <= 0x04;
}

}  // namespace

VisionStream::VisionStream(StreamPtr inner, const VlessUuid& uuid, std::shared_ptr<SpliceControl> splice)
    : WrappedStream(std::move(inner)), splice_(std::move(splice)), uuid_(uuid) {
  rng_ = (static_cast<uint32_t>(uuid[0]) | static_cast<uint32_t>(uuid[1]) << 8 | static_cast<uint32_t>(uuid[2]) << 16 |
          static_cast<uint32_t>(uuid[3]) << 24) |
         1u;
}

uint32_t VisionStream::nextRandom() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

void VisionStream::padFrame(const uint8_t* data, size_t len) {
  const bool first = !uuidSent_;
  if (first) {
    out_.insert(out_.end(), uuid_.begin(), uuid_.end());
    uuidSent_ = true;
  }
  if (isTlsRecord(data, len, 0x16)) innerHelloSent_ = true;
  // Direct only for a whole TLS 1.3 application-data record header after
  // the inner handshake: a plain protocol whose first byte is 0x17 stays
  // inside the outer TLS.
  const bool direct = innerHelloSent_ && innerHelloSeen_ && len >= 5 && data[0] == 0x17 && data[1] == 0x03 &&
                      data[2] == 0x03;
  const uint8_t command = direct ? kDirect : kContinue;
  const uint32_t padding = first ? (nextRandom() & 0xFF) + 1 : 0;
  out_.push_back(command);
  out_.push_back(static_cast<uint8_t>(len >> 8));
  out_.push_back(static_cast<uint8_t>(len));
  out_.push_back(static_cast<uint8_t>(padding >> 8));
  out_.push_back(static_cast<uint8_t>(padding));
  out_.insert(out_.end(), data, data + len);
  for (uint32_t i = 0; i < padding; ++i) out_.push_back(static_cast<uint8_t>(nextRandom()));
  if (direct) switchPending_ = true;
}

Error VisionStream::flushOut() {
  if (!inner_) return Error::Closed;
  while (sent_ < out_.size()) {
    IoResult r = inner_->write(out_.data() + sent_, out_.size() - sent_);
    if (r.error != Error::Ok) return r.error;
    sent_ += r.bytes;
  }
  out_.clear();
  sent_ = 0;
  if (switchPending_) {
    writeDirect_ = true;
    switchPending_ = false;
    if (splice_) splice_->rawWrite = true;
  }
  return Error::Ok;
}

IoResult VisionStream::write(const void* data, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (Error e = flushOut(); e != Error::Ok) return IoResult::fail(e);
  if (writeDirect_) return inner_->write(data, len);
  if (len == 0) return IoResult::ok(0);
  const size_t take = len < kMaxContent ? len : kMaxContent;
  padFrame(static_cast<const uint8_t*>(data), take);
  Error e = flushOut();
  if (e != Error::Ok && e != Error::Again) return IoResult::fail(e);
  return IoResult::ok(take);
}

Error VisionStream::flush() {
  Error e = flushOut();
  if (e != Error::Ok && e != Error::Again) return e;
  Error f = inner_->flush();
  return e == Error::Again ? Error::Again : f;
}

uint32_t VisionStream::pending() const {
  uint32_t p = inner_ ? inner_->pending() : 0;
  if (unsent()) p |= Event::Writable;
  if (readOff_ < decoded_.size() || failed_ != Error::Ok) p |= Event::Readable;
  return p;
}

void VisionStream::setInterest(uint32_t events) {
  if (inner_) inner_->setInterest(events | (inner_->pending()) | (unsent() ? Event::Writable : 0));
}

bool VisionStream::parse() {
  size_t p = 0;
  const size_t before = decoded_.size();
  while (true) {
    if (!uuidSkipped_) {
      if (in_.size() - p < 21) break;
      p += 16;
      uuidSkipped_ = true;
    }
    if (in_.size() - p < 1) break;
    const uint8_t command = in_[p];
    if (command > kDirect) {
      // Not a frame: what follows cannot be told from data, so nothing of
      // it goes on, and the stream ends as a failure, not as a whole.
      static LogThrottle throttle(30000);
      uint64_t held = 0;
      if (throttle.allow(name_, held))
        logWarn("{} the server sent bytes that are no Vision frame (command {}) after {} good bytes: the connection "
                "is cut there{}",
                name_.empty() ? "[vless]" : "[vless] '" + name_ + "'", command, goodBytes_ + (decoded_.size() - before),
                held ? fmt::format(" ({} more since)", held) : std::string());
      failed_ = Error::Proto;
      in_.clear();
      in_.shrink_to_fit();
      return true;
    }
    if (in_.size() - p < 5) break;
    const size_t content = (static_cast<size_t>(in_[p + 1]) << 8) | in_[p + 2];
    const size_t padding = (static_cast<size_t>(in_[p + 3]) << 8) | in_[p + 4];
    if (in_.size() - p < 5 + content + padding) break;
    const uint8_t* c = in_.data() + p + 5;
    if (content && isTlsRecord(c, content, 0x16)) innerHelloSeen_ = true;
    decoded_.insert(decoded_.end(), c, c + content);
    p += 5 + content + padding;
    if (command == kEnd || command == kDirect) {
      readMode_ = command == kEnd ? 1 : 2;
      decoded_.insert(decoded_.end(), in_.begin() + static_cast<ptrdiff_t>(p), in_.end());
      p = in_.size();
      if (command == kDirect && splice_) splice_->rawRead = true;
      break;
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(p));
  goodBytes_ += decoded_.size() - before;
  return readMode_ != 0 || decoded_.size() > before;
}

IoResult VisionStream::read(void* buf, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (len == 0) return IoResult::ok(0);
  while (true) {
    if (readOff_ < decoded_.size()) {
      size_t n = std::min(len, decoded_.size() - readOff_);
      std::memcpy(buf, decoded_.data() + readOff_, n);
      readOff_ += n;
      return IoResult::ok(n);
    }
    decoded_.clear();
    readOff_ = 0;
    if (failed_ != Error::Ok) return IoResult::fail(failed_);
    if (readMode_ != 0) return inner_->read(buf, len);
    if (parse()) continue;
    uint8_t chunk[kReadChunk];
    IoResult r = inner_->read(chunk, sizeof chunk);
    if (r.error == Error::Eof) break;
    if (r.error != Error::Ok || r.bytes == 0) return r.error == Error::Ok ? IoResult::fail(Error::Again) : r;
    in_.insert(in_.end(), chunk, chunk + r.bytes);
  }
  return IoResult::fail(in_.empty() ? Error::Eof : Error::Proto);
}

}  // namespace quor

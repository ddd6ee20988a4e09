#include "tunnel/snell/snell_obfs_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/encoding.h"
#include "core/random.h"

namespace quor {

namespace snell {

const ObfsIdentity& obfsIdentity() {
  static const ObfsIdentity id = [] {
    uint8_t r[18];
    fillRandom(r);
    ObfsIdentity i;
    i.webSocketKey = base64Encode(std::span<const uint8_t>(r, 16));
    i.userAgent = fmt::format("Mozilla/5.0 (Macintosh; Intel Mac OS X 10.{}; rv:64.0) Gecko/20100101 Firefox/{}.0",
                              r[16] % 6 + 9, r[17] % 43 + 22);
    return i;
  }();
  return id;
}

StreamPtr wrapObfs(StreamPtr stream, const SnellConfig& cfg) {
  if (!cfg.obfs || !stream) return stream;
  return std::make_unique<SnellObfsHttpStream>(std::move(stream),
                                               cfg.obfsHost.empty() ? kDefaultObfsHost : cfg.obfsHost);
}

}  // namespace snell

SnellObfsHttpStream::SnellObfsHttpStream(StreamPtr inner, std::string host)
    : WrappedStream(std::move(inner)), host_(std::move(host)) {}

Error SnellObfsHttpStream::pushOut() {
  while (outSent_ < out_.size()) {
    IoResult r = inner_->write(out_.data() + outSent_, out_.size() - outSent_);
    if (r.error != Error::Ok) return r.error;
    outSent_ += r.bytes;
  }
  out_.clear();
  outSent_ = 0;
  return Error::Ok;
}

IoResult SnellObfsHttpStream::write(const void* data, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (requestSent_) {
    Error e = pushOut();
    if (e != Error::Ok) return IoResult::fail(e);
    return inner_->write(data, len);
  }
  if (len == 0) return IoResult::ok(0);
  requestSent_ = true;
  const auto& id = snell::obfsIdentity();
  const std::string head = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Content-Length: {}\r\nSec-WebSocket-Key: {}\r\n\r\n",
      host_, id.userAgent, len, id.webSocketKey);
  out_.insert(out_.end(), head.begin(), head.end());
  const auto* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + len);
  Error e = pushOut();
  if (e == Error::Ok || e == Error::Again) return IoResult::ok(len);
  return IoResult::fail(e);
}

IoResult SnellObfsHttpStream::read(void* buf, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (leftoverRead_ < leftover_.size()) {
    const size_t n = std::min(len, leftover_.size() - leftoverRead_);
    std::memcpy(buf, leftover_.data() + leftoverRead_, n);
    leftoverRead_ += n;
    if (leftoverRead_ == leftover_.size()) {
      leftover_.clear();
      leftoverRead_ = 0;
    }
    return IoResult::ok(n);
  }
  if (responseSeen_) return inner_->read(buf, len);
  uint8_t tmp[kHeadReadSize];
  while (true) {
    IoResult r = inner_->read(tmp, sizeof tmp);
    if (r.error != Error::Ok) return IoResult::fail(r.error);
    for (size_t i = 0; i < r.bytes; ++i) {
      const uint8_t c = tmp[i];
      const uint8_t want = (matched_ % 2 == 0) ? '\r' : '\n';
      if (c == want) ++matched_;
      else matched_ = c == '\r' ? 1 : 0;
      if (matched_ == 4) {
        responseSeen_ = true;
        leftover_.assign(tmp + i + 1, tmp + r.bytes);
        leftoverRead_ = 0;
        if (leftover_.empty()) return inner_->read(buf, len);
        return read(buf, len);
      }
    }
  }
}

Error SnellObfsHttpStream::flush() {
  if (!inner_) return Error::Closed;
  Error e = pushOut();
  if (e != Error::Ok) return e;
  return inner_->flush();
}

Error SnellObfsHttpStream::shutdownWrite() {
  if (!inner_) return Error::Closed;
  Error e = pushOut();
  if (e != Error::Ok) return e;
  return inner_->shutdownWrite();
}

uint32_t SnellObfsHttpStream::pending() const {
  uint32_t bits = inner_ ? inner_->pending() : 0;
  if (outSent_ < out_.size()) bits |= Event::Writable;
  return bits;
}

void SnellObfsHttpStream::setInterest(uint32_t events) {
  if (inner_) inner_->setInterest(events | inner_->pending() | (outSent_ < out_.size() ? Event::Writable : 0));
}

}  // namespace quor

#include "tunnel/fenk/fenk_tls_datagram.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "tunnel/fenk/fenk_udp_frame.h"

namespace quor {

namespace {
constexpr size_t kCompactAfter = 262144;
constexpr size_t kTlsReadChunk = 16384;
}  // namespace

void FenkTlsPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<FenkTlsDatagram>(outbound_)));
}

FenkTlsDatagram::FenkTlsDatagram(FenkTokenOutbound* outbound)
    : outbound_(outbound),
      outboundAlive_(outbound->alive()),
      shape_(outbound->carrierKeys().shape),
      name_(outbound->name()) {
  reopen();
}

FenkTlsDatagram::~FenkTlsDatagram() {
  *alive_ = false;
  resetStream();
}

void FenkTlsDatagram::reopen() {
  if (opening_ || !*outboundAlive_) return;
  opening_ = true;
  std::shared_ptr<bool> alive = alive_;
  outbound_->dialUdp([this, alive](Result<StreamPtr> r) {
    if (*alive) attach(std::move(r));
  });
}

void FenkTlsDatagram::attach(Result<StreamPtr> r) {
  opening_ = false;
  if (!r) {
    if (r.error() == Error::Rejected) {
      logWarn("[fenk-udp] '{}' entry refused UDP (403): is udp.enabled off on the server?", name_);
      refused_ = true;
    } else {
      logDebug("[fenk-udp] '{}' opening the UDP stream failed: {}", name_, errorName(r.error()));
    }
    queued_.clear();
    return;
  }
  stream_ = r.take();
  std::shared_ptr<bool> alive = alive_;
  stream_->setReadyCallback([this, alive](uint32_t ev) {
    if (*alive) onStreamEvent(ev);
  });
  updateInterest();
  std::deque<Item> queued = std::move(queued_);
  queued_.clear();
  for (const Item& it : queued) appendFrame(it.first, it.second);
  const Error e = flushWrites();
  if (e != Error::Ok && e != Error::Again) {
    resetStream();
    return;
  }
  updateInterest();
}

void FenkTlsDatagram::updateInterest() {
  if (!stream_) return;
  stream_->setInterest(Event::Readable | (wbuf_.size() > wOff_ ? Event::Writable : 0));
}

IoResult FenkTlsDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  if (received_.empty()) return IoResult::fail(Error::Again);
  Item& it = received_.front();
  const size_t n = std::min(len, it.second.size());
  if (n) std::memcpy(buf, it.second.data(), n);
  sender = it.first;
  received_.pop_front();
  return IoResult::ok(n);
}

IoResult FenkTlsDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  if (refused_) return IoResult::ok(len);
  fenk::ByteSpan payload(static_cast<const uint8_t*>(data), len);
  if (stream_) {
    if (wbuf_.size() - wOff_ + len > kMaxUnsent) {
      logDebug("[fenk-udp] '{}' send queue full, dropped {} bytes to {}", name_, len, target.toString());
      return IoResult::ok(len);
    }
    const size_t before = wbuf_.size();
    appendFrame(target, payload);
    if (wbuf_.size() != before) {
      const Error e = flushWrites();
      if (e != Error::Ok && e != Error::Again) {
        resetStream();
      } else {
        updateInterest();
      }
    }
    return IoResult::ok(len);
  }
  if (queued_.size() >= kMaxQueued) queued_.pop_front();
  queued_.emplace_back(target, fenk::Bytes(payload.begin(), payload.end()));
  reopen();
  return IoResult::ok(len);
}

void FenkTlsDatagram::appendFrame(const Endpoint& target, fenk::ByteSpan payload) {
  const size_t s = target.socksAddrSize() + payload.size() + 3;
  size_t pad = 0;
  if (paddedFrames_ < shape_.shapedRecords && s <= 65534) {
    const int32_t p = fenk::framePadding(shape_, fenk::systemRng(), s);
    pad = std::min<size_t>(p < 0 ? 0 : size_t(p), 65535 - s);
  }
  if (fenk::appendUdpFrame(wbuf_, target, payload, pad)) {
    if (paddedFrames_ < shape_.shapedRecords) ++paddedFrames_;
  } else {
    logDebug("[fenk-udp] '{}' datagram of {} bytes to {} does not fit a frame, dropped", name_, payload.size(),
             target.toString());
  }
}

Error FenkTlsDatagram::flushWrites() {
  if (!stream_) return Error::Again;
  while (wOff_ < wbuf_.size()) {
    IoResult r = stream_->write(wbuf_.data() + wOff_, wbuf_.size() - wOff_);
    if (r.isOk() && r.bytes > 0) {
      wOff_ += r.bytes;
      continue;
    }
    if (r.isOk() || r.error == Error::Again) {
      if (wOff_ >= kCompactAfter) {
        wbuf_.erase(wbuf_.begin(), wbuf_.begin() + ptrdiff_t(wOff_));
        wOff_ = 0;
      }
      return Error::Again;
    }
    return r.error;
  }
  wbuf_.clear();
  wOff_ = 0;
  return stream_->flush();
}

void FenkTlsDatagram::onStreamEvent(uint32_t events) {
  if (!stream_) return;
  if (events & Event::Writable) {
    const Error e = flushWrites();
    if (e != Error::Ok && e != Error::Again) {
      resetStream();
      return;
    }
  }
  const size_t before = received_.size();
  bool grew = false;
  uint8_t chunk[kTlsReadChunk];
  while (stream_) {
    IoResult r = stream_->read(chunk, sizeof(chunk));
    if (r.error == Error::Again) break;
    if (!r.isOk() || r.bytes == 0) {
      const Error e = r.isOk() ? Error::Eof : r.error;
      logDebug("[fenk-udp] '{}' UDP stream ended ({}), will reopen on next send", name_, errorName(e));
      resetStream();
      break;
    }
    rbuf_.insert(rbuf_.end(), chunk, chunk + r.bytes);
    const size_t had = received_.size();
    if (!parseFrames()) {
      logDebug("[fenk-udp] '{}' malformed frame from server, resetting the stream", name_);
      resetStream();
      break;
    }
    if (received_.size() != had) grew = true;
  }
  if (stream_) updateInterest();
  if ((grew || received_.size() != before) && ready_) {
    ReadyCallback cb = ready_;
    cb(Event::Readable);
  }
}

bool FenkTlsDatagram::parseFrames() {
  while (true) {
    fenk::ParsedFrame f;
    const fenk::FrameParse r =
        fenk::parseUdpFrame(fenk::ByteSpan(rbuf_.data() + rOff_, rbuf_.size() - rOff_), f);
    if (r == fenk::FrameParse::Malformed) return false;
    if (r == fenk::FrameParse::NeedMore) break;
    if (r == fenk::FrameParse::Datagram) {
      if (received_.size() >= kMaxReceived) received_.pop_front();
      received_.emplace_back(f.peer, fenk::Bytes(f.payload.begin(), f.payload.end()));
    }
    rOff_ += f.size;
  }
  if (rOff_ == rbuf_.size()) {
    rbuf_.clear();
    rOff_ = 0;
  } else if (rOff_ >= kCompactAfter) {
    rbuf_.erase(rbuf_.begin(), rbuf_.begin() + ptrdiff_t(rOff_));
    rOff_ = 0;
  }
  return true;
}

void FenkTlsDatagram::resetStream() {
  if (stream_) {
    stream_->setInterest(0);
    stream_->setReadyCallback({});
    stream_.reset();
  }
  wbuf_.clear();
  wOff_ = 0;
  rbuf_.clear();
  rOff_ = 0;
}

}  // namespace quor

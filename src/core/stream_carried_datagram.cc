#include "core/stream_carried_datagram.h"

#include "core/log.h"
#include "core/stream_send_queue.h"

namespace quor {

StreamCarriedDatagram::StreamCarriedDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, const char* tag,
                                             size_t frameAllowance)
    : loop_(loop), dialer_(dialer), server_(std::move(server)), tag_(tag), frameAllowance_(frameAllowance) {}

StreamCarriedDatagram::~StreamCarriedDatagram() {
  *alive_ = false;
  unwatch();
  ready_ = nullptr;
}

void StreamCarriedDatagram::unwatch() {
  if (watching_) {
    if (tunnelVirtual_ && tunnel_) {
      tunnel_->setInterest(0);
      tunnel_->setReadyCallback({});
    } else if (tunnelFd_ != kInvalidSocket) {
      loop_.unwatch(tunnelFd_);
    }
  }
  watching_ = false;
  tunnelFd_ = kInvalidSocket;
}

IoResult StreamCarriedDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  return recvQueue_.popInto(buf, len, sender);
}

IoResult StreamCarriedDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult taken = IoResult::ok(len);
  if (failed_ || refuses(len, target)) return taken;
  if (!started_) {
    started_ = true;
    dialing_ = true;
    dialer_->dial(server_, [this, alive = alive_, first = target](Result<StreamPtr> r) {
      if (!*alive) return;  // the new connection closes with r
      onTunnelDialed(std::move(r), first);
    });
    if (failed_) return taken;
  }
  if (sendBuf_.size() - sendSent_ + frameAllowance_ + len > kSendLimit) {
    logDebug("[{}] send queue full, discarding {} bytes to {}", tag_, len, target.toString());
    return taken;
  }
  writeFrame(target, {static_cast<const uint8_t*>(data), len}, sendBuf_);
  if (!dialing_) {
    Error e = flushSend();
    if (e != Error::Ok && e != Error::Again) fail();
  }
  return taken;
}

void StreamCarriedDatagram::onTunnelDialed(Result<StreamPtr> r, const Endpoint& first) {
  if (failed_) return;
  if (!r) {
    logDebug("[{}] tunnel dial to server failed", tag_);
    fail();
    return;
  }
  tunnel_ = openTunnel(r.take(), first);
  dialing_ = false;
  tunnelVirtual_ = tunnel_->isVirtual();
  if (tunnelVirtual_) {
    tunnel_->setReadyCallback([this](uint32_t ev) { onEvent(ev); });
    tunnel_->setInterest(Event::Readable | Event::Writable);
  } else {
    Socket fd = tunnel_->pollHandle();
    if (fd == kInvalidSocket ||
        loop_.watch(fd, Event::Readable | Event::Writable, [this](Socket, uint32_t ev) { onEvent(ev); }) != Error::Ok) {
      fail();
      return;
    }
    tunnelFd_ = fd;
  }
  watching_ = true;
  // The first flush opens the session with its request; the frames follow.
  Error e = flushSend();
  if (e != Error::Ok && e != Error::Again) fail();
}

Error StreamCarriedDatagram::flushSend() {
  if (!tunnel_) return Error::Again;
  return flushSendQueue(*tunnel_, sendBuf_, sendSent_, kSendLimit);
}

void StreamCarriedDatagram::onEvent(uint32_t events) {
  if (failed_ || !tunnel_) return;
  const uint64_t before = received_;
  if (events & Event::Writable) {
    Error e = flushSend();
    if (e != Error::Ok && e != Error::Again) {
      fail();
      return;
    }
  }
  static thread_local std::vector<uint8_t> buf(65536);
  while (!failed_) {
    IoResult r = tunnel_->read(buf.data(), buf.size());
    if (r.error == Error::Ok && r.bytes > 0) {
      recvBuf_.insert(recvBuf_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.bytes));
      parseFrames();
      continue;
    }
    if (r.error == Error::Again) {
      if (watching_) {
        uint32_t want = Event::Readable;
        if (sendSent_ < sendBuf_.size() || (tunnel_->pending() & Event::Writable)) want |= Event::Writable;
        if (tunnelVirtual_) {
          tunnel_->setInterest(want);
        } else {
          loop_.modify(tunnelFd_, want);
        }
      }
      break;
    }
    fail();  // end of stream or an error: frames already queued stay readable
    break;
  }
  if (received_ != before && ready_) ready_(Event::Readable);
}

void StreamCarriedDatagram::parseFrames() {
  size_t used = 0;
  while (!failed_) {
    Endpoint from;
    std::span<const uint8_t> payload;
    int64_t n = readFrame(std::span<const uint8_t>(recvBuf_).subspan(used), from, payload);
    if (n == 0) break;
    if (n < 0) {
      logDebug("[{}] inbound frame format invalid, dropping tunnel", tag_);
      fail();
      return;
    }
    recvQueue_.push(std::move(from), std::vector<uint8_t>(payload.begin(), payload.end()));
    used += static_cast<size_t>(n);
    ++received_;
  }
  recvBuf_.erase(recvBuf_.begin(), recvBuf_.begin() + static_cast<ptrdiff_t>(used));
}

void StreamCarriedDatagram::fail() {
  failed_ = true;
  dialing_ = false;
  unwatch();
  if (tunnel_) loop_.post([t = std::shared_ptr<Stream>(std::move(tunnel_))] {});
  sendBuf_.clear();
  sendSent_ = 0;
  recvBuf_.clear();
}

}  // namespace quor

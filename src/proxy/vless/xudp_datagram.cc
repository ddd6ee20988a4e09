#include "proxy/vless/xudp_datagram.h"

#include "core/log.h"
#include "proxy/vless/vless_codec.h"

namespace quor {

XudpDatagram::~XudpDatagram() { close(); }

IoResult XudpDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult answer = IoResult::ok(len);
  if (out_.size() - sent_ + len + 64 > kSendLimit) {
    logDebug("[xudp] send queue is full, dropping {} bytes to {}", len, target.toString());
    return answer;
  }
  if (!encodeXudpFrame(!sessionOpen_, target, {static_cast<const uint8_t*>(data), len}, out_)) {
    logDebug("[xudp] cannot encode packet to {} ({} bytes), dropping", target.toString(), len);
    return answer;
  }
  if (!sessionOpen_) {
    firstDest_ = target;
    sessionOpen_ = true;
  }
  if (state_ == 0) {
    state_ = 1;
    std::shared_ptr<bool> alive = alive_;
    dial_([this, alive](Result<StreamPtr> r) {
      if (*alive) onDialed(std::move(r));
    });
  } else if (state_ == 2) {
    Error e = flushOut();
    if (e == Error::Ok || e == Error::Again) {
      updateInterest();
    } else {
      logDebug("[xudp] write failed: {}", errorName(e));
      close();
    }
  }
  return answer;
}

void XudpDatagram::onDialed(Result<StreamPtr> r) {
  if (!r || !r.value()) {
    logDebug("[xudp] tunnel dial failed: {}", r ? std::string_view("null stream") : errorName(r.error()));
    close();
    return;
  }
  tunnel_ = r.take();
  state_ = 2;
  tunnelVirtual_ = tunnel_->isVirtual();
  if (tunnelVirtual_) {
    tunnel_->setReadyCallback([this](uint32_t ev) { onTunnelEvent(ev); });
    tunnel_->setInterest(Event::Readable | Event::Writable);
  } else {
    Socket fd = tunnel_->pollHandle();
    if (fd == kInvalidSocket ||
        loop_.watch(fd, Event::Readable | Event::Writable, [this](Socket, uint32_t ev) { onTunnelEvent(ev); }) !=
            Error::Ok) {
      close();
      return;
    }
    tunnelFd_ = fd;
  }
  Error e = flushOut();
  if (e != Error::Ok && e != Error::Again) close();
}

Error XudpDatagram::flushOut() {
  if (!tunnel_) return Error::Again;
  Error f = tunnel_->flush();
  if (f != Error::Ok && f != Error::Again) return f;
  while (sent_ < out_.size()) {
    IoResult w = tunnel_->write(out_.data() + sent_, out_.size() - sent_);
    if (w.error == Error::Again) {
      if (sent_ >= kSendLimit) {
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(sent_));
        sent_ = 0;
      }
      return Error::Again;
    }
    if (w.error != Error::Ok) return w.error;
    sent_ += w.bytes;
  }
  out_.clear();
  sent_ = 0;
  return f;
}

void XudpDatagram::updateInterest() {
  if (!tunnel_) return;
  uint32_t want = Event::Readable;
  if (sent_ < out_.size() || (tunnel_->pending() & Event::Writable)) want |= Event::Writable;
  if (tunnelVirtual_) {
    tunnel_->setInterest(want);
  } else if (tunnelFd_ != kInvalidSocket) {
    loop_.modify(tunnelFd_, want);
  }
}

void XudpDatagram::onTunnelEvent(uint32_t events) {
  if (!tunnel_) return;
  const uint64_t before = received_;
  if (events & Event::Writable) {
    Error e = flushOut();
    if (e != Error::Ok && e != Error::Again) {
      logDebug("[xudp] write failed: {}", errorName(e));
      close();
      return;
    }
  }
  static thread_local std::vector<uint8_t> buf(65536);
  while (tunnel_) {
    IoResult r = tunnel_->read(buf.data(), buf.size());
    if (r.error == Error::Again || (r.error == Error::Ok && r.bytes == 0)) {
      updateInterest();
      break;
    }
    if (r.error != Error::Ok) {
      logDebug("[xudp] tunnel closed: {}", errorName(r.error));
      close();
      break;
    }
    in_.insert(in_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.bytes));
    if (!parseIncoming()) {
      close();
      break;
    }
  }
  if (received_ != before && ready_) ready_(Event::Readable);
}

bool XudpDatagram::parseIncoming() {
  size_t used = 0;
  bool keep = true;
  while (keep) {
    XudpFrame f;
    int64_t n = decodeXudpFrame(std::span<const uint8_t>(in_).subspan(used), f);
    if (n == 0) break;
    if (n < 0) {
      logDebug("[xudp] malformed frame from server, closing tunnel");
      return false;
    }
    used += static_cast<size_t>(n);
    if (f.status == xudp::kEnd) {
      logDebug("[xudp] server ended the session{}", (f.option & xudp::kOptError) ? " (error)" : "");
      return false;
    }
    if (f.status == xudp::kKeepAlive || !(f.option & xudp::kOptData)) continue;
    recvQueue_.push(f.hasAddress ? f.address : firstDest_, std::vector<uint8_t>(f.data.begin(), f.data.end()));
    ++received_;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(used));
  return true;
}

void XudpDatagram::close() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  if (tunnel_ && tunnelVirtual_) {
    tunnel_->setReadyCallback({});
  } else if (tunnelFd_ != kInvalidSocket) {
    loop_.unwatch(tunnelFd_);
  }
  // Often closed from inside the tunnel's own callback: destroy it later.
  if (tunnel_) loop_.post([t = std::shared_ptr<Stream>(std::move(tunnel_))] {});
  tunnelFd_ = kInvalidSocket;
  tunnelVirtual_ = false;
  state_ = 0;
  sessionOpen_ = false;
  out_.clear();
  sent_ = 0;
  in_.clear();
}

}  // namespace quor

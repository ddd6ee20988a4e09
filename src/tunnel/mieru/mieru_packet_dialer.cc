#include "tunnel/mieru/mieru_packet_dialer.h"

#include "core/log.h"
#include "core/stream_send_queue.h"
#include "tunnel/mieru/mieru_codec.h"
#include "tunnel/mieru/mieru_stream.h"

namespace quor {

void MieruPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<MieruDatagram>(loop_, s_)));
}

MieruDatagram::MieruDatagram(EventLoop& loop, MieruUdpSettings s) : loop_(loop), s_(std::move(s)) {}

MieruDatagram::~MieruDatagram() {
  *alive_ = false;
  unwatch();
  receiver_ = nullptr;
}

void MieruDatagram::unwatch() {
  if (watching_) {
    watching_ = false;
    if (tunnelVirtual_ && tunnel_) {
      tunnel_->setInterest(0);
      tunnel_->setReadyCallback({});
    } else if (tunnelSocket_ != kInvalidSocket) {
      loop_.unwatch(tunnelSocket_);
    }
  }
  tunnelSocket_ = kInvalidSocket;
}

IoResult MieruDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  return recvQueue_.popInto(buf, len, sender);
}

IoResult MieruDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult taken = IoResult::ok(len);
  if (len + kFrameAllowance > 65535) {
    logDebug("[mieru-udp] datagram {} bytes exceeds frame limit, discarding", len);
    return taken;
  }
  if (failed_) return taken;
  if (!dialStarted_) {
    dialStarted_ = true;
    connecting_ = true;
    s_.dialer->dial(s_.server, [this, alive = alive_, first = target](Result<StreamPtr> r) {
      if (!*alive) return;  // the new connection closes with r
      onTunnelDialed(std::move(r), first);
    });
    if (failed_) return taken;
  }
  if (sendBuf_.size() - sendSent_ + len + kFrameAllowance > kSendLimit) {
    logDebug("[mieru-udp] send queue full, discarding {} bytes to {}", len, target.toString());
    return taken;
  }
  mieru::writeUdpFrame(sendBuf_, target, {static_cast<const uint8_t*>(data), len});
  if (!connecting_) {
    Error e = flushSend();
    if (e != Error::Ok && e != Error::Again) fail();
  }
  return taken;
}

void MieruDatagram::onTunnelDialed(Result<StreamPtr> r, const Endpoint& first) {
  if (failed_) return;
  if (!r) {
    logDebug("[mieru-udp] tunnel dial to server failed");
    fail();
    return;
  }
  // The session's request names the destination of the datagram that opened it.
  tunnel_ = std::make_unique<MieruStream>(r.take(), s_.username, s_.hashedPassword, first,
                                          MieruStream::kUdpAssociate, s_.pattern, &loop_);
  connecting_ = false;
  tunnelSocket_ = tunnel_->socket();
  tunnelVirtual_ = tunnel_->isVirtual();
  if (tunnelVirtual_) {
    tunnel_->setReadyCallback([this](uint32_t ev) { onEvent(ev); });
    tunnel_->setInterest(Event::Readable | Event::Writable);
  } else {
    tunnelSocket_ = tunnel_->pollHandle();
    if (tunnelSocket_ == kInvalidSocket ||
        loop_.watch(tunnelSocket_, Event::Readable | Event::Writable, [this](Socket, uint32_t ev) { onEvent(ev); }) !=
            Error::Ok) {
      tunnelSocket_ = kInvalidSocket;
      fail();
      return;
    }
  }
  watching_ = true;
  // The first flush opens the session with the request alone; the frames follow as data.
  Error e = flushSend();
  if (e != Error::Ok && e != Error::Again) fail();
}

Error MieruDatagram::flushSend() {
  if (!tunnel_) return Error::Again;
  return flushSendQueue(*tunnel_, sendBuf_, sendSent_, kSendLimit);
}

void MieruDatagram::onEvent(uint32_t events) {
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
    if (r.error == Error::Ok) {
      recvBuf_.insert(recvBuf_.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.bytes));
      parseFrames();
      continue;
    }
    if (r.error == Error::Again) break;
    fail();  // Eof or an error: frames already queued stay readable
    break;
  }
  if (!failed_ && watching_) {
    uint32_t want = Event::Readable;
    if (sendSent_ < sendBuf_.size() || (tunnel_->pending() & Event::Writable)) want |= Event::Writable;
    if (tunnelVirtual_) tunnel_->setInterest(want);
    else loop_.modify(tunnelSocket_, want);
  }
  if (received_ != before && receiver_) receiver_(Event::Readable);
}

void MieruDatagram::parseFrames() {
  size_t used = 0;
  while (!failed_) {
    Endpoint from;
    std::span<const uint8_t> payload;
    int64_t n = mieru::parseUdpFrame(std::span<const uint8_t>(recvBuf_).subspan(used), from, payload);
    if (n == 0) break;
    if (n < 0) {
      logDebug("[mieru-udp] inbound frame format invalid, dropping tunnel");
      fail();
      return;
    }
    recvQueue_.push(std::move(from), std::vector<uint8_t>(payload.begin(), payload.end()));
    used += static_cast<size_t>(n);
    ++received_;
  }
  recvBuf_.erase(recvBuf_.begin(), recvBuf_.begin() + static_cast<ptrdiff_t>(used));
}

// Final: later sends are dropped, never written to a half-dead tunnel. The
// tunnel goes after this callback returns (its destructor sends CloseRequest).
void MieruDatagram::fail() {
  failed_ = true;
  connecting_ = false;
  unwatch();
  if (tunnel_) loop_.post([t = std::shared_ptr<Stream>(std::move(tunnel_))] {});
  sendBuf_.clear();
  sendSent_ = 0;
  recvBuf_.clear();
}

}  // namespace quor

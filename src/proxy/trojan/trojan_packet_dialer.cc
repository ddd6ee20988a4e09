#include "proxy/trojan/trojan_packet_dialer.h"

#include "core/log.h"
#include "core/stream_send_queue.h"
#include "core/socks_addr.h"
#include "proxy/trojan/trojan_codec.h"
#include "proxy/trojan/trojan_stream.h"

namespace quor {

void TrojanPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<TrojanDatagram>(loop_, dialer_, server_, token_)));
}

TrojanDatagram::TrojanDatagram(EventLoop& loop, Dialer* dialer, Endpoint server, std::string token)
    : loop_(loop), dialer_(dialer), server_(std::move(server)), token_(std::move(token)) {}

TrojanDatagram::~TrojanDatagram() {
  *alive_ = false;
  unwatch();
  ready_ = nullptr;
}

void TrojanDatagram::unwatch() {
  if (tunnel_ && tunnelVirtual_) {
    tunnel_->setInterest(0);
    tunnel_->setReadyCallback({});
  } else if (tunnelFd_ != kInvalidSocket) {
    loop_.unwatch(tunnelFd_);
  }
  ready_flag_ = false;
  tunnelFd_ = kInvalidSocket;
}

IoResult TrojanDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) { return recvQueue_.popInto(buf, len, sender); }

IoResult TrojanDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult sent = IoResult::ok(len);
  if (len >= 65536) {
    logDebug("[trojan-udp] datagram {} bytes exceeds frame limit, discarding", len);
    return sent;
  }
  if (failed_) return sent;
  if (!isCarriableTarget(target)) {
    logDebug("[trojan-udp] discarding datagram to a host name that cannot be carried");
    return sent;
  }
  if (!started_) {
    started_ = true;
    dialing_ = true;
    std::shared_ptr<bool> alive = alive_;
    dialer_->dial(server_, [this, alive, first = target](Result<StreamPtr> r) {
      if (!*alive) return;
      onTunnelDialed(std::move(r), first);
    });
    if (failed_) return sent;
  }
  if (sendBuf_.size() - sendBufWritten_ + kMaxFrameHeader + len > kSendLimit) {
    logDebug("[trojan-udp] send queue full, discarding {} bytes to {}", len, target.toString());
    return sent;
  }
  writeTrojanUdpFrame(target, {static_cast<const uint8_t*>(data), len}, sendBuf_);
  if (!dialing_) {
    Error e = flushSend();
    if (e != Error::Ok && e != Error::Again) fail();
  }
  return sent;
}

void TrojanDatagram::onTunnelDialed(Result<StreamPtr> r, const Endpoint& first) {
  if (failed_) return;
  if (!r) {
    logDebug("[trojan-udp] tunnel dial to server failed");
    fail();
    return;
  }
  tunnel_ = std::make_unique<TrojanStream>(r.take(), token_, first, TrojanStream::kUdp);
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
  ready_flag_ = true;
  Error e = flushSend();
  if (e != Error::Ok && e != Error::Again) fail();
}

Error TrojanDatagram::flushSend() {
  if (!tunnel_) return Error::Again;
  return flushSendQueue(*tunnel_, sendBuf_, sendBufWritten_, kSendLimit);
}

void TrojanDatagram::onEvent(uint32_t events) {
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
      if (ready_flag_) {
        uint32_t want = Event::Readable;
        if (sendBufWritten_ < sendBuf_.size() || (tunnel_->pending() & Event::Writable)) want |= Event::Writable;
        if (tunnelVirtual_) {
          tunnel_->setInterest(want);
        } else {
          loop_.modify(tunnelFd_, want);
        }
      }
      break;
    }
    fail();
    break;
  }
  if (received_ != before && ready_) ready_(Event::Readable);
}

void TrojanDatagram::parseFrames() {
  size_t used = 0;
  while (true) {
    Endpoint from;
    std::span<const uint8_t> payload;
    int64_t n = readTrojanUdpFrame(std::span<const uint8_t>(recvBuf_).subspan(used), from, payload);
    if (n == 0) break;
    if (n < 0) {
      logDebug("[trojan-udp] inbound frame format invalid, dropping tunnel");
      fail();
      return;
    }
    recvQueue_.push(std::move(from), std::vector<uint8_t>(payload.begin(), payload.end()));
    used += static_cast<size_t>(n);
    ++received_;
  }
  recvBuf_.erase(recvBuf_.begin(), recvBuf_.begin() + static_cast<ptrdiff_t>(used));
}

void TrojanDatagram::fail() {
  failed_ = true;
  dialing_ = false;
  unwatch();
  if (tunnel_) loop_.post([t = std::shared_ptr<Stream>(std::move(tunnel_))] {});
  sendBuf_.clear();
  sendBufWritten_ = 0;
}

}  // namespace quor

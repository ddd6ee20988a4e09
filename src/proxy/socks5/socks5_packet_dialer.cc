#include "proxy/socks5/socks5_packet_dialer.h"

#include <sys/socket.h>

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/socks_addr.h"
#include "core/udp_socket.h"
#include "proxy/socks5/socks5_handshake.h"

namespace quor {

namespace {

// Empty (a host name was answered), not an address, or all zeros.
bool isUnspecifiedIp(const std::string& ip) {
  uint8_t a[16];
  bool v6 = false;
  if (ip.empty() || !parseIp(ip, a, v6)) return true;
  for (uint8_t b : a)
    if (b) return false;
  return true;
}

}  // namespace

void Socks5PacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<Socks5Datagram>(loop_, dialer_, server_, credentials_, underlying_)));
}

Socks5Datagram::Socks5Datagram(EventLoop& loop, Dialer* dialer, Endpoint server, Credentials credentials,
                               std::shared_ptr<PacketDialer> underlying)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      credentials_(std::move(credentials)),
      underlying_(std::move(underlying)) {}

Socks5Datagram::~Socks5Datagram() {
  *alive_ = false;
  unregister();
  if (timer_) loop_.cancelTimer(timer_);
}

void Socks5Datagram::unregister() {
  if (udpSocket_ != kInvalidSocket) loop_.unwatch(udpSocket_);
  udpSocket_ = kInvalidSocket;
  if (controlSocket_ != kInvalidSocket) loop_.unwatch(controlSocket_);
  controlSocket_ = kInvalidSocket;
  if (control_ && controlVirtual_) {
    control_->setInterest(0);
    control_->setReadyCallback({});
  }
  if (udp_ && udp_->isVirtual()) udp_->setReadyCallback({});
}

IoResult Socks5Datagram::recvFrom(void* buf, size_t len, Endpoint& sender) { return recvQueue_.popInto(buf, len, sender); }

IoResult Socks5Datagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult sent = IoResult::ok(len);
  if (closed_) return sent;
  if (!started_) {
    started_ = true;
    start();
    if (closed_) return sent;
  }
  auto* p = static_cast<const uint8_t*>(data);
  if (!established_) {
    sendQueue_.push(target, std::vector<uint8_t>(p, p + len));
    return sent;
  }
  if (!isCarriableTarget(target)) {
    logDebug("[socks5-udp] discarding datagram to a host name that cannot be carried");
    return sent;
  }
  std::vector<uint8_t> pkt = {0, 0, 0};
  writeSocksAddr(pkt, target);
  pkt.insert(pkt.end(), p, p + len);
  udp_->sendTo(pkt.data(), pkt.size(), relay_);
  return sent;
}

void Socks5Datagram::start() {
  std::shared_ptr<bool> alive = alive_;
  dialer_->dial(server_, [this, alive](Result<StreamPtr> r) {
    if (!*alive) return;
    onDialed(std::move(r));
  });
}

void Socks5Datagram::setControlInterest(uint32_t interest) {
  if (controlVirtual_) {
    control_->setInterest(interest);
  } else if (controlSocket_ != kInvalidSocket) {
    loop_.modify(controlSocket_, interest);
  }
}

void Socks5Datagram::onDialed(Result<StreamPtr> r) {
  if (closed_) return;
  if (!r) {
    logDebug("[socks5-udp] control connection dial to upstream failed");
    fail();
    return;
  }
  control_ = r.take();
  controlVirtual_ = control_->isVirtual();
  if (!controlVirtual_) {
    controlSocket_ = control_->pollHandle();
    if (controlSocket_ == kInvalidSocket) {
      fail();
      return;
    }
  }
  handshake_ = std::make_unique<Socks5Handshake>(*control_, Endpoint::fromIp("0.0.0.0", 0, false),
                                                 Socks5Handshake::kUdpAssociate, credentials_);
  if (controlVirtual_) {
    control_->setReadyCallback([this](uint32_t ev) { onControlEvent(ev); });
    control_->setInterest(Event::Readable | Event::Writable);
  } else if (loop_.watch(controlSocket_, Event::Readable | Event::Writable,
                         [this](Socket, uint32_t ev) { onControlEvent(ev); }) != Error::Ok) {
    controlSocket_ = kInvalidSocket;
    fail();
    return;
  }
  timer_ = loop_.addTimer(kAssociateTimeoutMs, [this] {
    timer_ = 0;
    if (established_ || closed_) return;
    logDebug("[socks5-udp] UDP ASSOCIATE handshake timeout");
    fail();
  });
  stepHandshake();
}

void Socks5Datagram::stepHandshake() {
  if (!handshake_) return;
  Error e = handshake_->step();
  if (e == Error::Again) {
    setControlInterest(handshake_->interest());
    return;
  }
  if (e != Error::Ok) {
    logDebug("[socks5-udp] UDP ASSOCIATE failed: {}", errorName(e));
    fail();
    return;
  }
  onAssociated();
}

void Socks5Datagram::onControlEvent(uint32_t events) {
  if (closed_ || !control_) return;
  if (handshake_) {
    stepHandshake();
    return;
  }
  if (!(events & Event::Readable)) return;
  uint8_t buf[256];
  while (true) {
    IoResult r = control_->read(buf, sizeof buf);
    if (r.error == Error::Ok && r.bytes > 0) continue;
    if (r.error == Error::Again) return;
    logDebug("[socks5-udp] control connection closed, UDP association invalidated");
    fail();
    return;
  }
}

void Socks5Datagram::onAssociated() {
  relay_ = handshake_->bound();
  handshake_.reset();
  if (timer_) loop_.cancelTimer(timer_);
  timer_ = 0;
  if (relay_.port == 0) {
    logDebug("[socks5-udp] upstream returned relay port 0, association invalid");
    fail();
    return;
  }
  if (relay_.ip.empty() || isUnspecifiedIp(relay_.ip)) {
    const uint16_t port = relay_.port;
    if (underlying_) {
      relay_ = server_;
      relay_.port = port;
    } else {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      Socket s = controlVirtual_ ? kInvalidSocket : control_->socket();
      Endpoint peer;
      if (s != kInvalidSocket && ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
        peer = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
      if (peer.ip.empty()) {
        logDebug("[socks5-udp] upstream gave no relay address and control connection peer is unavailable");
        fail();
        return;
      }
      relay_ = peer;
      relay_.port = port;
    }
  }
  setControlInterest(Event::Readable);
  if (underlying_) {
    std::shared_ptr<bool> alive = alive_;
    underlying_->dial(relay_, [this, alive](Result<DatagramPtr> r) {
      if (!*alive || closed_) return;
      if (!r) {
        logDebug("[socks5-udp] underlying proxy cannot forward UDP to relay {}", relay_.toString());
        fail();
        return;
      }
      attachUdp(r.take());
    });
    return;
  }
  attachUdp(UdpSocket::open(relay_.ipv6, 0, false));
}

void Socks5Datagram::attachUdp(DatagramPtr udp) {
  if (udp_ && udp_->isVirtual()) udp_->setReadyCallback({});
  if (udpSocket_ != kInvalidSocket) loop_.unwatch(udpSocket_);
  udpSocket_ = kInvalidSocket;
  udp_ = std::move(udp);
  if (!udp_) {
    fail();
    return;
  }
  if (udp_->isVirtual()) {
    udp_->setReadyCallback([this](uint32_t ev) { onUdpReadable(ev); });
  } else {
    Socket s = udp_->socket();
    if (s == kInvalidSocket ||
        loop_.watch(s, Event::Readable, [this](Socket, uint32_t ev) { onUdpReadable(ev); }) != Error::Ok) {
      fail();
      return;
    }
    udpSocket_ = s;
  }
  established_ = true;
  logDebug("[socks5-udp] UDP association established, relay {}", relay_.toString());
  while (!sendQueue_.empty() && !closed_) {
    QueuedDatagram d = std::move(sendQueue_.front());
    sendQueue_.pop();
    sendTo(d.payload.data(), d.payload.size(), d.endpoint);
  }
}

void Socks5Datagram::onUdpReadable(uint32_t events) {
  if (closed_ || !udp_ || !(events & Event::Readable)) return;
  static thread_local std::vector<uint8_t> buf(65536);
  bool queued = false;
  while (true) {
    Endpoint from;
    IoResult r = udp_->recvFrom(buf.data(), buf.size(), from);
    if (r.error != Error::Ok) break;
    if (!relay_.ip.empty() && from.ip != relay_.ip) {
      logDebug("[socks5-udp] discarding packet from {} (not relay {})", from.toString(), relay_.toString());
      continue;
    }
    if (r.bytes < 3) continue;
    if (buf[2] != 0) {
      logDebug("[socks5-udp] discarding fragmented packet (FRAG!=0)");
      continue;
    }
    Endpoint src;
    int64_t n = readSocksAddr(std::span<const uint8_t>(buf.data() + 3, r.bytes - 3), src);
    if (n <= 0) {
      logDebug("[socks5-udp] discarding inbound packet with invalid header ({} bytes)", r.bytes);
      continue;
    }
    const uint8_t* payload = buf.data() + 3 + n;
    const uint8_t* end = buf.data() + r.bytes;
    recvQueue_.push(std::move(src), std::vector<uint8_t>(payload, end));
    queued = true;
  }
  if (queued && ready_) ready_(Event::Readable);
}

void Socks5Datagram::fail() {
  established_ = false;
  closed_ = true;
  if (timer_) loop_.cancelTimer(timer_);
  timer_ = 0;
  unregister();
  handshake_.reset();
  // Failing may run inside the stream's or datagram's own callback: they go
  // on a later turn.
  if (control_) loop_.post([c = std::shared_ptr<Stream>(std::move(control_))] {});
  if (udp_) loop_.post([u = std::shared_ptr<Datagram>(std::move(udp_))] {});
  sendQueue_.clear();
}

}  // namespace quor

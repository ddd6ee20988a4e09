#include "quicproxy/udp_hop_datagram.h"

#include <cstring>

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/udp_socket.h"

namespace quor {

std::unique_ptr<UdpHopDatagram> UdpHopDatagram::create(EventLoop& loop, std::string serverIp, bool ipv6,
                                                       PortRanges ranges, uint32_t intervalMs,
                                                       const std::string& name) {
  if (serverIp.empty() || intervalMs == 0 || ranges.empty()) return nullptr;
  auto d = std::make_unique<UdpHopDatagram>(Private{}, loop, std::move(serverIp), ipv6, std::move(ranges), intervalMs,
                                            name);
  if (d->total_ == 0) return nullptr;
  d->current_ = d->openSocket();
  if (!d->current_) return nullptr;
  d->port_ = d->pickPort();
  d->armTimer();
  return d;
}

UdpHopDatagram::UdpHopDatagram(Private, EventLoop& loop, std::string serverIp, bool ipv6, PortRanges ranges,
                               uint32_t intervalMs, const std::string& name)
    : loop_(loop), serverIp_(std::move(serverIp)), ipv6_(ipv6), ranges_(std::move(ranges)), intervalMs_(intervalMs) {
  tag_ = name.empty() ? "[udphop]" : "[udphop '" + name + "']";
  bool v6 = false;
  parseIp(serverIp_, serverRaw_, v6);
  for (auto [lo, hi] : ranges_.ranges) {
    if (lo != 0 && hi >= lo) total_ += uint64_t(hi) - lo + 1;
  }
  std::random_device rd;
  rng_.seed(rd());
}

UdpHopDatagram::~UdpHopDatagram() {
  *alive_ = false;
  if (timer_) loop_.cancelTimer(timer_);
  if (current_) loop_.unwatch(current_->socket());
  if (previous_) loop_.unwatch(previous_->socket());
  ready_ = nullptr;
}

DatagramPtr UdpHopDatagram::openSocket() {
  DatagramPtr s = UdpSocket::open(ipv6_, 0, false);
  if (!s) return nullptr;
  std::weak_ptr<bool> alive = alive_;
  if (loop_.watch(s->socket(), Event::Readable, [this, alive](Socket, uint32_t) {
        if (alive.lock()) onReadable();
      }) != Error::Ok) {
    return nullptr;
  }
  return s;
}

uint16_t UdpHopDatagram::pickPort() {
  uint64_t i = rng_() % total_;
  uint16_t p = ranges_.portAt(i);
  if (p != port_ || total_ == 1) return p;
  i = (rng_() % (total_ - 1) + i + 1) % total_;
  return ranges_.portAt(i);  // equal again only with overlapping ranges: the same port stays
}

void UdpHopDatagram::armTimer() {
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_.addTimer(intervalMs_, [this, alive] {
    if (!alive.lock()) return;
    timer_ = 0;
    hop();
    armTimer();
  });
}

void UdpHopDatagram::hop() {
  DatagramPtr s = openSocket();
  if (!s) {
    logWarn("{} failed to open new socket, skipping hop this round (still on {})", tag_, port_);
    return;
  }
  if (previous_) loop_.unwatch(previous_->socket());
  previous_ = std::move(current_);
  current_ = std::move(s);
  uint16_t old = port_;
  port_ = pickPort();
  logDebug("{} port hop {} → {}", tag_, old, port_);
}

IoResult UdpHopDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  reportedPort_ = target.port;
  if (!current_) return IoResult::ok(len);
  IoResult r = current_->sendTo(data, len, Endpoint::fromIp(serverIp_, port_, ipv6_));
  // A packet the socket refused is lost, as on the wire; QUIC resends it.
  if (!r.isOk()) return IoResult::ok(len);
  return r;
}

IoResult UdpHopDatagram::readFrom(Datagram* d, void* buf, size_t len, Endpoint& sender) {
  for (;;) {
    IoResult r = d->recvFrom(buf, len, sender);
    if (!r.isOk()) return r;
    // Compared as addresses: the profile's literal need not be canonical.
    uint8_t raw[16];
    bool v6 = false;
    if (parseIp(sender.ip, raw, v6) && v6 == ipv6_ && std::memcmp(raw, serverRaw_, 16) == 0) {
      sender.port = reportedPort_;
      return r;
    }
  }
}

IoResult UdpHopDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  for (Datagram* d : {current_.get(), previous_.get()}) {
    if (!d) continue;
    IoResult r = readFrom(d, buf, len, sender);
    if (r.isOk()) return r;
  }
  return IoResult::fail(Error::Again);
}

void UdpHopDatagram::onReadable() {
  if (ready_) {
    ready_(Event::Readable);
    return;
  }
  uint8_t buf[2048];
  Endpoint from;
  while (recvFrom(buf, sizeof(buf), from).isOk()) {
  }
}

}  // namespace quor

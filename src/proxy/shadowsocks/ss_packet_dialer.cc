#include "proxy/shadowsocks/ss_packet_dialer.h"

#include "core/log.h"
#include "core/log_throttle.h"
#include "core/udp_socket.h"

namespace quor {

void SsPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<SsDatagram>(loop_, resolver_, server_, method_, masterKey_, underlying_)));
}

SsDatagram::SsDatagram(EventLoop& loop, Resolver* resolver, Endpoint server, SsMethod method,
                       std::vector<uint8_t> masterKey, std::shared_ptr<PacketDialer> underlying)
    : loop_(loop),
      resolver_(resolver),
      server_(std::move(server)),
      underlying_(std::move(underlying)),
      codec_(std::move(method), std::move(masterKey)) {}

SsDatagram::~SsDatagram() {
  *alive_ = false;
  stopWatching();
}

void SsDatagram::stopWatching() {
  if (watchedFd_ != kInvalidSocket) loop_.unwatch(watchedFd_);
  watchedFd_ = kInvalidSocket;
  if (socket_ && socket_->isVirtual()) socket_->setReadyCallback({});
}

IoResult SsDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) { return recvQueue_.popInto(buf, len, sender); }

IoResult SsDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult sent = IoResult::ok(len);
  if (failed_) return sent;
  if (!started_) {
    start();
    if (failed_) return sent;
  }
  auto* p = static_cast<const uint8_t*>(data);
  if (!ready_flag_) {
    sendQueue_.push(target, std::vector<uint8_t>(p, p + len));
    return sent;
  }
  sendNow(target, {p, len}, false);
  return sent;
}

void SsDatagram::sendNow(const Endpoint& target, std::span<const uint8_t> payload, bool quiet) {
  if (!codec_.encode(target, payload, packet_)) {
    if (!quiet) logDebug("[ss-udp] failed to encode packet for {}, discarding", target.toString());
    return;
  }
  socket_->sendTo(packet_.data(), packet_.size(), peer_);
}

void SsDatagram::start() {
  started_ = true;
  if (server_.isDomain() && !underlying_) {
    if (!resolver_) {
      logDebug("[ss-udp] server is a domain but no resolver available");
      fail();
      return;
    }
    opening_ = true;
    std::shared_ptr<bool> alive = alive_;
    resolver_->resolve(server_.host, server_.port, [this, alive](Result<std::vector<Endpoint>> r) {
      if (!*alive) return;
      opening_ = false;
      if (failed_) return;
      if (!r || r->empty()) {
        logDebug("[ss-udp] server address resolution failed");
        fail();
        return;
      }
      openSocket(r->front());
    });
    return;
  }
  openSocket(server_);
}

void SsDatagram::openSocket(const Endpoint& ep) {
  if (!underlying_) {
    attach(ep, UdpSocket::open(ep.ipv6, 0, false));
    return;
  }
  opening_ = true;
  std::shared_ptr<bool> alive = alive_;
  underlying_->dial(ep, [this, alive, ep](Result<DatagramPtr> r) {
    if (!*alive) return;
    opening_ = false;
    if (failed_) return;
    if (!r) {
      logDebug("[ss-udp] underlying proxy cannot forward UDP to {}", ep.toString());
      fail();
      return;
    }
    attach(ep, r.take());
  });
}

void SsDatagram::attach(const Endpoint& ep, DatagramPtr socket) {
  if (failed_) return;
  peer_ = ep;
  socket_ = std::move(socket);
  if (!socket_) {
    fail();
    return;
  }
  if (socket_->isVirtual()) {
    socket_->setReadyCallback([this](uint32_t ev) { onReadable(ev); });
  } else {
    Socket s = socket_->socket();
    if (s == kInvalidSocket ||
        loop_.watch(s, Event::Readable, [this](Socket, uint32_t ev) { onReadable(ev); }) != Error::Ok) {
      fail();
      return;
    }
    watchedFd_ = s;
  }
  ready_flag_ = true;
  while (!sendQueue_.empty() && !failed_) {
    QueuedDatagram d = std::move(sendQueue_.front());
    sendQueue_.pop();
    sendNow(d.endpoint, d.payload, true);
  }
}

void SsDatagram::onReadable(uint32_t events) {
  if (!(events & Event::Readable) || failed_ || !socket_) return;
  static thread_local std::vector<uint8_t> buf(65536);
  bool queued = false;
  while (true) {
    Endpoint sender;
    IoResult r = socket_->recvFrom(buf.data(), buf.size(), sender);
    if (r.error != Error::Ok) break;
    Endpoint from;
    std::vector<uint8_t> payload;
    if (!codec_.decode({buf.data(), r.bytes}, from, payload)) {
      logDebug("[ss-udp] discarding undecryptable/malformed inbound packet ({} bytes)", r.bytes);
      static LogThrottle throttle(30000);
      uint64_t held = 0;
      if (throttle.allow(server_.toString(), held))
        logWarn("[ss-udp] packets from {} do not authenticate: wrong password or cipher?{}", server_.toString(),
                held ? fmt::format(" ({} more since)", held) : std::string());
      continue;
    }
    recvQueue_.push(std::move(from), std::move(payload));
    queued = true;
  }
  if (queued && ready_) ready_(Event::Readable);
}

void SsDatagram::fail() {
  ready_flag_ = false;
  opening_ = false;
  failed_ = true;
  stopWatching();
  if (socket_) loop_.post([s = std::shared_ptr<Datagram>(std::move(socket_))] {});
  sendQueue_.clear();
}

}  // namespace quor

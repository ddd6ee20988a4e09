#include "tunnel/fenk/fenk_datagram.h"

#include <cstring>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/socks_addr.h"
#include "core/udp_socket.h"
#include "core/wall_clock.h"
#include "tunnel/fenk/fenk_hello.h"

namespace quor {

using namespace fenk;

namespace {
constexpr size_t kMaxQueued = 32;
constexpr size_t kMaxReceived = 256;
constexpr uint32_t kHandshakeTimeoutMs = 5000;
constexpr uint64_t kUnusedSessionMs = 5000;
constexpr uint64_t kStaleSessionMs = 90000;
constexpr uint64_t kSilenceMs = 15000;
constexpr uint32_t kTickMs = 500;
constexpr uint32_t kPingIntervalMs = 1000;
constexpr int kPingTries = 3;
constexpr uint64_t kFallbackMs = 600000;
constexpr uint16_t kQuicMinLimit = 1246;
constexpr size_t kReadBuffer = 65536;
}  // namespace

struct FenkDatagram::Handshake {
  DatagramPtr socket;
  bool watched = false;
  Endpoint server;
  NoiseState noise;
  Bytes hello;
  uint16_t requested = 0;
  uint32_t sends = 0;
  uint64_t retryTimer = 0;
  uint64_t timeoutTimer = 0;
  bool pending = false;
  uint64_t generation = 0;
};

struct FenkDatagram::Session {
  Session(const DirectionKeys& c2s, const DirectionKeys& s2c) : sealer(c2s), opener(s2c) {}
  DatagramPtr socket;
  bool watched = false;
  Endpoint server;
  DatagramSealer sealer;
  DatagramOpener opener;
  uint16_t limit = 0;
  uint64_t start = 0;
  uint64_t lastReceive = 0;
  bool hasSent = false;
};

FenkPacketDialer::FenkPacketDialer(EventLoop& loop, Resolver* resolver, Endpoint server, Config config,
                                   std::string name)
    : loop_(loop), shared_(std::make_shared<Shared>()) {
  shared_->resolver = resolver;
  shared_->server = std::move(server);
  shared_->hopPorts = std::move(config.hopPorts);
  shared_->keys = deriveCarrierKeys(config.psk, label::kUdpCarrier);
  shared_->userKeys = deriveUserKeys(shared_->keys, config.user);
  shared_->payloadLimit = config.udpPayload ? config.udpPayload : kDefaultLimit;
  shared_->name = std::move(name);
  shared_->underlying = std::move(config.underlying);
  shared_->viaChain = config.viaChain;
}

void FenkPacketDialer::dial(const Endpoint&, Completion done) {
  done(DatagramPtr(std::make_unique<FenkDatagram>(loop_, shared_)));
}

bool FenkPacketDialer::suitsQuic() const {
  uint16_t l = shared_->lastLimit;
  if (l == 0) {
    if (monotonicMs() < shared_->fallbackUntil) return false;
    l = shared_->payloadLimit;
  }
  return l >= kQuicMinLimit;
}

FenkDatagram::FenkDatagram(EventLoop& loop, std::shared_ptr<FenkPacketDialer::Shared> shared)
    : loop_(loop), shared_(std::move(shared)) {}

FenkDatagram::~FenkDatagram() {
  *alive_ = false;
  dropSession();
  closeHandshake();
}

IoResult FenkDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  if (received_.empty()) return IoResult::fail(Error::Again);
  Item& item = received_.front();
  const size_t n = std::min(len, item.second.size());
  if (n) std::memcpy(buf, item.second.data(), n);
  sender = std::move(item.first);
  received_.pop_front();
  return IoResult::ok(n);
}

IoResult FenkDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const uint64_t now = monotonicMs();
  if (session_ && ((!session_->hasSent && now - session_->start > kUnusedSessionMs) ||
                   (lastSend_ && now - lastSend_ > kStaleSessionMs)))
    dropSession();
  const ByteSpan payload(static_cast<const uint8_t*>(data), len);
  if (session_) {
    sendOnSession(target, payload);
  } else {
    if (queued_.size() >= kMaxQueued) queued_.pop_front();
    queued_.emplace_back(target, Bytes(payload.begin(), payload.end()));
    if (!handshake_) startHandshake();
  }
  return IoResult::ok(len);
}

void FenkDatagram::sendOnSession(const Endpoint& target, ByteSpan payload) {
  Bytes body;
  if (!encodeTarget(body, target)) return;
  if (udp::kOverhead + body.size() + payload.size() > session_->limit) {
    logDebug("[fenk-udp] '{}' datagram of {} bytes exceeds the session limit {}, dropped", shared_->name,
             payload.size(), session_->limit);
    return;
  }
  body.insert(body.end(), payload.begin(), payload.end());
  const Bytes d = session_->sealer.seal(udp::kData, body, 0);
  if (d.empty()) {
    dropSession();
    return;
  }
  session_->hasSent = true;
  lastSend_ = monotonicMs();
  session_->socket->sendTo(d.data(), d.size(), session_->server);
}

void FenkDatagram::startHandshake() {
  closeHandshake();
  handshake_ = std::make_unique<Handshake>();
  handshake_->generation = ++generation_;
  Endpoint server = shared_->server;
  if (!shared_->hopPorts.empty())
    server.port = shared_->hopPorts[uniformBelow(systemRng(), uint32_t(shared_->hopPorts.size()))];
  std::weak_ptr<bool> alive = alive_;
  handshake_->timeoutTimer = loop_.addTimer(kHandshakeTimeoutMs, [this, alive] {
    if (alive.expired() || !*alive.lock() || !handshake_) return;
    handshake_->timeoutTimer = 0;
    failHandshake("timeout: check psk, user, local clock and that the server enables udp");
  });
  if (!server.ip.empty() || server.host.empty() || shared_->viaChain) {
    openHandshake(server);
    return;
  }
  if (!shared_->resolver) {
    failHandshake("server is a domain but no resolver is available");
    return;
  }
  handshake_->pending = true;
  const uint64_t gen = handshake_->generation;
  shared_->resolver->resolve(server.host, server.port, [this, alive, gen](Result<std::vector<Endpoint>> r) {
    if (alive.expired() || !*alive.lock() || !handshake_ || handshake_->generation != gen || !handshake_->pending)
      return;
    handshake_->pending = false;
    if (!r || r.value().empty()) {
      failHandshake("server address resolution failed");
      return;
    }
    openHandshake(r.value().front());
  });
}

void FenkDatagram::openHandshake(const Endpoint& server) {
  handshake_->server = server;
  if (shared_->underlying) {
    handshake_->pending = true;
    std::weak_ptr<bool> alive = alive_;
    const uint64_t gen = handshake_->generation;
    shared_->underlying->dial(server, [this, alive, gen](Result<DatagramPtr> r) {
      if (alive.expired() || !*alive.lock() || !handshake_ || handshake_->generation != gen) return;
      handshake_->pending = false;
      if (!r) {
        failHandshake("the underlying proxy / interface cannot carry UDP to the server");
        return;
      }
      attachHandshake(r.take());
    });
    return;
  }
  attachHandshake(UdpSocket::open(server.ipv6, 0, false));
}

void FenkDatagram::attachHandshake(DatagramPtr socket) {
  if (!socket) {
    failHandshake("cannot open UDP socket");
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  auto onRead = [this, alive] {
    if (!alive.expired() && *alive.lock()) onReadable();
  };
  if (socket->isVirtual()) {
    socket->setReadyCallback([onRead](uint32_t) { onRead(); });
  } else if (loop_.watch(socket->socket(), Event::Readable, [onRead](Socket, uint32_t) { onRead(); }) != Error::Ok) {
    failHandshake("cannot register UDP socket");
    return;
  } else {
    handshake_->watched = true;
  }
  handshake_->socket = std::move(socket);
  handshake_->requested = monotonicMs() < shared_->fallbackUntil ? udp::kMinLimit : shared_->payloadLimit;
  handshake_->hello = buildUdpHello(shared_->keys, shared_->userKeys, int64_t(unixSeconds()), handshake_->requested,
                                    systemRng(), handshake_->noise);
  if (handshake_->hello.empty()) {
    failHandshake("cannot build CH");
    return;
  }
  sendHello();
}

void FenkDatagram::sendHello() {
  Handshake& h = *handshake_;
  h.socket->sendTo(h.hello.data(), h.hello.size(), h.server);
  ++h.sends;
  static constexpr uint32_t kRetryMs[] = {250, 500, 1000};
  if (h.sends > 3) return;
  std::weak_ptr<bool> alive = alive_;
  const uint64_t gen = h.generation;
  h.retryTimer = loop_.addTimer(kRetryMs[h.sends - 1] + uniformBelow(systemRng(), 50), [this, alive, gen] {
    if (alive.expired() || !*alive.lock() || !handshake_ || handshake_->generation != gen) return;
    handshake_->retryTimer = 0;
    sendHello();
  });
}

void FenkDatagram::onReadable() {
  if (handshake_ && handshake_->socket) onHandshakeReadable();
  else if (session_) onSessionReadable();
}

void FenkDatagram::onHandshakeReadable() {
  std::vector<uint8_t> buf(kReadBuffer);
  while (handshake_) {
    Endpoint from;
    IoResult r = handshake_->socket->recvFrom(buf.data(), buf.size(), from);
    if (!r.isOk()) return;
    DirectionKeys c2s, s2c;
    int64_t serverTime = 0;
    uint16_t granted = 0;
    const int a = openUdpReply(shared_->keys, handshake_->noise, ByteSpan(buf.data(), r.bytes),
                               handshake_->hello.size(), handshake_->requested, c2s, s2c, serverTime, granted);
    if (a == 1) continue;
    if (a == 2) {
      failHandshake("server negotiated an out-of-range payload limit");
      return;
    }
    const int64_t skew = serverTime - int64_t(unixSeconds());
    if (skew > kClockWarnSeconds || skew < -kClockWarnSeconds)
      logWarn("[fenk-udp] '{}' server clock differs by {} s", shared_->name, skew);
    session_ = std::make_unique<Session>(c2s, s2c);
    session_->limit = granted;
    session_->start = monotonicMs();
    session_->server = handshake_->server;
    session_->socket = std::move(handshake_->socket);
    session_->watched = handshake_->watched;
    handshake_->watched = false;
    closeHandshake();
    shared_->lastLimit = granted;
    logDebug("[fenk-udp] '{}' session up, payload limit {}", shared_->name, granted);
    std::weak_ptr<bool> alive = alive_;
    tickTimer_ = loop_.addTimer(kTickMs, [this, alive] {
      if (!alive.expired() && *alive.lock()) tick();
    });
    if (granted > udp::kMinLimit) {
      pingMode_ = 1;
      pingTries_ = 0;
      sendPing();
    }
    while (session_ && !queued_.empty()) {
      Item item = std::move(queued_.front());
      queued_.pop_front();
      sendOnSession(item.first, item.second);
    }
    if (session_) onSessionReadable();
    return;
  }
}

void FenkDatagram::onSessionReadable() {
  std::vector<uint8_t> buf(kReadBuffer);
  bool grew = false;
  while (session_) {
    Endpoint from;
    IoResult r = session_->socket->recvFrom(buf.data(), buf.size(), from);
    if (!r.isOk()) break;
    uint64_t counter = 0;
    uint8_t type = 0;
    ByteSpan body;
    if (!session_->opener.open(ByteSpan(buf.data(), r.bytes), counter, type, body)) continue;
    if (type == udp::kData) {
      Endpoint source;
      const int64_t n = readSocksAddr(body, source);
      if (n <= 0) continue;
      session_->opener.window().add(counter);
      if (received_.size() >= kMaxReceived) received_.pop_front();
      received_.emplace_back(std::move(source), Bytes(body.begin() + n, body.end()));
      grew = true;
    } else if (type == udp::kPong) {
      if (body.size() < 8) continue;
      session_->opener.window().add(counter);
      if (pingMode_ != 0 && r.bytes == probeSize_ && std::memcmp(body.data(), pingNonce_, 8) == 0) {
        pingMode_ = 0;
        if (pingTimer_) loop_.cancelTimer(pingTimer_);
        pingTimer_ = 0;
      }
    } else {
      continue;
    }
    session_->lastReceive = monotonicMs();
  }
  if (grew && ready_) ready_(Event::Readable);
}

void FenkDatagram::tick() {
  tickTimer_ = 0;
  if (!session_) return;
  const uint64_t now = monotonicMs();
  const uint64_t heard = session_->lastReceive ? session_->lastReceive : session_->start;
  if (pingMode_ == 0 && lastSend_ && now - lastSend_ < kSilenceMs && now - heard >= kSilenceMs) {
    pingMode_ = 2;
    pingTries_ = 0;
    sendPing();
  }
  if (!session_) return;
  std::weak_ptr<bool> alive = alive_;
  tickTimer_ = loop_.addTimer(kTickMs, [this, alive] {
    if (!alive.expired() && *alive.lock()) tick();
  });
}

void FenkDatagram::sendPing() {
  if (!session_) return;
  if (pingTries_ < kPingTries) {
    ++pingTries_;
    systemRng().fill(pingNonce_);
    probeSize_ = pingMode_ == 1 ? session_->limit : udp::kPingOverhead + uniformBelow(systemRng(), 65);
    const Bytes d = session_->sealer.seal(udp::kPing, ByteSpan(pingNonce_, 8), probeSize_ - udp::kPingOverhead);
    if (d.empty()) {
      dropSession();
      return;
    }
    session_->hasSent = true;
    session_->socket->sendTo(d.data(), d.size(), session_->server);
    std::weak_ptr<bool> alive = alive_;
    pingTimer_ = loop_.addTimer(kPingIntervalMs, [this, alive] {
      if (alive.expired() || !*alive.lock()) return;
      pingTimer_ = 0;
      if (pingMode_ != 0) sendPing();
    });
    return;
  }
  if (pingMode_ == 1) {
    logWarn("[fenk-udp] '{}' path does not carry {}-byte packets, falling back to {}", shared_->name, session_->limit,
            udp::kMinLimit);
    shared_->fallbackUntil = monotonicMs() + kFallbackMs;
    shared_->lastLimit = udp::kMinLimit;
  } else {
    logDebug("[fenk-udp] '{}' no PONG, dropping the session", shared_->name);
  }
  dropSession();
}

void FenkDatagram::detach(Datagram& socket, bool watched) {
  if (socket.isVirtual()) socket.setReadyCallback({});
  else if (watched) loop_.unwatch(socket.socket());
}

void FenkDatagram::dropSession() {
  if (pingTimer_) loop_.cancelTimer(pingTimer_);
  pingTimer_ = 0;
  pingMode_ = 0;
  if (tickTimer_) loop_.cancelTimer(tickTimer_);
  tickTimer_ = 0;
  if (!session_) return;
  if (session_->socket) detach(*session_->socket, session_->watched);
  session_.reset();
}

void FenkDatagram::failHandshake(const char* reason) {
  if (!handshake_) return;
  logWarn("[fenk-udp] '{}' handshake failed: {}", shared_->name, reason);
  closeHandshake();
  queued_.clear();
}

void FenkDatagram::closeHandshake() {
  if (!handshake_) return;
  if (handshake_->socket) detach(*handshake_->socket, handshake_->watched);
  if (handshake_->retryTimer) loop_.cancelTimer(handshake_->retryTimer);
  if (handshake_->timeoutTimer) loop_.cancelTimer(handshake_->timeoutTimer);
  handshake_.reset();
}

}  // namespace quor

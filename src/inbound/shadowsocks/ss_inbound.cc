#include "inbound/shadowsocks/ss_inbound.h"

#include "core/log.h"
#include "core/tcp_listener.h"
#include "dispatch/conn_log.h"

namespace quor {

SsInbound::SsInbound(EventLoop& loop, std::string host, uint16_t port, std::string name, SsMethod method,
                     std::vector<uint8_t> key)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      name_(std::move(name)),
      method_(std::move(method)),
      key_(std::move(key)) {
  if (method_.is2022 && !method_.isAes2022) udpCipher_ = AeadCipher::create(AeadCipher::XChaCha20Poly1305, key_);
}

SsInbound::~SsInbound() {
  *alive_ = false;
  stopAll();
}

void SsInbound::stopAll() {
  for (auto& [key, stream] : pending_) loop_.unwatch(key);
  pending_.clear();
  for (auto& [key, timer] : deadlines_) loop_.cancelTimer(timer);
  deadlines_.clear();
  if (udpHandle_ != kInvalidSocket) loop_.unwatch(udpHandle_);
  udpHandle_ = kInvalidSocket;
  udpSocket_.reset();
  listener_.reset();
  udpSessions_.clear();
  running_ = false;
}

Error SsInbound::start(bool udp, Inbound::Handler handler) {
  handler_ = std::move(handler);
  const uint16_t configured = port_;
  // With a kernel-chosen port the UDP twin may be taken: try other ports.
  int attempts = udp && configured == 0 ? 8 : 1;
  while (true) {
    auto opened = TcpListener::open(loop_, host_, configured);
    if (!opened.hasValue()) return opened.error();
    listener_ = opened.take();
    port_ = listener_->port();
    if (!udp) break;
    uint16_t bound = 0;
    udpSocket_ = UdpSocket::bind(host_, port_, bound);
    if (udpSocket_) break;
    listener_.reset();
    if (--attempts > 0) {
      logDebug("[ss-in] UDP port {}:{} in use, retrying with another port", host_, port_);
      continue;
    }
    logError("[ss-in] UDP port {}:{} bind failed", host_, port_);
    port_ = configured;
    return Error::Io;
  }
  std::weak_ptr<bool> alive = alive_;
  listener_->start([this, alive](StreamPtr s) {
    if (!alive.expired()) onAccept(std::move(s));
  });
  if (udp) {
    udpHandle_ = udpSocket_->socket();
    Error e = loop_.watch(udpHandle_, Event::Readable, [this, alive](Socket, uint32_t) {
      if (!alive.expired()) onUdpReadable();
    });
    if (e != Error::Ok) {
      udpSocket_.reset();
      udpHandle_ = kInvalidSocket;
      listener_.reset();
      port_ = configured;
      return Error::Io;
    }
  }
  running_ = true;
  logInfo("ss inbound '{}' listening on {}:{} ({}, udp={})", name_, host_, port_, method_.name, udp ? "on" : "off");
  return Error::Ok;
}

void SsInbound::onAccept(StreamPtr stream) {
  Socket key = stream->socket();
  auto ss = std::make_unique<SsServerStream>(std::move(stream), method_, key_, &replayFilter_);
  std::weak_ptr<bool> alive = alive_;
  Error e = loop_.watch(key, Event::Readable, [this, alive](Socket s, uint32_t) {
    if (!alive.expired()) onPendingReadable(s);
  });
  if (e != Error::Ok) return;
  pending_[key] = std::move(ss);
  deadlines_[key] = loop_.addTimer(handshakeDeadlineMs, [this, alive, key] {
    if (alive.expired()) return;
    deadlines_.erase(key);
    if (!pending_.count(key)) return;
    logDebug("[ss-in] {}: client sent no complete request within {} ms, closed", name_, handshakeDeadlineMs);
    loop_.unwatch(key);
    pending_.erase(key);
  });
}

void SsInbound::dropPending(Socket key) {
  pending_.erase(key);
  if (auto t = deadlines_.find(key); t != deadlines_.end()) {
    loop_.cancelTimer(t->second);
    deadlines_.erase(t);
  }
}

void SsInbound::onPendingReadable(Socket key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  int r = it->second->pumpRequest();
  if (r == 0) return;
  loop_.unwatch(key);
  if (r == 2) {
    dropPending(key);
    return;
  }
  std::unique_ptr<SsServerStream> ss = std::move(it->second);
  dropPending(key);
  Endpoint target = ss->target();
  std::vector<uint8_t> preface = ss->takeBuffered();
  logDebug("[ss-in] {} request for {} ({} byte preface)", name_, target.toString(), preface.size());
  setInboundProtocol("Shadowsocks");
  // No reply exists for a failed dial: the client just sees the end.
  handler_(target, std::move(ss), name_, Inbound::Completion(), std::move(preface));
}

}  // namespace quor

#include "quicproxy/hy2/hy2_client.h"

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/udp_socket.h"
#include "quicproxy/hy2/hy2_codec.h"
#include "quicproxy/hy2/salamander_datagram.h"
#include "quicproxy/udp_hop_datagram.h"
#include "transport/quic/h3_stream.h"
#include "qutls/qutls.h"

namespace quor {

std::shared_ptr<Hy2Client> Hy2Client::create(EventLoop& loop, Resolver* resolver, Hy2Config config) {
  return std::make_shared<Hy2Client>(Private{}, loop, resolver, std::move(config));
}

Hy2Client::Hy2Client(Private, EventLoop& loop, Resolver* resolver, Hy2Config config)
    : loop_(loop), resolver_(resolver), config_(std::move(config)) {
  tag_ = config_.name.empty() ? "[hy2]" : "[hy2 '" + config_.name + "']";
  if (config_.sni.empty()) config_.sni = config_.server;
  H3Settings& q = config_.quic;
  q.streamWindow = 8388608;
  q.connectionWindow = 20971520;
  q.keepAliveMs = 10000;
  q.datagrams = config_.udp;
  q.congestionControl = 1;
  if (q.name.empty()) q.name = config_.name;

  qutls_config cfg{};
  cfg.alpn = config_.alpn.empty() ? nullptr : config_.alpn.c_str();
  cfg.ca = config_.caText.empty() ? nullptr : config_.caText.c_str();
  cfg.insecure = config_.insecure ? 1 : 0;
  cfg.ech = config_.echConfig.empty() ? nullptr : config_.echConfig.data();
  cfg.ech_len = config_.echConfig.size();
  cfg.pin = config_.pinSha256.size() == 32 ? config_.pinSha256.data() : nullptr;
  if (qutls_ctx* ctx = qutls_ctx_new_quic(&cfg)) {
    tls_ = std::shared_ptr<qutls_ctx>(ctx, qutls_ctx_free);
  } else {
    logError("{} failed to create QUIC TLS ctx", tag_);
  }
  if (config_.insecure && config_.pinSha256.empty()) {
    logWarn("{} insecure=true: server certificate not verified, for testing only!", tag_);
  }
}

Hy2Client::~Hy2Client() {
  if (idleTimer_) loop_.cancelTimer(idleTimer_);
  if (authTimer_) loop_.cancelTimer(authTimer_);
  if (authStream_) {
    authStream_->setResponseCallback(nullptr);
    authStream_->setReadyCallback(nullptr);
  }
  if (session_) session_->closeHandler = nullptr;
  // Every waiter ends, also when the client goes with an attempt running.
  auto waiters = std::move(waiters_);
  for (auto& w : waiters) loop_.post([w = std::move(w)] { w(Error::Closed); });
}

void Hy2Client::acquireSession(SessionCallback cb) {
  if (!connecting_ && session_ && session_->isUsable()) {
    cb(session_);
    return;
  }
  if (!tls_) {
    cb(Error::Config);
    return;
  }
  waiters_.push_back(std::move(cb));
  if (!connecting_) startConnect();
}

std::shared_ptr<QuicConnection> Hy2Client::activeConnection() const {
  if (connecting_ || !session_ || !session_->isUsable()) return nullptr;
  return session_->quic();
}

void Hy2Client::startConnect() {
  connecting_ = true;
  ++attempt_;
  if (session_) {
    session_->closeHandler = nullptr;
    retire(session_);
    session_.reset();
  }
  clearAuth();
  uint8_t raw[16];
  bool v6 = false;
  if (parseIp(config_.server, raw, v6)) {
    connectTo(Endpoint::fromIp(config_.server, config_.port, v6));
    return;
  }
  if (!resolver_) {
    finishConnect(Error::Config);
    return;
  }
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  resolver_->resolve(config_.server, config_.port, [weak, attempt](Result<std::vector<Endpoint>> r) {
    auto self = weak.lock();
    if (!self || !self->current(attempt)) return;
    if (r && !r->empty()) {
      Endpoint ep = r->front();
      ep.host = self->config_.server;
      ep.port = self->config_.port;
      self->connectTo(ep);
      return;
    }
    logWarn("{} failed to resolve node address {}", self->tag_, self->config_.server);
    self->finishConnect(r ? Error::Route : r.error());
  });
}

void Hy2Client::connectTo(const Endpoint& ep) {
  if (config_.underlying) {
    std::weak_ptr<Hy2Client> weak = weak_from_this();
    const uint64_t attempt = attempt_;
    config_.underlying->dial(ep, [weak, ep, attempt](Result<DatagramPtr> r) {
      auto self = weak.lock();
      if (!self || !self->current(attempt)) return;
      if (!r) {
        logWarn("{} underlying proxy cannot forward UDP: {}", self->tag_, errorName(r.error()));
        self->finishConnect(r.error());
        return;
      }
      self->startQuic(ep, r.take());
    });
    return;
  }
  if (config_.hopPorts.empty()) {
    startQuic(ep, UdpSocket::open(ep.ipv6, 0, false));
  } else {
    startQuic(ep, UdpHopDatagram::create(loop_, ep.ip, ep.ipv6, config_.hopPorts, config_.hopIntervalMs, config_.name));
  }
}

void Hy2Client::startQuic(const Endpoint& ep, DatagramPtr datagram) {
  if (!datagram) {
    finishConnect(Error::Io);
    return;
  }
  if (!config_.obfsPassword.empty()) {
    datagram = std::make_unique<hy2::SalamanderDatagram>(std::move(datagram), config_.obfsPassword);
  }
  H3Settings settings = config_.quic;
  settings.h3Datagram = false;  // the DATAGRAM frames are ours, not HTTP/3's
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  auto holder = std::make_shared<std::weak_ptr<H3Session>>();
  const uint64_t attempt = attempt_;
  auto s = H3Session::connect(loop_, std::move(datagram), ep, tls_.get(), config_.sni, settings,
                              [weak, holder, attempt](Error e) {
                                auto self = weak.lock();
                                auto s = holder->lock();
                                if (!self || !s || s != self->session_ || !self->current(attempt)) return;
                                self->onConnected(s, e);
                              });
  if (!s) {
    finishConnect(Error::Io);
    return;
  }
  *holder = s;
  s->quic()->anchor = tls_;
  session_ = s;
  std::weak_ptr<H3Session> ws = s;
  s->closeHandler = [weak, ws](Error e) {
    auto self = weak.lock();
    auto s = ws.lock();
    if (self && s && s == self->session_) self->onSessionClosed(s, e);
  };
}

void Hy2Client::onConnected(const std::shared_ptr<H3Session>& s, Error e) {
  if (e == Error::Ok) {
    startAuth(s);
    return;
  }
  if (s->quic() && s->quic()->echRetryReady() && !retried_) {
    retried_ = true;
    startConnect();  // the context now holds the server's new ECH configuration
    return;
  }
  logWarn("{} connection failed: {}", tag_, errorName(e));
  s->closeHandler = nullptr;
  retire(session_);
  session_.reset();
  finishConnect(e);
}

void Hy2Client::onSessionClosed(const std::shared_ptr<H3Session>& s, Error e) {
  size_t cut = s->quic() ? s->quic()->streamsCut() : 0;
  if (cut > 0)
    logWarn("{} the connection ended ({}) with {} TCP stream(s) unfinished: they end as errors", tag_, errorName(e),
            cut);
  else
    logDebug("{} connection closed: {}", tag_, errorName(e));
  retire(session_);
  session_.reset();
  clearAuth();
  if (connecting_) finishConnect(e == Error::Ok ? Error::Closed : e);
}

void Hy2Client::startAuth(const std::shared_ptr<H3Session>& s) {
  HttpRequest req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = "hysteria";
  req.path = "/auth";
  req.headers.add("hysteria-auth", config_.password);
  req.headers.add("hysteria-cc-rx", std::to_string(config_.downBytesPerSec));
  req.headers.add("hysteria-padding", hy2::randomPadding(256, 2048));
  std::unique_ptr<H3Stream> st = s->openStream(req);
  if (!st) {
    logWarn("{} failed to send auth request", tag_);
    failConnect(Error::Proto);
    return;
  }
  authStream_ = std::shared_ptr<H3Stream>(std::move(st));
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  authStream_->setResponseCallback([weak] {
    if (auto self = weak.lock()) self->onAuthDone(Error::Ok);
  });
  authStream_->setReadyCallback([weak](uint32_t) {
    auto self = weak.lock();
    if (self && self->authStream_ && self->authStream_->isClosed() && !self->authStream_->hasResponse()) {
      self->onAuthDone(Error::Ok);
    }
  });
  authStream_->setInterest(Event::Readable);
  authTimer_ = loop_.addTimer(kAuthTimeoutMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->authTimer_ = 0;
    self->onAuthDone(Error::Timeout);
  });
}

void Hy2Client::onAuthDone(Error e) {
  if (!authStream_ || !connecting_) return;
  if (authTimer_) loop_.cancelTimer(authTimer_);
  authTimer_ = 0;
  authStream_->setResponseCallback(nullptr);
  authStream_->setReadyCallback(nullptr);
  authStream_->setInterest(0);
  if (e != Error::Ok) {
    logWarn("{} auth timed out (no response within {} s)", tag_, kAuthTimeoutMs / 1000);
    failConnect(e);
    return;
  }
  if (!authStream_->hasResponse()) {
    logWarn("{} stream ended before auth response arrived", tag_);
    failConnect(Error::Proto);
    return;
  }
  if (authStream_->status() != 233) {
    logWarn("{} auth failed (HTTP {}): wrong password, or peer is not a Hysteria2 server", tag_,
            authStream_->status());
    failConnect(Error::Proto);
    return;
  }
  std::string udp, ccRx;
  for (const auto& [name, value] : authStream_->headers()) {
    if (name == "hysteria-udp") udp = value;
    if (name == "hysteria-cc-rx") ccRx = value;
  }
  serverUdp_ = udp == "true";
  if (config_.udp && !serverUdp_) {
    logWarn("{} server UDP not enabled (Hysteria-UDP: {}): UDP unavailable", tag_, udp);
  }
  logDebug("{} auth OK (server CC-RX={}, UDP={})", tag_, ccRx.empty() ? "?" : ccRx, serverUdp_);
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  session_->quic()->setDatagramHandler([weak](std::span<const uint8_t> p) {
    if (auto self = weak.lock()) self->onDatagram(p);
  });
  clearAuth();
  finishConnect(Error::Ok);
}

void Hy2Client::failConnect(Error e) {
  clearAuth();
  if (auto s = std::move(session_)) {
    s->closeHandler = nullptr;
    s->close();
    retire(s);
  }
  finishConnect(e);
}

void Hy2Client::finishConnect(Error e) {
  connecting_ = false;
  ++attempt_;  // whatever of this attempt is still under way is stale now
  retried_ = false;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  if (e == Error::Ok) {
    if (session_) {
      armIdleCheck();
      auto s = session_;
      for (auto& w : waiters) w(s);
      return;
    }
    e = Error::Closed;
  }
  for (auto& w : waiters) w(e);
}

void Hy2Client::clearAuth() {
  if (authTimer_) loop_.cancelTimer(authTimer_);
  authTimer_ = 0;
  if (authStream_) {
    authStream_->setResponseCallback(nullptr);
    authStream_->setReadyCallback(nullptr);
    retire(std::move(authStream_));
    authStream_.reset();
  }
}

void Hy2Client::retire(std::shared_ptr<void> object) {
  if (!object) return;
  retired_.push_back(std::move(object));
  if (releasePosted_) return;
  releasePosted_ = true;
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  loop_.post([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->releasePosted_ = false;
    auto gone = std::move(self->retired_);
    self->retired_.clear();
  });
}

void Hy2Client::armIdleCheck() {
  if (idleTimer_) return;
  std::weak_ptr<Hy2Client> weak = weak_from_this();
  idleTimer_ = loop_.addTimer(kIdleCheckMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->idleTimer_ = 0;
    self->checkIdle();
  });
}

void Hy2Client::checkIdle() {
  // A session still handshaking or authenticating belongs to its attempt;
  // the attempt's end re-arms the check.
  if (connecting_) return;
  if (!session_ || !session_->isUsable()) {
    idleSince_ = 0;
    return;
  }
  uint64_t now = monotonicMs();
  if (session_->quic()->rawStreamCount() > 0 || !udpSessions_.empty()) {
    idleSince_ = 0;
  } else if (idleSince_ == 0) {
    idleSince_ = now;
  } else if (now - idleSince_ >= kIdleCloseMs) {
    logDebug("{} idle for {} s, closing connection", tag_, (now - idleSince_) / 1000);
    clearAuth();
    auto s = std::move(session_);
    s->closeHandler = nullptr;
    s->close();
    retire(s);
    idleSince_ = 0;
    return;
  }
  armIdleCheck();
}

void Hy2Client::dropSession() {
  clearAuth();
  if (auto s = std::move(session_)) {
    s->closeHandler = nullptr;
    s->close();
    retire(s);
  }
  if (connecting_) finishConnect(Error::Closed);
}

uint32_t Hy2Client::addUdpSession(Hy2Datagram* d) {
  do {
    ++nextSessionId_;
  } while (nextSessionId_ == 0 || udpSessions_.count(nextSessionId_));
  udpSessions_[nextSessionId_] = d;
  idleSince_ = 0;
  if (session_ && session_->quic()) session_->quic()->setFlows(udpSessions_.size());
  return nextSessionId_;
}

void Hy2Client::removeUdpSession(uint32_t id) {
  udpSessions_.erase(id);
  if (session_ && session_->quic()) session_->quic()->setFlows(udpSessions_.size());
}

}  // namespace quor

#include "quicproxy/masque/masque_client.h"

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/udp_socket.h"
#include "core/url_util.h"
#include "transport/http/masque_codec.h"
#include "transport/quic/h3_stream.h"
#include "qutls/qutls.h"

namespace quor {

struct MasqueClient::Pending {
  std::unique_ptr<H3Stream> stream;
  TunnelDone done;
  uint64_t timer = 0;
  bool finished = false;
  std::string tag;
  std::string what;  // :path of an extended CONNECT, :authority of a plain one
};

std::shared_ptr<MasqueClient> MasqueClient::create(EventLoop& loop, Resolver* resolver, MasqueOptions options) {
  return std::make_shared<MasqueClient>(Private{}, loop, resolver, std::move(options));
}

MasqueClient::MasqueClient(Private, EventLoop& loop, Resolver* resolver, MasqueOptions options)
    : loop_(loop), resolver_(resolver), options_(std::move(options)) {
  tag_ = options_.name.empty() ? "[masque]" : "[masque '" + options_.name + "']";
  if (options_.sni.empty()) options_.sni = options_.server;
  options_.datagrams = options_.udp;
  if (options_.quicLogName.empty()) options_.quicLogName = options_.name;
  if (!options_.username.empty() || !options_.password.empty()) {
    authValue_ = basicAuthFromCredentials(options_.username, options_.password);
  }
  qutls_config cfg{};
  cfg.alpn = options_.alpn.empty() ? nullptr : options_.alpn.c_str();
  cfg.ca = options_.caPem.empty() ? nullptr : options_.caPem.c_str();
  cfg.insecure = options_.insecure ? 1 : 0;
  cfg.ech = options_.echConfigList.empty() ? nullptr : options_.echConfigList.data();
  cfg.ech_len = options_.echConfigList.size();
  cfg.pin = options_.pinSha256.size() == 32 ? options_.pinSha256.data() : nullptr;
  if (qutls_ctx* ctx = qutls_ctx_new_quic(&cfg)) {
    tls_ = std::shared_ptr<qutls_ctx>(ctx, qutls_ctx_free);
  } else {
    logError("{} failed to create QUIC TLS ctx", tag_);
  }
  // With a pin the certificate is still checked, against the pin.
  if (options_.insecure && options_.pinSha256.empty()) {
    logWarn("{} insecure=true: server certificate not verified, for testing only!", tag_);
  }
}

MasqueClient::~MasqueClient() {
  if (idleTimer_) loop_.cancelTimer(idleTimer_);
  if (hopTimer_) loop_.cancelTimer(hopTimer_);
  if (session_) session_->closeHandler = nullptr;
  // Requests queued behind an attempt that can no longer finish hear Closed.
  auto waiters = std::move(waiters_);
  if (!waiters.empty()) {
    loop_.post([waiters = std::move(waiters)] {
      for (auto& w : waiters) w(Error::Closed);
    });
  }
}

void MasqueClient::acquireSession(SessionDone done) {
  if (!connecting_ && session_ && session_->isUsable() && !session_->isDraining()) {
    done(session_);
    return;
  }
  if (!tls_) {
    done(Error::Config);
    return;
  }
  waiters_.push_back(std::move(done));
  if (!connecting_) startConnect();
}

void MasqueClient::startConnect() {
  connecting_ = true;
  ++attempt_;
  if (session_) {
    session_->closeHandler = nullptr;
    session_.reset();
  }
  uint16_t port = options_.port;
  if (!options_.hopPorts.empty()) {
    const uint64_t n = options_.hopPorts.count();
    uint8_t raw[8] = {};
    qutls_random(raw, sizeof raw);
    uint64_t r = 0;
    for (uint8_t b : raw) r = (r << 8) | b;
    port = options_.hopPorts.portAt(r % n);
    if (n > 1 && port == currentPort_) port = options_.hopPorts.portAt((r + 1 + ((r >> 32) % (n - 1))) % n);
  }
  currentPort_ = port;
  uint8_t addr[16];
  bool v6 = false;
  if (parseIp(options_.server, addr, v6)) {
    connectTo(Endpoint::fromIp(options_.server, port, v6));
    return;
  }
  if (!resolver_) {
    finishWaiters(Error::Config);
    return;
  }
  std::weak_ptr<MasqueClient> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  resolver_->resolve(options_.server, port, [weak, attempt](Result<std::vector<Endpoint>> r) {
    auto self = weak.lock();
    if (self && self->connecting_ && self->attempt_ == attempt) self->onResolved(std::move(r));
  });
}

void MasqueClient::onResolved(Result<std::vector<Endpoint>> r) {
  if (r && !r->empty()) {
    Endpoint ep = r->front();
    ep.host = options_.server;
    ep.port = currentPort_;
    connectTo(ep);
    return;
  }
  logWarn("{} failed to resolve node address {}", tag_, options_.server);
  finishWaiters(r ? Error::Route : r.error());
}

void MasqueClient::connectTo(const Endpoint& ep) {
  if (!options_.underlying) {
    startQuic(ep, UdpSocket::open(ep.ipv6, 0, false));
    return;
  }
  std::weak_ptr<MasqueClient> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  options_.underlying->dial(ep, [weak, attempt, ep](Result<DatagramPtr> r) {
    auto self = weak.lock();
    if (self && self->connecting_ && self->attempt_ == attempt) self->onUnderlyingDialed(ep, std::move(r));
  });
}

void MasqueClient::onUnderlyingDialed(const Endpoint& ep, Result<DatagramPtr> r) {
  if (!r) {
    logWarn("{} underlying proxy cannot forward UDP: {}", tag_, errorName(r.error()));
    finishWaiters(r.error());
    return;
  }
  startQuic(ep, r.take());
}

void MasqueClient::startQuic(const Endpoint& ep, DatagramPtr datagram) {
  if (!datagram) {
    finishWaiters(Error::Io);
    return;
  }
  H3Settings settings;
  settings.streamWindow = options_.streamWindow;
  settings.connectionWindow = options_.connectionWindow;
  settings.maxUniStreams = options_.maxUniStreams;
  settings.idleTimeoutMs = options_.idleTimeoutMs;
  settings.handshakeTimeoutMs = options_.handshakeTimeoutMs;
  settings.keepAliveMs = options_.keepAliveMs;
  settings.datagrams = options_.datagrams;
  settings.congestionControl = options_.congestionControl;
  settings.name = options_.quicLogName;
  settings.h3Datagram = true;
  settings.settingsTimeoutMs = kSettingsTimeoutMs;
  std::weak_ptr<MasqueClient> weak = weak_from_this();
  auto holder = std::make_shared<std::weak_ptr<H3Session>>();
  const uint64_t attempt = attempt_;
  auto s = H3Session::connect(loop_, std::move(datagram), ep, tls_.get(), options_.sni, settings,
                              [weak, holder, attempt](Error e) {
                                auto self = weak.lock();
                                if (!self || !self->connecting_ || self->attempt_ != attempt) return;
                                auto s = holder->lock();
                                // The attempt's session went away under it: its
                                // waiters still hear how it ended.
                                if (!s || s != self->session_) {
                                  self->finishWaiters(e == Error::Ok ? Error::Closed : e);
                                  return;
                                }
                                self->onConnected(s, e);
                              });
  if (!s) {
    finishWaiters(Error::Io);
    return;
  }
  *holder = s;
  s->quic()->anchor = tls_;
  session_ = s;
  ++generation_;
  std::weak_ptr<H3Session> ws = s;
  s->closeHandler = [weak, ws](Error) {
    auto self = weak.lock();
    auto s = ws.lock();
    if (self && s) self->onSessionClosed(s);
  };
}

void MasqueClient::onConnected(const std::shared_ptr<H3Session>& s, Error e) {
  if (e == Error::Ok) {
    if (options_.udp) {
      if (!s->peerAllowsExtendedConnect()) {
        logWarn("{} server did not advertise extended CONNECT: UDP unavailable", tag_);
      } else if (!s->peerAllowsDatagrams() || !s->quic()->datagramsUsable()) {
        logWarn("{} server did not advertise HTTP Datagram: UDP unavailable", tag_);
      }
    }
    echRetried_ = false;
    logDebug("{} connection ready", tag_);
    finishWaiters(Error::Ok);
    return;
  }
  if (s->quic() && s->quic()->echRetryReady() && !echRetried_) {
    echRetried_ = true;
    s->closeHandler = nullptr;
    session_.reset();
    // The context already holds the server's new ECH configurations; the
    // waiters stay with the attempt.
    startConnect();
    return;
  }
  logWarn("{} connection failed: {}", tag_, errorName(e));
  s->closeHandler = nullptr;
  session_.reset();
  finishWaiters(e);
}

void MasqueClient::finishWaiters(Error e) {
  connecting_ = false;
  echRetried_ = false;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  if (e == Error::Ok) {
    if (session_) {
      armIdleCheck();
      if (!options_.hopPorts.empty() && !hopTimer_) armHop();
      auto s = session_;
      for (auto& w : waiters) w(s);
      return;
    }
    e = Error::Closed;
  }
  for (auto& w : waiters) w(e);
}

void MasqueClient::onSessionClosed(const std::shared_ptr<H3Session>& s) {
  if (s != session_) return;
  session_->closeHandler = nullptr;
  session_.reset();
  idleSince_ = 0;
}

void MasqueClient::openTunnel(HttpRequest request, TunnelDone done) {
  if (!authValue_.empty()) request.headers.add(options_.authHeader, authValue_);
  std::weak_ptr<MasqueClient> weak = weak_from_this();
  EventLoop& loop = loop_;
  acquireSession([weak, &loop, request = std::move(request),
                  done = std::move(done)](Result<std::shared_ptr<H3Session>> r) mutable {
    auto self = weak.lock();
    if (!self) {
      done(Error::Closed);
      return;
    }
    if (!r) {
      done(r.error());
      return;
    }
    std::unique_ptr<H3Stream> stream = r.value()->openStream(request);
    if (!stream) {
      done(request.isExtendedConnect() ? Error::Proto : Error::Mem);
      return;
    }
    self->idleSince_ = 0;
    auto p = std::make_shared<Pending>();
    p->stream = std::move(stream);
    p->done = std::move(done);
    p->tag = self->tag_;
    p->what = request.isExtendedConnect() ? request.path : request.authority;
    std::weak_ptr<Pending> wp = p;
    p->stream->setResponseCallback([wp, &loop] {
      if (auto pp = wp.lock()) finishOpen(pp, loop, false);
    });
    p->stream->setReadyCallback([wp, &loop](uint32_t) {
      auto pp = wp.lock();
      if (pp && pp->stream && pp->stream->isClosed()) finishOpen(pp, loop, false);
    });
    p->stream->setInterest(Event::Readable);
    p->timer = loop.addTimer(kResponseTimeoutMs, [p, &loop] {
      p->timer = 0;
      finishOpen(p, loop, true);
    });
  });
}

void MasqueClient::finishOpen(const std::shared_ptr<Pending>& p, EventLoop& loop, bool timedOut) {
  if (p->finished) return;
  p->finished = true;
  if (p->timer) loop.cancelTimer(p->timer);
  p->timer = 0;
  p->stream->setResponseCallback({});
  p->stream->setReadyCallback({});
  p->stream->setInterest(0);
  std::string text;
  Error e = Error::Ok;
  if (timedOut) {
    e = Error::Timeout;
    text = "timed out waiting for response";
  } else if (p->stream->hasResponse()) {
    e = masque::connectStatusError(p->stream->status(), text);
  } else {
    e = p->stream->error() != Error::Ok ? p->stream->error() : Error::Closed;
    text = "stream ended before response headers arrived";
  }
  TunnelDone done = std::move(p->done);
  if (e != Error::Ok) {
    logWarn("{} {} failed: {}", p->tag, p->what, text);
    // Not inside the stream's own callback: let it go on a later turn.
    loop.post([s = std::shared_ptr<H3Stream>(std::move(p->stream))] {});
    done(e);
    return;
  }
  done(std::move(p->stream));
}

void MasqueClient::armIdleCheck() {
  if (idleTimer_) return;
  std::weak_ptr<MasqueClient> weak = weak_from_this();
  idleTimer_ = loop_.addTimer(options_.idleCheckMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->idleTimer_ = 0;
    self->checkIdle();
  });
}

void MasqueClient::checkIdle() {
  // A session still handshaking belongs to its attempt (it is usable from
  // its first packet on): never drain it. The attempt's end re-arms the check.
  if (connecting_) return;
  if (session_ && session_->isUsable()) {
    const uint64_t now = monotonicMs();
    if (session_->openStreamCount() > 0) {
      idleSince_ = 0;
      armIdleCheck();
      return;
    }
    if (idleSince_ == 0) {
      idleSince_ = now;
      armIdleCheck();
      return;
    }
    if (now - idleSince_ < options_.idleCloseMs) {
      armIdleCheck();
      return;
    }
    logDebug("{} idle for {} s, closing connection", tag_, (now - idleSince_) / 1000);
    session_->drain();
  }
  forgetSession(false);
  idleSince_ = 0;
}

void MasqueClient::armHop() {
  std::weak_ptr<MasqueClient> weak = weak_from_this();
  hopTimer_ = loop_.addTimer(options_.hopIntervalMs, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->hopTimer_ = 0;
    if (!self->session_ || self->connecting_) return;
    logDebug("{} port hop: leaving {}", self->tag_, self->currentPort_);
    self->session_->drain();
    self->forgetSession(false);
  });
}

void MasqueClient::forgetSession(bool closeIt) {
  if (!session_) return;
  session_->closeHandler = nullptr;
  if (closeIt) session_->close();
  session_.reset();
}

void MasqueClient::closeSession() {
  // A session still connecting is part of the attempt: end both, so later
  // requests start a new attempt instead of queueing behind a dead one.
  forgetSession(true);
  if (connecting_) {
    ++attempt_;
    finishWaiters(Error::Closed);
  }
}

}  // namespace quor

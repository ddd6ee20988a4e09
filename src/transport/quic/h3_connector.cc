#include "transport/quic/h3_connector.h"

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/udp_socket.h"
#include "qutls/qutls.h"

namespace quor {

// One attempt: the caller's completion, and the session while it connects.
struct H3Connector::Attempt {
  Completion done;
  std::shared_ptr<H3Session> session;
};

H3Connector::H3Connector(Private, EventLoop& loop, Resolver* resolver, Options options)
    : loop_(loop), resolver_(resolver), options_(std::move(options)) {
  tag_ = options_.name.empty() ? "[h3]" : "[h3 '" + options_.name + "']";
  if (options_.settingsName.empty()) options_.settingsName = options_.name;
  qutls_config cfg{};
  cfg.alpn = options_.alpn.empty() ? nullptr : options_.alpn.c_str();
  cfg.ca = options_.ca.empty() ? nullptr : options_.ca.c_str();
  cfg.insecure = options_.insecure ? 1 : 0;
  cfg.ech = options_.echConfig.empty() ? nullptr : options_.echConfig.data();
  cfg.ech_len = options_.echConfig.size();
  if (qutls_ctx* ctx = qutls_ctx_new_quic(&cfg)) {
    tls_ = std::shared_ptr<qutls_ctx>(ctx, qutls_ctx_free);
  } else {
    logError("{} failed to create QUIC TLS ctx", tag_);
  }
  if (options_.insecure) logWarn("{} insecure=true: server certificate not verified, for testing only!", tag_);
}

H3Connector::~H3Connector() = default;

std::shared_ptr<H3Connector> H3Connector::create(EventLoop& loop, Resolver* resolver, Options options) {
  return std::make_shared<H3Connector>(Private{}, loop, resolver, std::move(options));
}

void H3Connector::fail(Completion done) {
  loop_.post([done = std::move(done)] { done(nullptr); });
}

void H3Connector::connect(const Endpoint& node, Completion done) {
  if (!done) return;
  if (!tls_) return fail(std::move(done));
  std::string serverName = !options_.sni.empty() ? options_.sni : !node.host.empty() ? node.host : node.ip;
  if (!node.ip.empty()) return connectTo(node, serverName, std::move(done), false);
  if (!resolver_) return fail(std::move(done));
  std::weak_ptr<H3Connector> weak = weak_from_this();
  std::string tag = tag_;
  // A resolver may answer before resolve returns; the caller still hears
  // back only after connect returned.
  auto inCall = std::make_shared<bool>(true);
  EventLoop* loop = &loop_;
  resolver_->resolve(node.host, node.port,
                     [weak, node, serverName, tag, done, inCall, loop](Result<std::vector<Endpoint>> r) mutable {
                       if (*inCall) {
                         loop->post([weak, node, serverName, tag, done, r]() mutable {
                           auto self = weak.lock();
                           if (!self) return done(nullptr);
                           self->onResolved(node, serverName, std::move(done), std::move(r));
                         });
                         return;
                       }
                       auto self = weak.lock();
                       if (!self) return done(nullptr);
                       self->onResolved(node, serverName, std::move(done), std::move(r));
                     });
  *inCall = false;
}

void H3Connector::onResolved(const Endpoint& node, const std::string& serverName, Completion done,
                             Result<std::vector<Endpoint>> r) {
  if (!r || r.value().empty()) {
    logWarn("{} failed to resolve node address {}", tag_, node.host);
    return done(nullptr);
  }
  Endpoint target = r.value().front();
  target.host = node.host;
  target.port = node.port;
  connectTo(target, serverName, std::move(done), false);
}

void H3Connector::connectTo(const Endpoint& node, const std::string& serverName, Completion done, bool retried) {
  if (options_.packetDialer) {
    std::weak_ptr<H3Connector> weak = weak_from_this();
    std::string tag = tag_;
    auto inCall = std::make_shared<bool>(true);
    EventLoop* loop = &loop_;
    options_.packetDialer->dial(node, [weak, node, serverName, done, retried, tag, inCall,
                                       loop](Result<DatagramPtr> r) mutable {
      if (*inCall) {
        // Answered inside dial: go on from a clean stack.
        auto held = std::make_shared<Result<DatagramPtr>>(std::move(r));
        loop->post([weak, node, serverName, done, retried, tag, held]() mutable {
          auto self = weak.lock();
          if (!self) return done(nullptr);
          if (!*held) {
            logWarn("{} underlying proxy cannot forward UDP: {}", tag, errorName(held->error()));
            return done(nullptr);
          }
          self->startQuic(node, serverName, std::move(done), retried, held->take());
        });
        return;
      }
      auto self = weak.lock();
      if (!self) return done(nullptr);
      if (!r) {
        logWarn("{} underlying proxy cannot forward UDP: {}", tag, errorName(r.error()));
        return done(nullptr);
      }
      self->startQuic(node, serverName, std::move(done), retried, r.take());
    });
    *inCall = false;
    return;
  }
  startQuic(node, serverName, std::move(done), retried, UdpSocket::open(node.ipv6, 0, false));
}

void H3Connector::startQuic(const Endpoint& node, const std::string& serverName, Completion done, bool retried,
                            DatagramPtr datagram) {
  if (!datagram) return fail(std::move(done));
  H3Settings s;
  s.streamWindow = options_.streamWindow;
  s.connectionWindow = options_.connectionWindow;
  s.maxUniStreams = options_.maxUniStreams;
  s.idleTimeoutMs = options_.idleTimeoutMs;
  s.handshakeTimeoutMs = options_.handshakeTimeoutMs;
  s.keepAliveMs = options_.keepAliveMs;
  s.datagrams = false;
  s.congestionControl = options_.congestionControl;
  s.name = options_.settingsName;
  s.h3Datagram = false;
  s.settingsTimeoutMs = 5000;

  auto attempt = std::make_shared<Attempt>();
  attempt->done = std::move(done);
  std::weak_ptr<H3Connector> weak = weak_from_this();
  std::string tag = tag_;
  auto handler = [weak, attempt, node, serverName, retried, tag](Error e) {
    std::shared_ptr<H3Session> session = std::move(attempt->session);
    attempt->session = nullptr;
    Completion done = std::move(attempt->done);
    attempt->done = nullptr;
    if (!done) return;
    auto self = weak.lock();
    if (!self) return done(nullptr);
    if (e == Error::Ok && session) {
      logDebug("{} connection to {} ready", tag, node.toString());
      watchIdle(self->loop_, session, 0, tag);
      return done(session);
    }
    if (session && session->quic() && session->quic()->echRetryReady() && !retried) {
      self->connectTo(node, serverName, std::move(done), true);
      return;
    }
    logWarn("{} connection to {} failed: {}", tag, node.toString(), errorName(e == Error::Ok ? Error::Closed : e));
    done(nullptr);
  };
  auto session = H3Session::connect(loop_, std::move(datagram), node, tls_.get(), serverName, s, handler);
  if (!session) {
    logWarn("{} failed to start QUIC connection to {}", tag_, node.toString());
    fail(std::move(attempt->done));
    attempt->done = nullptr;
    return;
  }
  session->quic()->anchor = tls_;
  attempt->session = session;
}

void watchIdle(EventLoop& loop, std::weak_ptr<H3Session> session, uint64_t idleSince, std::string tag,
               uint32_t checkMs, uint64_t drainMs) {
  EventLoop* lp = &loop;
  loop.addTimer(checkMs, [lp, session, idleSince, tag, checkMs, drainMs]() mutable {
    auto s = session.lock();
    if (!s || !s->isUsable() || s->isDraining()) return;
    if (s->openStreamCount() > 0) return watchIdle(*lp, session, 0, tag, checkMs, drainMs);
    uint64_t now = monotonicMs();
    if (idleSince == 0) return watchIdle(*lp, session, now, tag, checkMs, drainMs);
    if (now - idleSince >= drainMs) {
      logDebug("{} connection idle {} s, closing", tag, (now - idleSince) / 1000);
      s->drain();
      return;
    }
    watchIdle(*lp, session, idleSince, tag, checkMs, drainMs);
  });
}

}  // namespace quor

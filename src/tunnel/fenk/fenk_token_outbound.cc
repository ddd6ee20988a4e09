#include "tunnel/fenk/fenk_token_outbound.h"

#include "core/log.h"
#include "transport/tls/tls_stream.h"
#include "tunnel/fenk/fenk_hello.h"
#include "tunnel/fenk/fenk_token.h"

namespace quor {

namespace {

// Server-chosen texts go into a warning: keep them short.
std::string shortText(std::string s) {
  constexpr size_t kMax = 64;
  if (s.size() > kMax) s.resize(kMax);
  return s;
}

}  // namespace

FenkTokenOutbound::FenkTokenOutbound(EventLoop& loop, Dialer* tlsDialer, Endpoint server, Config config,
                                     std::string name)
    : loop_(loop),
      tlsDialer_(tlsDialer),
      server_(std::move(server)),
      keys_(fenk::deriveCarrierKeys(config.psk, fenk::label::kTokenCarrier)),
      userKeys_(fenk::deriveUserKeys(keys_, config.user)),
      waitAck_(config.waitAck),
      hopPorts_(std::move(config.hopPorts)),
      name_(std::move(name)) {
  settings_.streamWindow = 2097152;
  settings_.connectionWindow = 8388608;
  settings_.maxConcurrentStreams = 1000;
  settings_.pingIntervalMs = 45000;
  settings_.pingTimeoutMs = 15000;
  settings_.reuseProbeIdleMs = 3000;
  settings_.reuseProbeDeadlineMs = 5000;
  settings_.idleCloseMs = 300000;
  settings_.browserLike = true;
  settings_.paddedFrames = uint32_t(keys_.shape.shapedRecords);
  settings_.pingJitterMs = 15000;
  settings_.name = name_;
}

FenkTokenOutbound::~FenkTokenOutbound() {
  *alive_ = false;
  for (auto& [id, p] : pending_) {
    H2Stream& ex = p.stream->exchange();
    ex.setInterest(0);
    ex.setReadyCallback({});
    ex.setResponseCallback({});
    if (p.timer) loop_.cancelTimer(p.timer);
  }
}

std::shared_ptr<FenkConn> FenkTokenOutbound::pickConn() {
  conns_.remove_if([](const std::shared_ptr<FenkConn>& c) {
    return !c->session->isUsable() || c->session->isDraining();
  });
  for (auto& c : conns_)
    if (c->session->openStreamCount() < c->session->peerMaxConcurrentStreams()) return c;
  return nullptr;
}

void FenkTokenOutbound::acquire(ConnDone done) {
  if (auto c = pickConn()) {
    done(std::move(c), Error::Ok);
    return;
  }
  waiters_.push_back(std::move(done));
  if (connecting_) return;
  connecting_ = true;
  Endpoint server = server_;
  if (!hopPorts_.empty()) server.port = hopPorts_[fenk::uniformBelow(fenk::systemRng(), uint32_t(hopPorts_.size()))];
  std::shared_ptr<bool> alive = alive_;
  tlsDialer_->dial(server, [this, alive](Result<StreamPtr> r) {
    if (*alive) onCarrier(std::move(r));
  });
}

void FenkTokenOutbound::onCarrier(Result<StreamPtr> r) {
  connecting_ = false;
  Error outcome = Error::Ok;
  std::shared_ptr<FenkConn> made;
  if (!r) {
    logDebug("[fenk] '{}' failed to connect: {}", name_, errorName(r.error()));
    outcome = r.error();
  } else {
    StreamPtr stream = r.take();
    auto* tls = dynamic_cast<TlsStream*>(stream.get());
    if (!tls) {
      logWarn("[fenk] '{}' token mode needs a TLS transport", name_);
      outcome = Error::Config;
    } else if (tls->version() != "TLSv1.3" || tls->alpn() != "h2") {
      logWarn("[fenk] '{}' entry negotiated {} / alpn '{}', token mode needs TLSv1.3 + h2", name_,
              shortText(tls->version()), shortText(tls->alpn()));
      outcome = Error::Proto;
    } else {
      auto conn = std::make_shared<FenkConn>();
      conn->exported = tls->exportKeyingMaterial(std::string(fenk::kExporterLabel), fenk::kExportedLen);
      if (conn->exported.size() != fenk::kExportedLen) {
        outcome = Error::Proto;
      } else {
        conn->token = fenk::makeToken(userKeys_, conn->exported);
        conn->session = H2Session::create(loop_, std::move(stream), settings_);
        if (!conn->session) {
          outcome = Error::Io;
        } else {
          conns_.push_back(conn);
          made = std::move(conn);
        }
      }
    }
  }
  std::vector<ConnDone> waiters = std::move(waiters_);
  waiters_.clear();
  std::shared_ptr<bool> alive = alive_;
  for (ConnDone& w : waiters) {
    if (!*alive) return;
    if (made) {
      std::shared_ptr<FenkConn> c = pickConn();
      // Beyond its stream limit rather than another dial for the same burst.
      w(c ? std::move(c) : made, Error::Ok);
    } else {
      w(nullptr, outcome);
    }
  }
}

void FenkTokenOutbound::dial(const Endpoint& target, Completion done) {
  fenk::Bytes probe;
  if (!fenk::encodeTarget(probe, target)) {
    done(Error::Proto);
    return;
  }
  std::shared_ptr<bool> alive = alive_;
  acquire([this, alive, target, done = std::move(done)](std::shared_ptr<FenkConn> conn, Error e) mutable {
    if (!*alive) return;
    if (!conn) {
      done(e == Error::Ok ? Error::Io : e);
      return;
    }
    open(conn, target, waitAck_, std::move(done));
  });
}

void FenkTokenOutbound::dialUdp(Completion done) {
  std::shared_ptr<bool> alive = alive_;
  acquire([this, alive, done = std::move(done)](std::shared_ptr<FenkConn> conn, Error e) mutable {
    if (!*alive) return;
    if (!conn) {
      done(e == Error::Ok ? Error::Io : e);
      return;
    }
    Endpoint udp;
    udp.host = std::string(kUdpHost);
    udp.port = kUdpPort;
    open(conn, udp, true, std::move(done));
  });
}

void FenkTokenOutbound::open(const std::shared_ptr<FenkConn>& conn, const Endpoint& target, bool wait,
                             Completion done) {
  HttpRequest req;
  req.method = "CONNECT";
  req.scheme = "https";
  req.authority = target.toString();
  req.path = "/";
  req.headers.add("proxy-authorization", conn->token);
  req.hasBody = true;
  std::unique_ptr<H2Stream> exchange = conn->session->openStream(req);
  if (!exchange) {
    done(Error::Io);
    return;
  }
  auto stream = std::make_unique<FenkTokenStream>(loop_, conn, std::move(exchange), userKeys_, name_);
  if (!wait) {
    done(StreamPtr(std::move(stream)));
    return;
  }
  const uint64_t id = nextOpenId_++;
  PendingOpen& p = pending_[id];
  if (p.timer) loop_.cancelTimer(p.timer);
  p.stream = std::move(stream);
  p.done = std::move(done);
  std::shared_ptr<bool> alive = alive_;
  auto check = [this, alive, id] {
    if (!*alive) return;
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    const Error r = it->second.stream->checkResponse();
    if (r != Error::Again) finishOpen(id, r);
  };
  H2Stream& ex = p.stream->exchange();
  ex.setReadyCallback([check](uint32_t) { check(); });
  ex.setResponseCallback(check);
  ex.setInterest(Event::Readable);
  p.timer = loop_.addTimer(kAnswerTimeoutMs, [this, alive, id] {
    if (!*alive) return;
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    it->second.timer = 0;
    finishOpen(id, Error::Timeout);
  });
}

void FenkTokenOutbound::finishOpen(uint64_t id, Error result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  PendingOpen p = std::move(it->second);
  pending_.erase(it);
  if (p.timer) loop_.cancelTimer(p.timer);
  H2Stream& ex = p.stream->exchange();
  ex.setInterest(0);
  ex.setReadyCallback({});
  ex.setResponseCallback({});
  if (result == Error::Ok) {
    p.done(StreamPtr(std::move(p.stream)));
    return;
  }
  p.stream.reset();
  p.done(result);
}

void FenkTokenOutbound::dropSessions() {
  std::list<std::shared_ptr<FenkConn>> conns = std::move(conns_);
  conns_.clear();
  for (auto& c : conns) c->session->drain();
}

}  // namespace quor

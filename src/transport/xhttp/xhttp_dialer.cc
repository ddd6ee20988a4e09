#include "transport/xhttp/xhttp_dialer.h"

#include <algorithm>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/url_util.h"
#include "transport/http/h1_client.h"
#include "transport/http/h2_session.h"
#include "transport/xhttp/xhttp_stream.h"

namespace quor {

namespace {

// Server names often carry the node's secret sub-domain.
std::string logEndpoint(const Endpoint& e) {
  std::string host = !e.host.empty() ? redactHost(e.host) : (e.ipv6 ? "[" + e.ip + "]" : e.ip);
  return host + ":" + std::to_string(e.port);
}

}  // namespace

bool XhttpConn::isUsable(uint64_t extraRequests, uint64_t nowMs) const {
  if (!transport || !transport->isUsable() || transport->isDraining()) return false;
  if (usesLeft == 0) return false;
  if (maxRequests != 0 && transport->activeCount() + extraRequests > maxRequests) return false;
  if (expiresAtMs != 0 && nowMs >= expiresAtMs) return false;
  return true;
}

XhttpDialer::XhttpDialer(EventLoop& loop, Dialer& underlying, XhttpOptions options,
                         std::optional<XhttpDownloadLeg> download)
    : loop_(loop), underlying_(underlying), options_(std::move(options)), rng_(seedXhttpRng()) {
  if (download && download->dialer) {
    options_.splitLegs = true;
    if (options_.mode == XhttpMode::StreamOne) {
      options_.splitLegs = false;
      logWarn("[xhttp] downloadSettings has no effect in mode=stream-one (upload and download share one stream), "
              "ignored");
    } else {
      downloadDialer_ = std::make_unique<XhttpDialer>(loop_, *download->dialer, download->options);
      downloadDialer_->server_ = download->server;
      downloadDialer_->serverPinned_ = true;
      downloadOptions_ = download->options;
      downloadAuthority_ = downloadDialer_->authorityFor(download->server);
    }
  }
  if (options_.anyMuxSet()) {
    concurrencyLimit_ = pickFromRange(rng_, options_.muxConcurrency);
    connectionTarget_ = pickFromRange(rng_, options_.muxConnections);
  } else {
    concurrencyLimit_ = randomBetween(rng_, 16, 32);
    connectionTarget_ = 0;
  }
}

XhttpDialer::~XhttpDialer() {
  *alive_ = false;
  for (auto& [id, p] : pendingDials_)
    if (p->stream) p->stream->clearDialer();
  for (XhttpStream* s : uploadWaiters_) s->clearDialer();
  pendingDials_.clear();
}

void XhttpDialer::describe(const std::string& name) {
  name_ = name;
  tag_ = name.empty() ? "[xhttp]" : "[xhttp '" + name + "']";
  if (downloadDialer_) downloadDialer_->describe(name + " download");
}

std::string XhttpDialer::authorityFor(const Endpoint& target) const {
  if (!options_.host.empty()) return options_.host;
  if (!target.host.empty()) return target.host;
  return target.ipv6 ? "[" + target.ip + "]" : target.ip;
}

void XhttpDialer::dial(const Endpoint& target, Completion done) {
  if (!serverPinned_) {
    server_ = target;
    serverPinned_ = true;
  }
  const uint64_t id = nextDialId_++;
  pendingDials_[id] = std::make_unique<PendingDial>(PendingDial{std::move(done), nullptr});
  std::shared_ptr<bool> alive = alive_;
  withConn([this, alive, id, target](XhttpConnPtr conn) {
    if (!*alive) return;
    if (!pendingDials_.count(id)) return;
    if (!conn) {
      completeDial(id, Error::Io);
      return;
    }
    if (!downloadDialer_) {
      startStream(id, target, std::move(conn), nullptr);
      return;
    }
    downloadDialer_->withConn([this, alive, id, target, conn](XhttpConnPtr down) {
      if (!*alive) return;
      if (!pendingDials_.count(id)) return;
      if (!down) {
        completeDial(id, Error::Io);
        return;
      }
      startStream(id, target, conn, std::move(down));
    });
  });
}

void XhttpDialer::startStream(uint64_t id, const Endpoint& target, XhttpConnPtr conn, XhttpConnPtr downloadConn) {
  auto it = pendingDials_.find(id);
  if (it == pendingDials_.end()) return;
  std::optional<std::pair<XhttpOptions, std::string>> down;
  if (downloadConn) down.emplace(downloadOptions_, downloadAuthority_);
  auto stream = std::make_unique<XhttpStream>(loop_, this, std::move(conn), options_, authorityFor(target),
                                              std::move(down), std::move(downloadConn));
  stream->setDialerAlive(alive_);
  if (!stream->start()) {
    completeDial(id, Error::Io);
    return;
  }
  it = pendingDials_.find(id);
  if (it == pendingDials_.end()) return;
  it->second->stream = std::move(stream);
  completeDial(id, Error::Ok);
}

void XhttpDialer::completeDial(uint64_t id, Error error) {
  auto it = pendingDials_.find(id);
  if (it == pendingDials_.end()) return;
  std::unique_ptr<PendingDial> p = std::move(it->second);
  pendingDials_.erase(it);
  if (error == Error::Ok && p->stream) {
    p->completion(StreamPtr(std::move(p->stream)));
    return;
  }
  p->stream.reset();
  p->completion(error == Error::Ok ? Error::Io : error);
}

void XhttpDialer::withConn(ConnCallback cb, const XhttpConn* avoid) {
  prune(monotonicMs());
  SlotPtr candidate;
  std::vector<SlotPtr> ready;
  for (const SlotPtr& s : slots_) {
    if (s->connecting) {
      if (!candidate && (concurrencyLimit_ == 0 || s->waiters.size() < concurrencyLimit_)) candidate = s;
    } else if (s->conn && s->conn.get() != avoid &&
               (concurrencyLimit_ == 0 || s->conn->activeStreams < concurrencyLimit_)) {
      ready.push_back(s);
    }
  }
  if (!slots_.empty() && (connectionTarget_ == 0 || slots_.size() >= connectionTarget_)) {
    if (!ready.empty()) {
      const SlotPtr& pick = ready[randomBetween(rng_, 0, static_cast<uint32_t>(ready.size() - 1))];
      XhttpConnPtr c = pick->conn;
      if (c->usesLeft > 0) --c->usesLeft;
      cb(std::move(c));
      return;
    }
    if (candidate) {
      candidate->waiters.push_back(std::move(cb));
      return;
    }
  }
  auto slot = std::make_shared<Slot>();
  slot->connecting = true;
  slot->waiters.push_back(std::move(cb));
  slots_.push_back(slot);
  logDebug("[xhttp] new {} connection (pool {} conns, concurrency limit {})",
           http3Connect ? "h3" : (options_.http1 ? "h1" : "h2"), slots_.size(), concurrencyLimit_);
  startConnect(slot);
}

void XhttpDialer::startConnect(const SlotPtr& slot) {
  std::shared_ptr<bool> alive = alive_;
  if (http3Connect) {
    http3Connect(server_, [this, alive, slot](std::shared_ptr<HttpTransport> t) {
      if (!*alive) return;
      onSlotConnected(slot, t ? makeConn(std::move(t)) : nullptr);
    });
    return;
  }
  if (options_.http1) {
    loop_.post([this, alive, slot] {
      if (!*alive) return;
      auto client = H1Client::create(loop_, underlying_, server_, alive_);
      onSlotConnected(slot, makeConn(std::move(client)));
    });
    return;
  }
  underlying_.dial(server_, [this, alive, slot](Result<StreamPtr> r) {
    if (!*alive) return;
    if (!r) {
      logWarn("{} failed to connect to {}: {}", tag_, logEndpoint(server_), errorName(r.error()));
      onSlotConnected(slot, nullptr);
      return;
    }
    H2Settings s;
    if (options_.keepAliveSecs < 0) s.pingIntervalMs = 0;
    else if (options_.keepAliveSecs == 0) s.pingIntervalMs = 45000;
    else s.pingIntervalMs = static_cast<uint32_t>(options_.keepAliveSecs) * 1000;
    s.name = name_;
    auto session = H2Session::create(loop_, r.take(), std::move(s));
    if (!session) {
      logWarn("{} failed to create h2 session", tag_);
      onSlotConnected(slot, nullptr);
      return;
    }
    onSlotConnected(slot, makeConn(std::move(session)));
  });
}

XhttpConnPtr XhttpDialer::makeConn(std::shared_ptr<HttpTransport> transport) {
  auto c = std::make_shared<XhttpConn>();
  c->transport = std::move(transport);
  const uint64_t now = monotonicMs();
  if (options_.anyMuxSet()) {
    if (uint32_t r = pickFromRange(rng_, options_.muxReuseTimes)) c->usesLeft = r;
    if (uint32_t q = pickFromRange(rng_, options_.muxRequestTimes)) c->maxRequests = q;
    if (uint32_t s = pickFromRange(rng_, options_.muxReusableSecs)) c->expiresAtMs = now + uint64_t{s} * 1000;
  } else {
    c->maxRequests = randomBetween(rng_, 600, 900);
    c->expiresAtMs = now + uint64_t{randomBetween(rng_, 1800, 3000)} * 1000;
  }
  return c;
}

void XhttpDialer::onSlotConnected(const SlotPtr& slot, XhttpConnPtr conn) {
  slot->connecting = false;
  slot->conn = conn;
  if (!conn) slots_.erase(std::remove(slots_.begin(), slots_.end(), slot), slots_.end());
  std::vector<ConnCallback> waiters = std::move(slot->waiters);
  slot->waiters.clear();
  std::shared_ptr<bool> alive = alive_;
  for (ConnCallback& w : waiters) {
    if (conn && conn->usesLeft > 0) --conn->usesLeft;
    w(conn);
    if (!*alive) return;
  }
}

void XhttpDialer::prune(uint64_t nowMs) {
  auto keep = [&](const SlotPtr& s) {
    if (s->connecting) return true;
    if (s->conn && s->conn->isUsable(1, nowMs)) return true;
    // An idle connection is wound down here; one that still carries streams
    // serves them to their end and closes itself when idle.
    if (s->conn && s->conn->transport && s->conn->transport->isUsable() && !s->conn->transport->isDraining() &&
        s->conn->activeStreams == 0)
      s->conn->transport->drain();
    return false;
  };
  std::vector<SlotPtr> kept;
  kept.reserve(slots_.size());
  for (SlotPtr& s : slots_)
    if (keep(s)) kept.push_back(std::move(s));
  slots_ = std::move(kept);
}

void XhttpDialer::discardPool() {
  std::vector<XhttpConnPtr> aside;
  std::vector<SlotPtr> kept;
  for (SlotPtr& s : slots_) {
    if (s->connecting) {
      kept.push_back(std::move(s));
      continue;
    }
    if (s->conn) aside.push_back(s->conn);
  }
  slots_ = std::move(kept);
  if (!aside.empty()) {
    logDebug("{} discarding {} pooled connection(s)", tag_, aside.size());
    // Drain, never cut: streams still on these connections run to their end.
    for (const XhttpConnPtr& c : aside)
      if (c->transport) c->transport->drain();
  }
  if (downloadDialer_) downloadDialer_->discardPool();
}

void XhttpDialer::acquireFor(XhttpStream& stream, const XhttpConn* avoid) {
  uploadWaiters_.push_back(&stream);
  XhttpStream* s = &stream;
  std::shared_ptr<bool> alive = alive_;
  withConn([this, alive, s](XhttpConnPtr conn) {
    if (!*alive) return;
    auto it = std::find(uploadWaiters_.begin(), uploadWaiters_.end(), s);
    if (it == uploadWaiters_.end()) return;
    uploadWaiters_.erase(it);
    s->onUploadConn(std::move(conn));
  }, avoid);
}

void XhttpDialer::dropWaiter(XhttpStream& stream) {
  uploadWaiters_.erase(std::remove(uploadWaiters_.begin(), uploadWaiters_.end(), &stream), uploadWaiters_.end());
}

}  // namespace quor

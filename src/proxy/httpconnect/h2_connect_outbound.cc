#include "proxy/httpconnect/h2_connect_outbound.h"

#include <algorithm>

#include "core/dial_failure.h"
#include "core/log.h"

namespace quor {

struct H2ConnectOutbound::Pending {
  std::unique_ptr<H2Stream> stream;
  StreamDone done;
  uint64_t timer = 0;
  bool finished = false;
  std::string target;
};

H2ConnectOutbound::H2ConnectOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, HttpProxyOptions options,
                                     uint64_t maxStreams, std::string name)
    : loop_(loop), dialer_(dialer), server_(std::move(server)), options_(std::move(options)),
      maxStreams_(std::clamp<uint64_t>(maxStreams, 1, kMaxStreamsLimit)), name_(std::move(name)) {}

H2ConnectOutbound::~H2ConnectOutbound() {
  *alive_ = false;
  // Everyone still waiting hears Closed, so no dial and no UDP destination
  // waits for the life of its owner; told from a posted task, as the owner
  // may be destroying us from inside one of its own calls.
  std::vector<SessionDone> waiting;
  std::vector<StreamDone> opening;
  for (auto& s : slots_) {
    if (s->session) {
      s->session->onPeerSettings = nullptr;
      s->session->onClosed = nullptr;
    }
    for (Waiter& w : s->waiters) waiting.push_back(std::move(w.done));
  }
  slots_.clear();
  for (auto& weak : pendings_) {
    auto p = weak.lock();
    if (!p || p->finished) continue;
    p->finished = true;
    if (p->timer) loop_.cancelTimer(p->timer);
    p->timer = 0;
    p->stream->setResponseCallback({});
    p->stream->setReadyCallback({});
    p->stream.reset();
    opening.push_back(std::move(p->done));
  }
  if (waiting.empty() && opening.empty()) return;
  loop_.post([waiting = std::move(waiting), opening = std::move(opening)]() mutable {
    for (auto& d : waiting) d(Error::Closed);
    for (auto& d : opening) d(Error::Closed);
  });
}

H2Settings H2ConnectOutbound::sessionSettings(const std::string& name) {
  H2Settings s;  // the defaults are this outbound's values
  s.name = name;
  return s;
}

void H2ConnectOutbound::prune() {
  slots_.remove_if([](const std::unique_ptr<Slot>& s) {
    return s->session && s->waiters.empty() && (!s->session->isUsable() || s->session->isDraining());
  });
}

void H2ConnectOutbound::acquire(SessionDone done, bool needsExtendedConnect) {
  prune();
  for (auto& s : slots_) {
    if (!s->session || !s->session->isUsable() || s->session->isDraining()) continue;
    const uint64_t capacity = std::min<uint64_t>(s->session->peerMaxConcurrentStreams(), maxStreams_);
    if (s->waiters.size() + s->session->openStreamCount() >= capacity) continue;
    if (needsExtendedConnect && !s->session->peerSettingsReceived) {
      s->waiters.push_back({std::move(done), true});
    } else {
      deliver(*s, {std::move(done), needsExtendedConnect});
    }
    return;
  }
  for (auto& s : slots_) {
    if (!s->session && s->waiters.size() < maxStreams_) {
      s->waiters.push_back({std::move(done), needsExtendedConnect});
      return;
    }
  }
  auto slot = std::make_unique<Slot>();
  slot->id = nextSlotId_++;
  slot->waiters.push_back({std::move(done), needsExtendedConnect});
  const uint64_t id = slot->id;
  slots_.push_back(std::move(slot));
  std::shared_ptr<bool> alive = alive_;
  dialer_->dial(server_, [this, alive, id](Result<StreamPtr> r) {
    if (!*alive) return;
    onConnected(id, std::move(r));
  });
}

void H2ConnectOutbound::onConnected(uint64_t slotId, Result<StreamPtr> r) {
  auto it = std::find_if(slots_.begin(), slots_.end(), [slotId](const auto& s) { return s->id == slotId; });
  if (it == slots_.end()) return;
  Slot& slot = **it;
  Error failure = Error::Ok;
  if (!r) {
    logDebug("[h2-connect] '{}' connect to proxy failed: {}", name_, errorName(r.error()));
    failure = r.error();
  } else {
    slot.session = H2Session::create(loop_, r.take(), sessionSettings(name_));
    if (!slot.session) failure = Error::Io;
  }
  if (failure != Error::Ok) {
    std::vector<Waiter> waiters = std::move(slot.waiters);
    slots_.erase(it);
    for (Waiter& w : waiters) w.done(failure);
    return;
  }
  std::shared_ptr<H2Session> session = slot.session;
  std::vector<Waiter> waiters = std::move(slot.waiters);
  slot.waiters.clear();
  std::vector<Waiter> ready;
  for (Waiter& w : waiters) {
    if (!w.needsExtendedConnect || session->peerSettingsReceived) {
      ready.push_back(std::move(w));
    } else {
      slot.waiters.push_back(std::move(w));
    }
  }
  std::shared_ptr<bool> alive = alive_;
  std::weak_ptr<H2Session> weak = session;
  if (!session->peerSettingsReceived) {
    session->onPeerSettings = [this, alive, weak] {
      if (*alive) onPeerSettings(weak);
    };
  }
  // Requests waiting for SETTINGS on a connection that dies first get its error.
  session->onClosed = [this, alive, weak](Error e) {
    if (*alive) onSessionClosed(weak, e);
  };
  // A completion may come back into acquire: look the slot up per waiter.
  for (Waiter& w : ready) {
    auto at = std::find_if(slots_.begin(), slots_.end(), [slotId](const auto& s) { return s->id == slotId; });
    if (at == slots_.end()) {
      w.done(Error::Closed);
      continue;
    }
    deliver(**at, std::move(w));
  }
}

void H2ConnectOutbound::onPeerSettings(const std::weak_ptr<H2Session>& weak) {
  std::shared_ptr<H2Session> session = weak.lock();
  if (!session) return;
  for (auto& s : slots_) {
    if (s->session != session) continue;
    std::vector<Waiter> waiters = std::move(s->waiters);
    s->waiters.clear();
    Slot& slot = *s;
    for (Waiter& w : waiters) deliver(slot, std::move(w));
    return;
  }
}

void H2ConnectOutbound::onSessionClosed(const std::weak_ptr<H2Session>& weak, Error e) {
  std::shared_ptr<H2Session> session = weak.lock();
  if (!session) return;
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->session == session; });
  if (it == slots_.end()) return;
  std::vector<Waiter> waiters = std::move((*it)->waiters);
  slots_.erase(it);
  const Error failure = e == Error::Ok ? Error::Closed : e;
  for (Waiter& w : waiters) w.done(failure);
}

void H2ConnectOutbound::deliver(Slot& slot, Waiter w) {
  if (!w.needsExtendedConnect || slot.session->peerAllowsExtendedConnect()) {
    w.done(slot.session);
    return;
  }
  logWarn("[h2-connect] '{}' server did not advertise extended CONNECT (RFC 8441); udp-relay unavailable", name_);
  w.done(Error::Proto);
}

void H2ConnectOutbound::dial(const Endpoint& target, Completion done) {
  std::shared_ptr<bool> alive = alive_;
  acquire(
      [this, alive, target, done = std::move(done)](Result<std::shared_ptr<H2Session>> r) mutable {
        if (!r) {
          done(r.error());
          return;
        }
        if (!*alive) {
          done(Error::Closed);
          return;
        }
        openTunnel(r.value(), target, std::move(done));
      },
      false);
}

h1::HeaderList H2ConnectOutbound::h2Headers(const Endpoint& target) const {
  static constexpr std::string_view kForbidden[] = {"connection", "proxy-connection", "keep-alive",
                                                    "transfer-encoding", "upgrade", "host", "te"};
  h1::HeaderList out;
  for (const auto& [name, value] : buildProxyHeaders(target, options_, false)) {
    std::string lower = name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (std::find(std::begin(kForbidden), std::end(kForbidden), lower) != std::end(kForbidden)) continue;
    out.add(std::move(lower), value);
  }
  return out;
}

void H2ConnectOutbound::openTunnel(const std::shared_ptr<H2Session>& session, const Endpoint& target,
                                   Completion done) {
  HttpRequest req;
  req.method = "CONNECT";
  req.scheme = "https";
  req.authority = httpAuthority(target);
  req.path = "/";
  req.headers = h2Headers(target);
  req.hasBody = true;
  openRequest(session, req, target.toString(), [done = std::move(done)](Result<std::unique_ptr<H2Stream>> r) mutable {
    if (!r) {
      done(r.error());
      return;
    }
    done(StreamPtr(r.take()));
  });
}

void H2ConnectOutbound::openRequest(const std::shared_ptr<H2Session>& session, const HttpRequest& req,
                                    std::string targetText, StreamDone done) {
  std::unique_ptr<H2Stream> stream = session->openStream(req);
  if (!stream) {
    logDebug("[h2-connect] '{}' cannot open stream for {} (connection closing)", name_, targetText);
    done(Error::Closed);
    return;
  }
  auto p = std::make_shared<Pending>();
  p->stream = std::move(stream);
  p->done = std::move(done);
  p->target = std::move(targetText);
  std::erase_if(pendings_, [](const std::weak_ptr<Pending>& w) {
    auto q = w.lock();
    return !q || q->finished;
  });
  pendings_.push_back(p);
  std::weak_ptr<Pending> weak = p;
  std::shared_ptr<bool> alive = alive_;
  p->stream->setResponseCallback([this, weak, alive] {
    if (auto pp = weak.lock()) *alive ? finishRequest(pp, Error::Ok) : void(pp->finished = true);
  });
  p->stream->setReadyCallback([this, weak, alive](uint32_t) {
    auto pp = weak.lock();
    if (pp && pp->stream && pp->stream->isClosed()) *alive ? finishRequest(pp, Error::Ok) : void(pp->finished = true);
  });
  p->stream->setInterest(Event::Readable);
  p->timer = loop_.addTimer(kResponseTimeoutMs, [this, p, alive] {
    p->timer = 0;
    if (*alive) finishRequest(p, Error::Timeout);
  });
}

void H2ConnectOutbound::finishRequest(const std::shared_ptr<Pending>& p, Error e) {
  if (p->finished) return;
  p->finished = true;
  if (p->timer) loop_.cancelTimer(p->timer);
  p->timer = 0;
  p->stream->setResponseCallback({});
  p->stream->setReadyCallback({});
  p->stream->setInterest(0);
  std::string message;
  Error outcome = Error::Ok;
  if (e != Error::Ok) {
    message = "timed out waiting for CONNECT response";
    outcome = e;
  } else if (!p->stream->hasResponse()) {
    message = "stream ended before response headers arrived";
    outcome = p->stream->error() != Error::Ok ? p->stream->error() : Error::Closed;
  } else {
    outcome = connectStatusError(p->stream->status(), message);
  }
  StreamDone done = std::move(p->done);
  if (outcome != Error::Ok) {
    setDialFailureReason(outcome, message);
    const int32_t status = p->stream->hasResponse() ? p->stream->status() : 0;
    if (status == 401 || status == 407) {
      logWarn("[h2-connect] '{}' {}", name_, message);
    } else {
      logDebug("[h2-connect] '{}' CONNECT {} failed: {}", name_, p->target, message);
    }
    p->stream.reset();
    done(outcome);
    return;
  }
  done(std::move(p->stream));
}

}  // namespace quor

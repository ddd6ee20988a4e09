#include "proxy/anytls/anytls_outbound.h"

#include "core/answer_deadline_stream.h"
#include "core/log.h"
#include "core/socks_addr.h"
#include "proxy/tunnel_datagram.h"

namespace quor {

AnyTlsOutbound::AnyTlsOutbound(EventLoop& loop, Dialer* dialer, Endpoint server, std::string password,
                               anytls::PaddingScheme scheme, std::string name, uint64_t maxStreams,
                               uint64_t poolLimit)
    : loop_(loop),
      dialer_(dialer),
      server_(std::move(server)),
      password_(std::move(password)),
      scheme_(std::move(scheme)),
      name_(std::move(name)),
      maxStreams_(maxStreams ? maxStreams : kDefaultStreams),
      poolLimit_(poolLimit ? poolLimit : kDefaultPoolLimit) {}

AnyTlsOutbound::~AnyTlsOutbound() { *alive_ = false; }

void AnyTlsOutbound::pruneSessions() {
  std::erase_if(sessions_, [](const auto& s) { return !s->alive() || s->isIdleFor(kIdleMs); });
}

void AnyTlsOutbound::dial(const Endpoint& target, Completion done) {
  if (!isCarriableTarget(target)) {
    logDebug("[anytls] '{}' refused a target that cannot be encoded", name_);
    done(Error::Proto);
    return;
  }
  pruneSessions();
  AnyTlsSession* pick = nullptr;
  for (auto& s : sessions_) {
    if (s->alive() && s->openStreams() < s->maxStreams()) {
      pick = s.get();
      break;
    }
  }
  bool beyond = false;
  if (!pick && !sessions_.empty() && sessions_.size() >= poolLimit_) {
    // The pool is full: the least busy session takes the stream over its
    // limit rather than the pool growing without bound.
    for (auto& s : sessions_)
      if (!pick || s->openStreams() < pick->openStreams()) pick = s.get();
    beyond = true;
  }
  if (pick) {
    if (auto stream = pick->openStream(target, beyond)) {
      logDebug("[anytls] {} reusing session for new stream (pool {} sessions, this session {} streams)",
               target.toString(), sessions_.size(), pick->openStreams());
      done(guard(target, std::move(stream)));
      return;
    }
  }
  if (connecting_) {
    waiters_->push_back({target, std::move(done)});
    return;
  }
  newSession(target, std::move(done));
}

void AnyTlsOutbound::newSession(const Endpoint& target, Completion done) {
  connecting_ = true;
  auto waiters = std::make_shared<Waiters>();
  waiters_ = waiters;
  std::weak_ptr<bool> alive = alive_;
  dialer_->dial(server_, [this, alive, waiters, target, done = std::move(done)](Result<StreamPtr> r) mutable {
    Waiters taken;
    taken.swap(*waiters);
    if (alive.expired()) {
      // The outbound is gone: its pool and settings with it.
      done(Error::Closed);
      resumeWaiters(taken, Error::Closed);
      return;
    }
    onSessionConnected(std::move(r), target, std::move(done), std::move(taken));
  });
}

// A TCP stream's first answer must come in time; UDP carried over a stream
// may stay silent as long as its own peer does.
StreamPtr AnyTlsOutbound::guard(const Endpoint& target, StreamPtr s) {
  if (target.host == AnyTlsPacketDialer::kUotHost) return s;
  return std::make_unique<AnswerDeadlineStream>(loop_, std::move(s), "[anytls] '" + name_ + "'");
}

void AnyTlsOutbound::resumeWaiters(Waiters& waiters, Error e) {
  for (auto& w : waiters) w.done(e);
  waiters.clear();
}

void AnyTlsOutbound::onSessionConnected(Result<StreamPtr> r, const Endpoint& target, Completion done,
                                        Waiters waiters) {
  connecting_ = false;
  waiters_.reset();
  if (!r) {
    const Error e = r.error();
    done(e);
    resumeWaiters(waiters, e);
    return;
  }
  auto session = AnyTlsSession::create(loop_, r.take(), password_, scheme_, maxStreams_);
  if (session) session->setName(name_);
  std::unique_ptr<AnyTlsMuxStream> stream;
  if (session) stream = session->openStream(target);
  if (!stream) {
    done(Error::Closed);
    resumeWaiters(waiters, Error::Closed);
    return;
  }
  sessions_.push_back(session);
  logDebug("[anytls] {} new session created (pool {} sessions, {} waiters)", target.toString(), sessions_.size(),
           waiters.size());
  std::weak_ptr<bool> alive = alive_;
  done(guard(target, std::move(stream)));
  for (size_t i = 0; i < waiters.size(); ++i) {
    if (alive.expired()) {
      waiters[i].done(Error::Closed);
      continue;
    }
    dial(waiters[i].target, std::move(waiters[i].done));
  }
}

void AnyTlsPacketDialer::dial(const Endpoint&, Completion done) {
  std::weak_ptr<AnyTlsOutbound> weak = outbound_;
  auto open = [weak](const Endpoint& dest, TunnelDatagram::DialDone cb) {
    auto ob = weak.lock();
    if (!ob) {
      cb(Error::Closed);
      return;
    }
    if (!isCarriableTarget(dest)) {
      cb(Error::Proto);
      return;
    }
    std::vector<uint8_t> prefix{0x01};
    writeSocksAddr(prefix, dest);
    ob->dial(Endpoint::fromHost(std::string(kUotHost), 0),
             [prefix = std::move(prefix), cb = std::move(cb)](Result<StreamPtr> r) mutable {
               if (!r) {
                 cb(r.error());
                 return;
               }
               cb(TunnelDatagram::TunnelStream{r.take(), std::move(prefix)});
             });
  };
  done(DatagramPtr(std::make_unique<TunnelDatagram>(loop_, std::move(open), 0)));
}

}  // namespace quor

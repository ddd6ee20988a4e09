#include "transport/ws/ws_dialer.h"

#include <algorithm>

#include "core/log.h"

namespace quor {

std::string wsHostFor(const Endpoint& target) {
  std::string host;
  if (!target.host.empty()) {
    host = target.host;
  } else if (target.ipv6) {
    host = "[" + target.ip + "]";
  } else {
    host = target.ip;
  }
  if (target.port != 80 && target.port != 443) host += ":" + std::to_string(target.port);
  return host;
}

WsDialer::WsDialer(EventLoop& loop, Dialer& inner, Config config)
    : loop_(loop), inner_(inner), config_(std::move(config)) {}

WsDialer::~WsDialer() {
  *alive_ = false;
  for (auto& [id, h] : handshakes_) {
    unregister(*h);
    if (h->timerId) loop_.cancelTimer(h->timerId);
  }
  handshakes_.clear();
}

void WsDialer::dial(const Endpoint& target, Completion done) {
  Config config = config_;
  if (config.host.empty()) config.host = wsHostFor(target);
  std::weak_ptr<bool> alive = alive_;
  inner_.dial(target, [this, alive, config = std::move(config), done = std::move(done)](Result<StreamPtr> r) mutable {
    // The dialer may be gone by the time the inner dial answers: the new
    // connection is then dropped and nothing is completed.
    auto a = alive.lock();
    if (!a || !*a) return;
    onInnerDialed(std::move(r), std::move(config), std::move(done));
  });
}

void WsDialer::onInnerDialed(Result<StreamPtr> r, Config config, Completion done) {
  if (!r) {
    done(r.error());
    return;
  }
  auto stream = std::make_unique<WsStream>(r.take(), std::move(config));
  Error e = stream->handshakeStep();
  if (e == Error::Ok) {
    done(StreamPtr(std::move(stream)));
    return;
  }
  if (e != Error::Again) {
    done(e);
    return;
  }
  uint64_t id = nextId_++;
  auto h = std::make_unique<Handshake>();
  h->stream = std::move(stream);
  h->done = std::move(done);
  h->isVirtual = h->stream->isVirtual();
  h->handle = h->isVirtual ? kInvalidSocket : h->stream->pollHandle();
  Handshake& ref = *h;
  handshakes_[id] = std::move(h);
  std::weak_ptr<bool> alive = alive_;
  if (ref.isVirtual) {
    ref.stream->setReadyCallback([this, alive, id](uint32_t) {
      WsDialer* self = this;
      uint64_t myId = id;
      auto a = alive.lock();
      if (a && *a) self->progress(myId);
    });
    ref.stream->setInterest(handshakeInterest(ref));
  } else if (loop_.watch(ref.handle, handshakeInterest(ref), [this, alive, id](Socket, uint32_t) {
               WsDialer* self = this;
               uint64_t myId = id;
               auto a = alive.lock();
               if (a && *a) self->progress(myId);
             }) != Error::Ok) {
    ref.handle = kInvalidSocket;
    finishHandshake(id, Error::Io);
    return;
  }
  uint32_t timeout = static_cast<uint32_t>(std::min<uint64_t>(config_.handshakeTimeoutMs, UINT32_MAX));
  ref.timerId = loop_.addTimer(timeout, [this, alive, id] {
    auto a = alive.lock();
    if (!a || !*a) return;
    auto it = handshakes_.find(id);
    if (it == handshakes_.end()) return;
    it->second->timerId = 0;
    finishHandshake(id, Error::Timeout);
  });
}

void WsDialer::progress(uint64_t id) {
  auto it = handshakes_.find(id);
  if (it == handshakes_.end()) return;
  Handshake& h = *it->second;
  Error e = h.stream->handshakeStep();
  if (e == Error::Again) {
    if (h.isVirtual) {
      h.stream->setInterest(handshakeInterest(h));
    } else {
      loop_.modify(h.handle, handshakeInterest(h));
    }
    return;
  }
  finishHandshake(id, e);
}

void WsDialer::unregister(Handshake& h) {
  if (h.isVirtual) {
    h.stream->setInterest(h.stream->pending());
    h.stream->setReadyCallback({});
  } else if (h.handle != kInvalidSocket) {
    loop_.unwatch(h.handle);
  }
}

void WsDialer::finishHandshake(uint64_t id, Error result) {
  auto it = handshakes_.find(id);
  if (it == handshakes_.end()) return;
  std::unique_ptr<Handshake> h = std::move(it->second);
  handshakes_.erase(it);
  unregister(*h);
  if (h->timerId) loop_.cancelTimer(h->timerId);
  if (result != Error::Ok) {
    logDebug("[ws] handshake failed: {}", errorName(result));
    h->done(result);
    return;  // the stream closes with h
  }
  h->done(StreamPtr(std::move(h->stream)));
}

}  // namespace quor

#include "proxy/stream_handshake.h"

namespace quor {

HandshakeTable::~HandshakeTable() {
  *alive_ = false;
  for (auto& [id, p] : pending_) {
    unregister(*p);
    if (p->timer) loop_.cancelTimer(p->timer);
  }
}

void HandshakeTable::unregister(Pending& p) {
  if (p.isVirtual) {
    p.stream->setInterest(0);
    p.stream->setReadyCallback({});
  } else if (p.socket != kInvalidSocket) {
    loop_.unwatch(p.socket);
  }
}

void HandshakeTable::start(StreamPtr stream, std::unique_ptr<StreamHandshake> handshake, Dialer::Completion done,
                           Report report) {
  Error first = handshake->step();
  if (first == Error::Ok) {
    done(std::move(stream));
    return;
  }
  if (first != Error::Again) {
    if (report) report(first, *handshake, true);
    done(first);
    return;
  }
  const uint64_t id = nextId_++;
  auto p = std::make_unique<Pending>();
  p->isVirtual = stream->isVirtual();
  p->socket = p->isVirtual ? kInvalidSocket : stream->pollHandle();
  p->stream = std::move(stream);
  p->handshake = std::move(handshake);
  p->done = std::move(done);
  p->report = std::move(report);
  Pending& rec = *p;
  pending_[id] = std::move(p);
  const uint32_t interest = rec.handshake->interest();
  if (rec.isVirtual) {
    rec.stream->setReadyCallback([this, id](uint32_t) { onReady(id); });
    rec.stream->setInterest(interest);
  } else if (rec.socket == kInvalidSocket ||
             loop_.watch(rec.socket, interest, [this, id](Socket, uint32_t) { onReady(id); }) != Error::Ok) {
    rec.socket = kInvalidSocket;
    finish(id, Error::Io);
    return;
  }
  rec.timer = loop_.addTimer(timeoutMs_, [this, id] {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    it->second->timer = 0;
    if (onTimeout_) onTimeout_();
    finish(id, Error::Timeout);
  });
}

void HandshakeTable::onReady(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  Error e = p.handshake->step();
  if (e != Error::Again) {
    finish(id, e);
    return;
  }
  const uint32_t interest = p.handshake->interest();
  if (p.isVirtual) {
    p.stream->setInterest(interest);
  } else {
    loop_.modify(p.socket, interest);
  }
}

void HandshakeTable::finish(uint64_t id, Error e) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  unregister(*p);
  if (p->timer) loop_.cancelTimer(p->timer);
  if (e == Error::Ok) {
    p->handshake.reset();
    p->done(std::move(p->stream));
    return;
  }
  if (p->report) p->report(e, *p->handshake, false);
  p->done(e);
}

}  // namespace quor

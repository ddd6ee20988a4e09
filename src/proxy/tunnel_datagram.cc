#include "proxy/tunnel_datagram.h"

#include "core/log.h"

namespace quor {

TunnelDatagram::TunnelDatagram(EventLoop& loop, DialFn dial, size_t destinationLimit, Codec codec)
    : loop_(loop), dial_(std::move(dial)), limit_(destinationLimit ? destinationLimit : kDefaultLimit),
      codec_(std::move(codec)) {}

TunnelDatagram::~TunnelDatagram() {
  *alive_ = false;
  for (auto& [key, s] : subs_) {
    if (s->stream && s->isVirtual) {
      s->stream->setReadyCallback({});
    } else if (s->watchedSocket != kInvalidSocket) {
      loop_.unwatch(s->watchedSocket);
    }
  }
  subs_.clear();
}

IoResult TunnelDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  return recvQueue_.popInto(buf, len, sender);
}

IoResult TunnelDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult answer = IoResult::ok(len);
  if (len > kMaxPayload) {
    logDebug("[udptun] packet {} bytes exceeds tunnel frame limit, dropping", len);
    return answer;
  }
  const std::string key = target.toString();
  auto it = subs_.find(key);
  if (it == subs_.end()) {
    if (subs_.size() >= limit_) {
      logDebug("[udptun] destination count limit {} reached, dropping packet to {}", limit_, key);
      return answer;
    }
    auto sub = std::make_unique<Sub>();
    sub->dest = target;
    subs_.emplace(key, std::move(sub));
    std::shared_ptr<bool> alive = alive_;
    dial_(target, [this, alive, key](Result<TunnelStream> r) {
      if (!*alive) return;  // the stream in r dies with it
      onDialed(key, std::move(r));
    });
    // The dial may have completed (and failed) inside the call.
    it = subs_.find(key);
    if (it == subs_.end()) return answer;
  }
  Sub& s = *it->second;
  if (s.dead) return answer;
  if (s.tx.size() - s.txOffset + len + 16 > kSendLimit) {
    logDebug("[udptun] send queue for {} is full, dropping {} bytes", key, len);
    return answer;
  }
  std::span<const uint8_t> payload(static_cast<const uint8_t*>(data), len);
  if (codec_.encode) {
    codec_.encode(payload, s.tx);
  } else {
    s.tx.push_back(static_cast<uint8_t>(len >> 8));
    s.tx.push_back(static_cast<uint8_t>(len));
    s.tx.insert(s.tx.end(), payload.begin(), payload.end());
  }
  if (!s.dialPending) {
    Error e = flushSub(s);
    if (e == Error::Again) {
      // Frames left behind go out once the stream is writable again.
      setSubInterest(s);
    } else if (e != Error::Ok) {
      dropSub(key);
    }
  }
  return answer;
}

void TunnelDatagram::onDialed(const std::string& key, Result<TunnelStream> r) {
  auto it = subs_.find(key);
  if (it == subs_.end()) return;
  if (!r) {
    logDebug("[udptun] tunnel dial to {} failed, dropping destination", key);
    dropSub(key);
    return;
  }
  TunnelStream ts = r.take();
  if (!ts.stream) {
    dropSub(key);
    return;
  }
  Sub& s = *it->second;
  s.tx.insert(s.tx.begin() + static_cast<ptrdiff_t>(s.txOffset), ts.prefix.begin(), ts.prefix.end());
  s.stream = std::move(ts.stream);
  s.dialPending = false;
  s.isVirtual = s.stream->isVirtual();
  if (s.isVirtual) {
    s.stream->setReadyCallback([this, key](uint32_t ev) { onSubEvent(key, ev); });
    s.stream->setInterest(Event::Readable | Event::Writable);
  } else {
    Socket fd = s.stream->pollHandle();
    if (fd == kInvalidSocket) {
      dropSub(key);
      return;
    }
    if (loop_.watch(fd, Event::Readable | Event::Writable, [this, key](Socket, uint32_t ev) { onSubEvent(key, ev); }) !=
        Error::Ok) {
      dropSub(key);
      return;
    }
    s.watchedSocket = fd;
  }
  Error e = flushSub(s);
  if (e != Error::Ok && e != Error::Again) dropSub(key);
}

Error TunnelDatagram::flushSub(Sub& s) {
  if (!s.stream) return Error::Again;
  Error f = s.stream->flush();
  if (f != Error::Ok && f != Error::Again) return f;
  while (s.txOffset < s.tx.size()) {
    IoResult w = s.stream->write(s.tx.data() + s.txOffset, s.tx.size() - s.txOffset);
    if (w.error == Error::Again) {
      if (s.txOffset >= kSendLimit) {
        s.tx.erase(s.tx.begin(), s.tx.begin() + static_cast<ptrdiff_t>(s.txOffset));
        s.txOffset = 0;
      }
      return Error::Again;
    }
    if (w.error != Error::Ok) return w.error;
    s.txOffset += w.bytes;
  }
  s.tx.clear();
  s.txOffset = 0;
  return f;
}

void TunnelDatagram::setSubInterest(Sub& s) {
  if (!s.stream) return;
  uint32_t want = Event::Readable;
  if (s.txOffset < s.tx.size() || (s.stream->pending() & Event::Writable)) want |= Event::Writable;
  if (s.isVirtual) {
    s.stream->setInterest(want);
  } else if (s.watchedSocket != kInvalidSocket) {
    loop_.modify(s.watchedSocket, want);
  }
}

bool TunnelDatagram::drainSub(Sub& s) {
  auto push = [this, &s](std::span<const uint8_t> d) {
    recvQueue_.push(s.dest, std::vector<uint8_t>(d.begin(), d.end()));
    ++received_;
  };
  if (codec_.decode) return codec_.decode(s.rx, push);
  size_t used = 0;
  while (s.rx.size() - used >= 2) {
    size_t n = (static_cast<size_t>(s.rx[used]) << 8) | s.rx[used + 1];
    if (s.rx.size() - used < n + 2) break;
    push(std::span<const uint8_t>(s.rx).subspan(used + 2, n));
    used += n + 2;
  }
  s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<ptrdiff_t>(used));
  return true;
}

void TunnelDatagram::release(Sub& s) {
  if (s.stream && s.isVirtual) {
    s.stream->setReadyCallback({});
  } else if (s.watchedSocket != kInvalidSocket) {
    loop_.unwatch(s.watchedSocket);
  }
  s.watchedSocket = kInvalidSocket;
  // Often dropped from inside the stream's own callback: destroy it later.
  if (s.stream) loop_.post([t = std::shared_ptr<Stream>(std::move(s.stream))] {});
}

void TunnelDatagram::dropSub(const std::string& key) {
  auto it = subs_.find(key);
  if (it == subs_.end()) return;
  it->second->dead = true;
  release(*it->second);
  subs_.erase(it);
}

void TunnelDatagram::onSubEvent(const std::string& keyRef, uint32_t events) {
  const std::string key = keyRef;  // the callback holding keyRef may go with the Sub
  auto it = subs_.find(key);
  if (it == subs_.end()) return;
  Sub& s = *it->second;
  if (!s.stream) return;
  const uint64_t before = received_;
  bool dropped = false;
  if (events & Event::Writable) {
    Error e = flushSub(s);
    if (e != Error::Ok && e != Error::Again) {
      dropSub(key);
      return;
    }
  }
  static thread_local std::vector<uint8_t> buf(65536);
  while (!dropped) {
    IoResult r = s.stream->read(buf.data(), buf.size());
    if (r.error == Error::Ok && r.bytes > 0) {
      s.rx.insert(s.rx.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.bytes));
      if (!drainSub(s)) {
        logDebug("[udptun] malformed frame from {}, dropping destination", key);
        dropSub(key);
        dropped = true;
      }
      continue;
    }
    if (r.error == Error::Again || (r.error == Error::Ok && r.bytes == 0)) {
      setSubInterest(s);
      break;
    }
    dropSub(key);
    dropped = true;
  }
  if (received_ != before && ready_) ready_(Event::Readable);
}

}  // namespace quor

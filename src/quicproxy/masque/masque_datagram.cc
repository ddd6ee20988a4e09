#include "quicproxy/masque/masque_datagram.h"

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/quic_varint.h"
#include "transport/quic/h3_stream.h"

namespace quor {

MasqueDatagram::MasqueDatagram(std::shared_ptr<MasqueClient> client) : client_(std::move(client)) {}

MasqueDatagram::~MasqueDatagram() {
  *alive_ = false;
  for (auto& [key, t] : targets_) {
    if (!t->stream) continue;
    t->stream->setReadyCallback({});
    t->stream->setDatagramHandler({});
  }
  ready_ = nullptr;
  targets_.clear();
}

bool MasqueDatagram::hasStream(const Endpoint& target) const {
  auto it = targets_.find(target.toString());
  return it != targets_.end() && it->second->stream;
}

IoResult MasqueDatagram::recvFrom(void* buf, size_t len, Endpoint& from) { return recvQueue_.popInto(buf, len, from); }

void MasqueDatagram::dropStream(TargetTunnel& t) {
  if (!t.stream) return;
  t.stream->setReadyCallback({});
  t.stream->setDatagramHandler({});
  // Often inside the stream's own callback: let it go on a later turn.
  client_->loop().post([s = std::shared_ptr<H3Stream>(std::move(t.stream))] {});
  t.parser.reset();
}

MasqueDatagram::TargetTunnel& MasqueDatagram::tunnelFor(const Endpoint& target) {
  const std::string key = target.toString();
  auto it = targets_.find(key);
  if (it != targets_.end()) return *it->second;
  if (targets_.size() >= kMaxTargets) {
    auto oldest = targets_.begin();
    for (auto at = targets_.begin(); at != targets_.end(); ++at) {
      if (at->second->lastUse < oldest->second->lastUse) oldest = at;
    }
    logDebug("{} UDP target count at limit, evicting {}", client_->tag(), oldest->first);
    dropStream(*oldest->second);
    targets_.erase(oldest);
  }
  auto t = std::make_unique<TargetTunnel>();
  t->endpoint = target;
  return *targets_.emplace(key, std::move(t)).first->second;
}

IoResult MasqueDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  const IoResult sent = IoResult::ok(len);
  TargetTunnel& t = tunnelFor(target);
  const uint64_t now = monotonicMs();
  t.lastUse = now;
  if (now < t.retryAt) return sent;
  std::vector<uint8_t> payload;
  payload.reserve(len + 1);
  masque::appendHttpDatagram(payload, std::span<const uint8_t>(static_cast<const uint8_t*>(data), len));
  // A stream of a connection the client has left carries nothing any more.
  if (t.stream && t.generation != client_->sessionGeneration()) dropStream(t);
  if (t.stream) {
    const Error e = t.stream->sendDatagram(payload);
    if (e != Error::Ok && e != Error::Mem) dropStream(t);
    return sent;
  }
  if (t.sendQueue.size() < kSendQueue) t.sendQueue.push_back(std::move(payload));
  if (!t.opening) open(target.toString());
  return sent;
}

void MasqueDatagram::open(const std::string& key) {
  TargetTunnel& t = *targets_.at(key);
  t.opening = true;
  const MasqueOptions& o = client_->options();
  HttpRequest req;
  req.method = "CONNECT";
  req.protocol = "connect-udp";
  req.scheme = "https";
  req.authority = o.sni + ":" + std::to_string(o.port);
  const std::string& host = !t.endpoint.host.empty() ? t.endpoint.host : t.endpoint.ip;
  req.path = masque::expandUdpTemplate(o.pathTemplate, host, t.endpoint.port);
  req.headers.add("capsule-protocol", "?1");
  req.hasBody = true;
  std::shared_ptr<bool> alive = alive_;
  client_->openTunnel(std::move(req), [this, alive, key](Result<std::unique_ptr<H3Stream>> r) {
    if (!*alive) return;  // a stream in r ends its request as it goes
    onOpened(key, std::move(r));
  });
}

void MasqueDatagram::onOpened(const std::string& key, Result<std::unique_ptr<H3Stream>> r) {
  auto it = targets_.find(key);
  if (it == targets_.end()) return;
  TargetTunnel& t = *it->second;
  t.opening = false;
  if (!r) {
    t.retryAt = monotonicMs() + kRetryMs;
    t.sendQueue.clear();
    return;
  }
  dropStream(t);
  t.stream = r.take();
  t.generation = client_->sessionGeneration();
  std::shared_ptr<bool> alive = alive_;
  t.stream->setDatagramHandler([this, alive, key](std::span<const uint8_t> p) {
    if (*alive) onHttpDatagram(key, p);
  });
  t.parser = std::make_unique<masque::CapsuleParser>([this, key](uint64_t type, std::span<const uint8_t> value) {
    if (type == masque::kCapsuleDatagram) onHttpDatagram(key, value);
  });
  t.stream->setReadyCallback([this, alive, key](uint32_t) {
    if (*alive) onStreamReadable(key);
  });
  t.stream->setInterest(Event::Readable);
  while (!t.sendQueue.empty() && t.stream) {
    std::vector<uint8_t> payload = std::move(t.sendQueue.front());
    t.sendQueue.pop_front();
    if (t.stream->sendDatagram(payload) == Error::Config) {
      logWarn("{} server did not advertise HTTP Datagram, UDP unavailable", client_->tag());
      dropStream(t);
      t.retryAt = monotonicMs() + kRetryMs;
      t.sendQueue.clear();
    }
  }
}

void MasqueDatagram::onHttpDatagram(const std::string& key, std::span<const uint8_t> payload) {
  auto it = targets_.find(key);
  if (it == targets_.end()) return;
  ByteReader r(payload), content;
  uint64_t contextId = 0;
  if (!r.readQuicVarint(contextId, content) || contextId != 0) return;
  recvQueue_.push(it->second->endpoint, std::vector<uint8_t>(content.data, content.data + content.size));
  if (delivering_) {
    notifyPending_ = true;
  } else {
    notifyReadable();
  }
}

void MasqueDatagram::onStreamReadable(const std::string& keyRef) {
  const std::string key = keyRef;  // the callback holding keyRef may go with the stream
  auto it = targets_.find(key);
  if (it == targets_.end() || !it->second->stream) return;
  TargetTunnel& t = *it->second;
  static thread_local std::vector<uint8_t> buf(kReadChunk);
  bool close = false;
  while (true) {
    IoResult r = t.stream->read(buf.data(), buf.size());
    if (r.error == Error::Again) break;
    if (r.error != Error::Ok || r.bytes == 0) {
      close = true;
      break;
    }
    delivering_ = true;
    const bool ok = t.parser->feed(std::span<const uint8_t>(buf.data(), r.bytes));
    delivering_ = false;
    if (!ok) {
      logDebug("{} capsule format error on CONNECT-UDP stream, closing this target", client_->tag());
      close = true;
      break;
    }
  }
  if (close) dropStream(t);
  if (notifyPending_) {
    notifyPending_ = false;
    notifyReadable();
  }
}

void MasqueDatagram::notifyReadable() {
  if (!ready_) return;
  ReadyCallback cb = ready_;
  cb(Event::Readable);
}

}  // namespace quor

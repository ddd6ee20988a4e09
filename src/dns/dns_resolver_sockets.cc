// The resolver's UDP sockets (one per family) and per-query TCP connections.
#include <algorithm>

#include "core/egress_binding.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/udp_socket.h"
#include "dns/dns_resolver.h"

namespace quor {

std::string DnsResolver::upstreamLabel(uint64_t index) const {
  if (index < opts_.udpServers.size()) return dnsServerText(opts_.udpServers[index]);
  size_t t = size_t(index - opts_.udpServers.size());
  if (t < opts_.tcpServers.size()) return "tcp://" + dnsServerText(opts_.tcpServers[t]);
  return "";
}

Datagram* DnsResolver::socketFor(bool ipv6) {
  DatagramPtr& slot = udpSocket_[ipv6 ? 1 : 0];
  if (slot) return slot.get();
  if (opts_.socketFactory) {
    slot = opts_.socketFactory(ipv6);
    if (!slot) return nullptr;
    if (slot->isVirtual()) {
      slot->setReadyCallback([this, ipv6, alive = std::weak_ptr<int>(alive_)](uint32_t) {
        if (!alive.expired()) onUdpReadable(ipv6);
      });
      return slot.get();
    }
  } else {
    uint32_t index = 0;
    bool strict = false;
    const std::string& name = opts_.interfaceName;
    if (!name.empty()) {
      index = interfaceIndexFromText(name);
      if (index != 0) {
        strict = !opts_.interfaceFallback;
      } else if (!opts_.interfaceFallback) {
        uint64_t held = 0;
        if (warnings_.allow("interface", held))
          logWarn("[dns] interface '{}' unavailable and fallback not allowed, query failed{}", name,
                  LogThrottle::heldText(held));
        return nullptr;
      } else {
        logDebug("[dns] interface '{}' unavailable, falling back to default", name);
      }
    }
    slot = UdpSocket::open(ipv6, index, strict);
    if (!slot) {
      uint64_t held = 0;
      if (warnings_.allow(ipv6 ? "socket v6" : "socket v4", held))
        logWarn("[dns] failed to create UDP socket (v6={}){}", ipv6, LogThrottle::heldText(held));
      return nullptr;
    }
  }
  Error e = loop_.watch(slot->socket(), Event::Readable, [this, ipv6](Socket, uint32_t) { onUdpReadable(ipv6); });
  if (e != Error::Ok) {
    slot.reset();
    return nullptr;
  }
  return slot.get();
}

void DnsResolver::onUdpReadable(bool ipv6) {
  Datagram* s = udpSocket_[ipv6 ? 1 : 0].get();
  if (!s) return;
  if (recvBuffer_.size() < 65536) recvBuffer_.resize(65536);
  for (;;) {
    s = udpSocket_[ipv6 ? 1 : 0].get();  // a handled reply may rebuild sockets
    if (!s) return;
    Endpoint from;
    IoResult r = s->recvFrom(recvBuffer_.data(), recvBuffer_.size(), from);
    if (r.error != Error::Ok) return;
    size_t upstream = opts_.udpServers.size();
    for (size_t i = 0; i < opts_.udpServers.size(); ++i) {
      if (sameAddressAndPort(opts_.udpServers[i], from)) {
        upstream = i;
        break;
      }
    }
    if (upstream == opts_.udpServers.size()) {
      logDebug("[dns] discarding reply from non-upstream {}", from.toString());
      continue;
    }
    unanswered_ = 0;
    DnsResponse resp;
    if (!parseDnsResponse(std::span<const uint8_t>(recvBuffer_.data(), size_t(r.bytes)), resp)) continue;
    auto id = ids_.find(resp.id);
    if (id == ids_.end()) continue;
    Query* q = findQuery(id->second);
    if (!q) {
      ids_.erase(id);
      continue;
    }
    handleReply(*q, upstream, resp, false);
  }
}

void DnsResolver::dialTcp(Query& q, uint64_t index) {
  q.tcp.push_back(TcpAttempt{index, nullptr, {}});
  const Endpoint& target = index < opts_.udpServers.size()
                               ? opts_.udpServers[index]
                               : opts_.tcpServers[size_t(index - opts_.udpServers.size())];
  tcpDialer_->dial(target, [this, alive = std::weak_ptr<int>(alive_), name = q.name, index](Result<StreamPtr> r) {
    if (alive.expired()) return;  // the stream, if any, dies with r
    onTcpConnected(name, index, std::move(r));
  });
}

void DnsResolver::onTcpConnected(const std::string& name, uint64_t index, Result<StreamPtr> result) {
  Query* q = findQuery(name);
  if (!q) return;
  auto it = std::find_if(q->tcp.begin(), q->tcp.end(), [&](auto& a) { return a.index == index; });
  if (it == q->tcp.end() || it->stream) return;
  std::string label = upstreamLabel(index);
  if (!result.hasValue()) {
    logDebug("[dns] {} TCP connect to {} failed: {}", name, label, errorName(result.error()));
    addNote(*q, "tcp", label, fmt::format("connect failed: {}", errorName(result.error())));
    return dropTcp(*q, index);
  }
  addNote(*q, "tcp", label, "connected");
  it->stream = result.take();
  Stream& s = *it->stream;
  bool ok = true;
  if (q->pendingA && !(q->doneA >> index & 1)) ok = writeTcpQuery(s, q->idA, name, 1);
  if (ok && q->pendingAAAA && !(q->doneAAAA >> index & 1)) ok = writeTcpQuery(s, q->idAAAA, name, 28);
  if (!ok) {
    logDebug("[dns] {} TCP write to {} failed", name, label);
    return dropTcp(*q, index);
  }
  watchTcp(s, name, index);
}

void DnsResolver::watchTcp(Stream& s, const std::string& name, uint64_t index) {
  auto cb = [this, alive = std::weak_ptr<int>(alive_), name, index] {
    if (!alive.expired()) onTcpReadable(name, index);
  };
  // A stream through a policy may be virtual: its readiness comes by callback.
  if (s.isVirtual()) {
    s.setReadyCallback([cb](uint32_t) { cb(); });
    s.setInterest(Event::Readable);
  } else {
    loop_.watch(s.pollHandle(), Event::Readable, [cb](Socket, uint32_t) { cb(); });
  }
  if (s.pending() & Event::Readable) loop_.addTimer(0, cb);  // data already decoded inside
}

bool DnsResolver::writeTcpQuery(Stream& s, uint16_t id, const std::string& name, uint16_t type) {
  uint8_t buf[2 + 1232];
  size_t n = buildDnsQuery(std::span<uint8_t>(buf + 2, 1232), id, name, type);
  if (n == 0) return true;
  buf[0] = uint8_t(n >> 8);
  buf[1] = uint8_t(n);
  IoResult r = s.write(buf, n + 2);
  return r.error == Error::Ok && r.bytes == n + 2;
}

void DnsResolver::onTcpReadable(const std::string& name, uint64_t index) {
  Query* q = findQuery(name);
  if (!q) return;
  auto find = [&]() -> TcpAttempt* {
    for (auto& a : q->tcp)
      if (a.index == index && a.stream) return &a;
    return nullptr;
  };
  TcpAttempt* at = find();
  if (!at) return;
  uint8_t buf[2048];
  for (size_t taken = 0;;) {
    // Messages are taken from the front and the rest moved down once: many
    // small frames must not cost a move of the buffer each. A frame costs
    // its parse beyond its bytes, so a flood of tiny ones stops early too.
    size_t used = 0;
    while (taken < kTcpReadBudget && at->buffer.size() - used >= 2) {
      size_t len = (size_t(at->buffer[used]) << 8) | at->buffer[used + 1];
      if (at->buffer.size() - used < 2 + len) break;
      ByteSpan msg(at->buffer.data() + used + 2, len);
      used += 2 + len;
      taken += kTcpFrameCost;
      DnsResponse resp;
      if (!parseDnsResponse(msg, resp)) continue;
      at->buffer.erase(at->buffer.begin(), at->buffer.begin() + long(used));
      used = 0;
      if (handleReply(*q, index, resp, true)) return;
      at = find();
      if (!at) return;
    }
    at->buffer.erase(at->buffer.begin(), at->buffer.begin() + long(used));
    // An upstream that never stops sending must not hold the loop: the rest
    // is taken on a later turn, asked for here since bytes decoded inside a
    // stream (or frames already buffered) bring no new readiness.
    if (taken >= kTcpReadBudget) {
      if (at->resumeArmed) return;
      at->resumeArmed = true;
      loop_.addTimer(0, [this, alive = std::weak_ptr<int>(alive_), name, index] {
        if (alive.expired()) return;
        if (Query* q = findQuery(name))
          for (auto& a : q->tcp)
            if (a.index == index) a.resumeArmed = false;
        onTcpReadable(name, index);
      });
      return;
    }
    IoResult r = at->stream->read(buf, sizeof buf);
    if (r.error == Error::Again) return;
    if (r.error != Error::Ok) return dropTcp(*q, index);
    taken += r.bytes;
    at->buffer.insert(at->buffer.end(), buf, buf + r.bytes);
  }
}

void DnsResolver::dropTcp(Query& q, uint64_t index) {
  for (auto it = q.tcp.begin(); it != q.tcp.end(); ++it) {
    if (it->index != index) continue;
    if (it->stream) {
      if (it->stream->isVirtual()) it->stream->setReadyCallback({});
      else loop_.unwatch(it->stream->pollHandle());
    }
    q.tcp.erase(it);
    return;
  }
}

void DnsResolver::closeTcp(Query& q) {
  for (auto& a : q.tcp) {
    if (!a.stream) continue;
    if (a.stream->isVirtual()) a.stream->setReadyCallback({});
    else loop_.unwatch(a.stream->pollHandle());
  }
  q.tcp.clear();
}

void DnsResolver::closeSocket(bool ipv6) {
  DatagramPtr& slot = udpSocket_[ipv6 ? 1 : 0];
  if (!slot) return;
  if (!slot->isVirtual()) loop_.unwatch(slot->socket());
  slot.reset();
}

void DnsResolver::rebuildSockets(std::string_view reason) {
  lastRebuildMs_ = monotonicMs();
  unanswered_ = 0;
  if (!udpSocket_[0] && !udpSocket_[1]) return;
  closeSocket(false);
  closeSocket(true);
  logInfo("[dns] rebuilding upstream socket ({})", reason);
}

}  // namespace quor

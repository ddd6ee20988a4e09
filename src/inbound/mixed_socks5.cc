// The SOCKS5 side of the mixed listener, with UDP ASSOCIATE.
#include <arpa/inet.h>

#include <cstring>

#include "core/log.h"
#include "core/socks_addr.h"
#include "dispatch/conn_log.h"
#include "inbound/http_proxy_request.h"
#include "inbound/mixed.h"
#include "inbound/socks5_messages.h"

namespace quor {

namespace {

void writeBytes(Stream& s, const std::vector<uint8_t>& b) {
  writeAll(s, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

bool sameBytes(std::string_view a, std::string_view b) {
  return constantTimeEqual(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                           std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

}  // namespace

int Mixed::progressSocks5(Socket key, Conn& c) {
  auto consume = [&](size_t n) { c.buffer.erase(c.buffer.begin(), c.buffer.begin() + static_cast<long>(n)); };
  if (c.socksStage == 0) {
    bool offered = false;
    int n = parseSocks5Greeting(c.buffer, &offered);
    if (n == 0) return 0;
    if (n < 0) return -1;
    consume(static_cast<size_t>(n));
    if (authRequired() && !offered) {
      logWarn("socks5 inbound '{}': client {} offered no username/password method, rejected", name_,
              peerIpOf(*c.stream));
      writeBytes(*c.stream, {5, 0xFF});
      return -1;
    }
    writeBytes(*c.stream, {5, static_cast<uint8_t>(authRequired() ? 2 : 0)});
    c.socksStage = authRequired() ? 1 : 2;
  }
  if (c.socksStage == 1) {
    std::string user, pass;
    int n = parseSocks5UserPass(c.buffer, user, pass);
    if (n == 0) return 0;
    if (n < 0) return -1;
    consume(static_cast<size_t>(n));
    bool okUser = sameBytes(user, username);
    bool okPass = sameBytes(pass, password);
    if (!(okUser && okPass)) {
      logWarn("socks5 inbound '{}': authentication failed from {}", name_, peerIpOf(*c.stream));
      writeBytes(*c.stream, {1, 1});
      return -1;
    }
    writeBytes(*c.stream, {1, 0});
    c.socksStage = 2;
  }
  Endpoint target;
  size_t len = 0;
  int cmd = parseSocks5Request(c.buffer, target, len);
  if (cmd == 0) return 0;
  if (cmd == 4) return -1;
  if (cmd == 3) {
    writeBytes(*c.stream, socks5Reply(0x07));
    return -1;
  }
  if (!isCarriableTarget(target)) {
    // The name itself stays out of the log: it is the client's text.
    logWarn("socks5 inbound '{}': client {} asked for a host name of {} byte(s) outside the host-name set, refused",
            name_, peerIpOf(*c.stream), target.host.size());
    writeBytes(*c.stream, socks5Reply(0x01));
    return -1;
  }
  if (cmd == 2) {
    consume(len);
    return setupUdpAssociate(key, c);
  }
  loop_.unwatch(key);
  StreamPtr s = std::move(c.stream);
  logDebug("socks5 CONNECT {} via '{}'", target.toString(), name_);
  std::vector<uint8_t> preface(c.buffer.begin() + static_cast<long>(len), c.buffer.end());
  setInboundProtocol("SOCKS5");
  handler_(target, std::move(s), name_,
           [](Error e, Stream& st) { writeBytes(st, socks5Reply(socks5ReplyCode(e))); }, std::move(preface));
  return 1;
}

int Mixed::setupUdpAssociate(Socket key, Conn& c) {
  uint16_t relayPort = 0;
  auto relay = UdpSocket::bind(host_, 0, relayPort);
  if (!relay) {
    writeBytes(*c.stream, socks5Reply(0x01));
    return -1;
  }
  // The relay's own address, so an IPv6 or "localhost" listener names a
  // relay the client can reach.
  std::vector<uint8_t> reply{5, 0, 0};
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  Endpoint relayAt = Endpoint::fromIp("0.0.0.0", relayPort, false);
  if (getsockname(relay->socket(), reinterpret_cast<sockaddr*>(&bound), &blen) == 0)
    relayAt = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&bound));
  writeSocksAddr(reply, relayAt);
  writeBytes(*c.stream, reply);

  auto assoc = std::make_unique<UdpAssoc>();
  // Only the client that asked may use the relay (RFC 1928), with or
  // without credentials; an open relay would carry anyone's datagrams.
  assoc->clientAddress = peerIpOf(*c.stream);
  assoc->control = std::move(c.stream);
  assoc->relay = std::move(relay);
  UdpNat::Limits limits;
  limits.blockQuic = blockQuic;
  UdpSocket* relaySock = assoc->relay.get();
  assoc->nat = std::make_unique<UdpNat>(
      loop_, &udpDialer_,
      [relaySock](std::string_view, const Endpoint& client, const Packet& p) {
        std::vector<uint8_t> out;
        writeSocks5UdpHeader(p.from, p.payload, out);
        relaySock->sendTo(out.data(), out.size(), client);
      },
      limits);
  if (udpRoute) assoc->nat->setRoute(udpRoute);
  assoc->nat->resolver = resolver;
  if (connTable) assoc->nat->setConnTable(connTable);
  Socket relayFd = relaySock->socket();
  assocs_[key] = std::move(assoc);
  loop_.unwatch(key);
  std::weak_ptr<bool> alive = alive_;
  loop_.watch(key, Event::Readable, [this, alive](Socket k, uint32_t) {
    if (!alive.expired()) onControlReadable(k);
  });
  loop_.watch(relayFd, Event::Readable, [this, alive, key](Socket, uint32_t) {
    if (!alive.expired()) onRelayReadable(key);
  });
  logDebug("socks5 UDP ASSOCIATE via '{}', relay {}:{}", name_, host_, relayPort);
  return 1;
}

void Mixed::closeAssoc(Socket key) {
  auto it = assocs_.find(key);
  if (it == assocs_.end()) return;
  loop_.unwatch(key);
  loop_.unwatch(it->second->relay->socket());
  assocs_.erase(it);
  logDebug("UDP ASSOCIATE closed");
}

void Mixed::onControlReadable(Socket key) {
  auto it = assocs_.find(key);
  if (it == assocs_.end()) return;
  uint8_t buf[256];
  IoResult r = it->second->control->read(buf, sizeof(buf));
  if (r.error == Error::Ok || r.error == Error::Again) return;
  closeAssoc(key);
}

void Mixed::onRelayReadable(Socket key) {
  auto it = assocs_.find(key);
  if (it == assocs_.end()) return;
  std::vector<uint8_t> buf(65536);
  while (true) {
    it = assocs_.find(key);
    if (it == assocs_.end()) return;
    UdpAssoc& a = *it->second;
    Endpoint sender;
    IoResult r = a.relay->recvFrom(buf.data(), buf.size(), sender);
    if (r.error != Error::Ok) return;
    if (!a.clientAddress.empty() && sender.ip != a.clientAddress) {
      logDebug("UDP ASSOCIATE via '{}': dropped packet from unauthenticated source {}", name_, sender.toString());
      continue;
    }
    Endpoint target;
    size_t hl = 0;
    std::span<const uint8_t> dgram(buf.data(), r.bytes);
    if (!parseSocks5UdpHeader(dgram, target, hl)) continue;
    a.nat->send(name_, sender, target, dgram.subspan(hl), nullptr);
  }
}

}  // namespace quor

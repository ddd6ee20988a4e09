#include "dns/dns_server.h"

#include <sys/socket.h>

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/socks_addr.h"
#include "core/tcp_listener.h"
#include "core/udp_socket.h"
#include "dns/dns_query_log.h"
#include "dns/dns_tcp_hijack.h"
#include "dns/fake_ip_pool.h"

namespace quor {

DnsServer::DnsServer(EventLoop& loop, FakeIpPool* pool) : loop_(loop), pool_(pool), recvBuffer_(65536) {}

DnsServer::~DnsServer() {
  if (udp_) loop_.unwatch(udp_->socket());
  tcpClients_.clear();
  tcp_.reset();
  udp_.reset();
}

Error DnsServer::start(std::string_view address, uint16_t port) {
  std::string host(address == "localhost" ? std::string_view("127.0.0.1") : address);
  // With port 0 the kernel picks the UDP port, and its TCP twin may be taken
  // by someone else's connection: try the pair again on another port.
  for (int attempt = 0;; ++attempt) {
    udp_ = UdpSocket::bind(host, port, boundPort_);
    if (!udp_) {
      logError("dns-listen: UDP bind on {}:{} failed (:53 requires root/CAP_NET_BIND_SERVICE or port is in use)",
               address, port);
      if (address == "0.0.0.0" || address == "::")
        logError("dns-listen: wildcard address conflicts with existing :53 listener (systemd-resolved on "
                 "127.0.0.53:53). Bind a specific LAN address instead, e.g. dns-listen = <LAN-gateway-IP>:53");
      return Error::Io;
    }
    if (!pool_) break;
    std::string why;
    auto l = TcpListener::open(loop_, host, boundPort_, &why);
    if (l.hasValue()) {
      tcp_ = l.take();
      break;
    }
    if (port == 0 && attempt < 8) {
      udp_.reset();
      continue;
    }
    logWarn("dns-listen: TCP bind on {}:{} failed (UDP still works; TCP retry for responses over 512 bytes "
            "will fail): {}",
            address, boundPort_, why);
    break;
  }
  Error e = loop_.watch(udp_->socket(), Event::Readable, [this](Socket, uint32_t) { onReadable(); });
  if (e != Error::Ok) {
    udp_.reset();
    tcp_.reset();
    return e;
  }
  if (tcp_) tcp_->start([this](StreamPtr s) { onTcpAccept(std::move(s)); });
  logInfo("DNS server listening on {}:{} (UDP{}{})", address, boundPort_, tcp_ ? "+TCP" : "",
          pool_ ? ", Fake-IP replies" : ", plain forward");
  if (!isLoopbackHost(address))
    logWarn("dns-listen bound on {} \xE2\x80\x94 any host that can route to this address may use this resolver; "
            "ensure a firewall blocks upstream/public access",
            address);
  return Error::Ok;
}

void DnsServer::onReadable() {
  while (udp_) {
    Endpoint from;
    IoResult r = udp_->recvFrom(recvBuffer_.data(), recvBuffer_.size(), from);
    if (r.error != Error::Ok) return;
    onQuery(from, ByteSpan(recvBuffer_.data(), size_t(r.bytes)));
  }
}

void DnsServer::onQuery(const Endpoint& client, ByteSpan msg) {
  if (msg.size() < 12 || (msg[2] & 0x80)) return;
  if (msg[4] == 0 && msg[5] == 0) return;
  uint8_t reply[1232];
  std::string qname;
  uint16_t qtype = 0, qclass = 0;
  if (parseDnsQuestion(msg, qname, qtype, qclass) && !isCarriableHostName(qname)) {
    // Refused here: the name would reach rules, upstreams and log lines.
    logDebug("dns-listen: query from {} names {} byte(s) outside the host-name set, refused", client.toString(),
             qname.size());
    if (size_t n = buildErrorReply(msg, reply, 5)) udp_->sendTo(reply, n, client);
    return;
  }
  if (pool_) {
    FakeIpAnswer told;
    if (size_t n = pool_->answer(msg, reply, queryLog_ ? &told : nullptr)) {
      udp_->sendTo(reply, n, client);
      if (queryLog_) queryLog_->addFakeIpAnswer(client, std::move(told));
      return;
    }
  }
  if (size_t n = answerLocalPtr(pool_, msg, reply)) {
    udp_->sendTo(reply, n, client);
    if (queryLog_) queryLog_->addAnswer(client, msg, ByteSpan(reply, n), "local");
    return;
  }
  if (forwarder_ && forwarder_(client, msg)) {
    if (queryLog_) queryLog_->addQuery(client, msg, upstreamLabel_);
    return;
  }
  if (size_t n = buildErrorReply(msg, reply, 2)) {
    udp_->sendTo(reply, n, client);
    if (queryLog_) queryLog_->addAnswer(client, msg, ByteSpan(reply, n), "");
  }
}

void DnsServer::deliverDnsReply(const Endpoint& client, ByteSpan reply) {
  if (!udp_) return;
  udp_->sendTo(reply.data(), reply.size(), client);
  if (queryLog_) queryLog_->addReply(client, reply);
}

void DnsServer::onTcpAccept(StreamPtr stream) {
  if (!pool_) return;
  Endpoint client;
  if (stream->socket() != kInvalidSocket) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(stream->socket(), reinterpret_cast<sockaddr*>(&ss), &len) == 0)
      client = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  }
  auto h = std::make_unique<DnsTcpHijack>(loop_, std::move(stream), pool_,
                                          [this](DnsTcpHijack* c) { dropTcpClient(c); });
  if (queryLog_) h->setQueryLog(queryLog_, client);
  if (h->start() != Error::Ok) return;
  DnsTcpHijack* key = h.get();
  tcpClients_[key] = std::move(h);
}

void DnsServer::dropTcpClient(DnsTcpHijack* client) { tcpClients_.erase(client); }

}  // namespace quor

// The local DNS listener on dns-listen: UDP always, TCP only with a fake-IP
// pool. A/AAAA/SVCB/HTTPS come from the pool, reverse lookups of fake and
// private addresses are answered locally, everything else goes to the
// forwarder (the shell sends it upstream through the UDP NAT as "dns-in")
// and its reply comes back through deliverDnsReply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/datagram.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/listener.h"
#include "dns/dns_message.h"

namespace quor {

class FakeIpPool;
class DnsQueryLog;
class DnsTcpHijack;

class DnsServer {
 public:
  // Sends one raw query upstream on behalf of client; false when it cannot.
  using Forwarder = std::function<bool(const Endpoint& client, ByteSpan query)>;

  DnsServer(EventLoop& loop, FakeIpPool* pool);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  void setForwarder(Forwarder f) { forwarder_ = std::move(f); }
  void setQueryLog(DnsQueryLog* log, std::string upstreamLabel) {
    queryLog_ = log;
    upstreamLabel_ = std::move(upstreamLabel);
  }
  Error start(std::string_view address, uint16_t port);
  void deliverDnsReply(const Endpoint& client, ByteSpan reply);

  uint16_t boundPort() const { return boundPort_; }
  bool hasTcp() const { return tcp_ != nullptr; }
  size_t tcpClientCount() const { return tcpClients_.size(); }

 private:
  void onReadable();
  void onQuery(const Endpoint& client, ByteSpan msg);
  void onTcpAccept(StreamPtr stream);
  void dropTcpClient(DnsTcpHijack* client);

  EventLoop& loop_;
  FakeIpPool* pool_;
  Forwarder forwarder_;
  DnsQueryLog* queryLog_ = nullptr;
  std::string upstreamLabel_;
  DatagramPtr udp_;
  uint16_t boundPort_ = 0;
  ListenerPtr tcp_;
  std::unordered_map<DnsTcpHijack*, std::unique_ptr<DnsTcpHijack>> tcpClients_;
  std::vector<uint8_t> recvBuffer_;
};

}  // namespace quor

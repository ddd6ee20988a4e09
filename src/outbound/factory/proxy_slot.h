// The build slot of one [Proxy] entry: a copy of the entry and everything
// built for it, owned here and destroyed in reverse order (the packet dialer
// first, the entry last). Outbounds and packet dialers point into their slot,
// so it lives as long as its outbound is in use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/dialer.h"
#include "outbound/outbound.h"

namespace quor {

class DnsResolver;
class TcpDialer;
class UdpDialer;
class ChainDialer;
class ChainPacketDialer;

struct ProxySlot {
  ProxySlot();
  ~ProxySlot();
  ProxySlot(ProxySlot&&) noexcept;
  ProxySlot& operator=(ProxySlot&&) noexcept;

  OutboundCfg entry;
  std::unique_ptr<DnsResolver> resolver;          // interface-dns
  std::unique_ptr<TcpDialer> tcpDialer;           // interface or ip-version
  std::unique_ptr<UdpDialer> udpDialer;           // "direct" bound to an interface
  std::unique_ptr<ChainDialer> chainDialer;       // underlying-proxy
  std::shared_ptr<ChainPacketDialer> chainPacketDialer;
  Dialer* baseDialer = nullptr;                   // cached, not owned
  std::vector<std::unique_ptr<Dialer>> traceDialers;
  std::unique_ptr<Dialer> tlsDialer;
  std::unique_ptr<Dialer> wsDialer;
  std::unique_ptr<Dialer> downloadTlsDialer;
  std::unique_ptr<Dialer> xhttpDialer;
  std::shared_ptr<Outbound> outbound;
  std::unique_ptr<PacketDialer> packetDialer;
  // Keys of a subscription entry the build left unread, sorted; the table
  // takes them to name once per source.
  std::vector<std::string> unreadKeys;
};

}  // namespace quor

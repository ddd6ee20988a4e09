// The layer-3 device the TUN inbound reads IP packets from and writes them
// to, with the network settings the application applies to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/event_loop.h"
#include "core/result.h"

namespace quor {

// ipv6 modes of [Tun] ipv6.
enum TunIpv6Mode : int32_t { kTunIpv6Block = 0, kTunIpv6Off = 1, kTunIpv6Forward = 2, kTunIpv6Auto = 3 };

struct TunNetConfig {
  std::string address;  // IPv4 CIDR, e.g. 198.18.0.1/16
  std::string dns;      // IPv4 DNS server of the adapter
  int32_t mtu = 1500;
  bool autoRoute = false;
  std::vector<std::string> exclude;  // prefixes that keep the original gateway
  int32_t ipv6 = kTunIpv6Block;
  std::string address6;
  std::string dns6;
  bool setSystemDns = false;
};

struct TunStatus {
  bool enabled = false;
  int32_t ipv6 = kTunIpv6Block;
  bool ipv6Forwarding = false;
  std::optional<bool> ipv6Egress;
};

// Where a TCP header holds its checksum.
inline constexpr uint16_t kTcpChecksumAt = 16;

// A TCP packet whose checksum the kernel completes (its checksum field holds
// only the pseudo-header sum) and which, when its payload is longer than
// segmentSize, the kernel cuts into segments of that many payload bytes.
struct TcpOffload {
  uint16_t ipHeaderBytes = 0;
  uint16_t tcpHeaderBytes = 0;
  uint16_t segmentSize = 0;  // 0: one segment as it is
  bool ipv6 = false;
};

// One packet in pieces, gathered by the write.
using PacketPieces = std::span<const std::span<const uint8_t>>;

class TunDevice {
 public:
  using PacketCallback = std::function<void()>;

  virtual ~TunDevice() = default;
  // One packet; Again when none is waiting, Mem when it does not fit (dropped).
  virtual IoResult read(std::span<uint8_t> buf) = 0;
  // One packet into the device; a full queue drops it, still reporting Ok.
  virtual IoResult write(std::span<const uint8_t> packet) = 0;
  // The same for a packet in pieces; `tcp` only where offloadsTcp(). The
  // pieces are written or copied before it returns: they may point into
  // memory the sender reuses once its segment is acknowledged.
  virtual IoResult writePieces(PacketPieces pieces, const TcpOffload* tcp) = 0;
  // Whether writes take offloaded TCP packets of up to 64 KiB.
  virtual bool offloadsTcp() const { return false; }
  // A descriptor the loop can watch, or -1 when packets come via startReader.
  virtual int nativeHandle() const = 0;
  virtual uint32_t mtu() const = 0;
  // The largest packet a read can return (offloaded TCP super-packets).
  virtual size_t maxPacket() const { return mtu(); }
  virtual std::string_view name() const = 0;
  virtual Error configure(const TunNetConfig& cfg) = 0;
  // Called by the shell before shutdown.
  virtual void preShutdown() {}
  virtual void onNetworkChange() {}
  // The resolver that answers LAN names while the system DNS is captured.
  virtual std::string lanDnsServer() const { return {}; }
  virtual void startReader(EventLoop& loop, PacketCallback cb) {}
  virtual void stopReader() {}
};

using TunDevicePtr = std::unique_ptr<TunDevice>;

// Opens the TUN device; Io when it cannot (the log says why).
Result<TunDevicePtr> createTunDevice();
// Adopts a TUN descriptor handed in from outside.
Result<TunDevicePtr> createTunDeviceFromFd(int fd);

}  // namespace quor

// TunDevice on /dev/net/tun: a non-blocking IFF_TUN | IFF_NO_PI descriptor
// that the event loop watches; addresses, MTU and routes via rtnetlink.
// Routes on other interfaces (excludes) and the resolver file outlive a
// crash, so they are journalled in the state folder and undone by the next
// device that opens.
#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/data_dir.h"
#include "core/egress_binding.h"
#include "core/file_util.h"
#include "core/ip_addr.h"
#include "core/ip_prefix.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "inbound/tun/system_dns.h"
#include "inbound/tun/tun_device.h"
#include "inbound/tun/tun_netlink.h"
#include "inbound/tun/tun_packet_writer_linux.h"

namespace quor {
namespace {

constexpr const char* kTunName = "Quor";
constexpr uint32_t kTunMtu = 1500;
// Packets the kernel holds for the stack's next read (the kernel's default
// is 500): a burst of connections opening or closing at once overran that
// while the loop was busy, and each SYN lost cost its client a second.
constexpr uint32_t kTunTxQueue = 10000;
// With the virtio header the kernel hands over TCP super-packets (TSO) of up
// to 64 KiB, one read instead of forty for bulk uploads, and takes them the
// same way: one write of a 64 KiB TCP packet that it checksums and cuts
// into segments itself.
constexpr size_t kVnetHdr = TunPacketWriter::kVnetHdrBytes;
constexpr size_t kMaxPacket = 65535;

std::string journalPath() { return dataDir("state") + "/tun-routes"; }

std::string hex16(const uint8_t* b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

bool unhex16(const char* s, uint8_t* out) {
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(s + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string journalLine(const tunnl::Route& r) {
  return std::to_string(r.ipv6 ? 6 : 4) + " " + hex16(r.dst) + " " + std::to_string(r.length) + " " +
         std::to_string(r.oif) + " " + (r.hasGateway ? "1 " : "0 ") + hex16(r.gateway) + "\n";
}

// Undoes what a device of an earlier run left behind (it ended without its
// destructor running).
void recoverLeftovers() {
  std::string text;
  if (readFile(journalPath(), text)) {
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      int fam = 0, len = 0, gw = 0;
      unsigned oif = 0;
      char dst[40] = {}, gwh[40] = {};
      if (std::sscanf(line.c_str(), "%d %32s %d %u %d %32s", &fam, dst, &len, &oif, &gw, gwh) != 6) continue;
      tunnl::Route r;
      r.ipv6 = fam == 6;
      r.length = len;
      r.oif = oif;
      r.hasGateway = gw == 1;
      if (!unhex16(dst, r.dst) || !unhex16(gwh, r.gateway)) continue;
      if (tunnl::deleteRoute(r) == 0) ++count;
    }
    if (count) logInfo("tun: removed {} route(s) left by an earlier run", count);
  }
  ::unlink(journalPath().c_str());
  restoreSystemDns();
}

// "a.b.c.d[/n]" with the rules of the device: digits only, n <= max, no '/' = max.
bool parseCidr(const std::string& text, bool wantV6, uint8_t addr16[16], int32_t& len) {
  size_t slash = text.find('/');
  std::string a = text.substr(0, slash);
  bool v6 = false;
  if (!parseIp(a, addr16, v6) || v6 != wantV6) return false;
  int32_t max = wantV6 ? 128 : 32;
  if (slash == std::string::npos) {
    len = max;
    return true;
  }
  std::string p = text.substr(slash + 1);
  int32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > max) return false;
  }
  len = v;
  return true;
}

void toRouteAddr(const uint8_t addr16[16], bool v6, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (v6) std::memcpy(out, addr16, 16);
  else std::memcpy(out, addr16 + 12, 4);
}

class LinuxTunDevice final : public TunDevice {
 public:
  LinuxTunDevice(int fd, std::string name, uint32_t ifIndex, bool vnet)
      : fd_(fd), name_(std::move(name)), ifIndex_(ifIndex), vnet_(vnet),
        writer_(std::make_unique<TunPacketWriter>(fd, vnet)) {
    if (vnet_) rbuf_.resize(kMaxPacket);
  }

  ~LinuxTunDevice() override {
    stopReader();
    writer_.reset();  // what is queued still goes out, before the descriptor closes
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) tunnl::deleteRoute(*it);
    if (!routes_.empty()) ::unlink(journalPath().c_str());
    if (systemDnsSet_) restoreSystemDns();
    ::close(fd_);
  }

  IoResult read(std::span<uint8_t> buf) override {
    if (vnet_) return readVnet(buf);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), Error::Ok};
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, Error::Again};
      return {0, Error::Io};
    }
  }

  // Written now or queued for the writer thread. A full queue drops the
  // packet, as a congested link would.
  IoResult write(std::span<const uint8_t> packet) override {
    writer_->push(packet);
    return {packet.size(), Error::Ok};
  }

  IoResult writePieces(PacketPieces pieces, const TcpOffload* tcp) override {
    iovs_.clear();
    size_t bytes = 0;
    for (auto piece : pieces) {
      iovs_.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
      bytes += piece.size();
    }
    if (!tcp || !vnet_) {
      writer_->push(iovs_);
      return {bytes, Error::Ok};
    }
    VnetHeader h;
    h.flags = VnetHeader::kNeedsCsum;
    h.csumStart = tcp->ipHeaderBytes;
    h.csumOffset = kTcpChecksumAt;
    h.hdrLen = static_cast<uint16_t>(tcp->ipHeaderBytes + tcp->tcpHeaderBytes);
    if (tcp->segmentSize && bytes - h.hdrLen > tcp->segmentSize) {
      h.gsoType = tcp->ipv6 ? VnetHeader::kGsoTcpV6 : VnetHeader::kGsoTcpV4;
      h.gsoSize = tcp->segmentSize;
    }
    writer_->push(iovs_, &h);
    return {bytes, Error::Ok};
  }

  bool offloadsTcp() const override { return vnet_; }

  int nativeHandle() const override { return fd_; }
  uint32_t mtu() const override { return kTunMtu; }
  size_t maxPacket() const override { return vnet_ ? kMaxPacket : kTunMtu; }
  std::string_view name() const override { return name_; }

  Error configure(const TunNetConfig& cfg) override;

 private:
  IoResult readVnet(std::span<uint8_t> buf) {
    // Straight into the caller's buffer; the spill area only catches a
    // packet too long for it, which is then dropped.
    VnetHeader hdr;
    iovec iov[3] = {{&hdr, kVnetHdr}, {buf.data(), buf.size()}, {rbuf_.data(), rbuf_.size()}};
    for (;;) {
      ssize_t n = ::readv(fd_, iov, 3);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, Error::Again};
      if (n <= static_cast<ssize_t>(kVnetHdr)) return {0, n < 0 ? Error::Io : Error::Again};
      // A partial checksum (offloaded) is fine: the stack does not verify
      // what the local kernel sends.
      size_t len = static_cast<size_t>(n) - kVnetHdr;
      if (len > buf.size()) return {0, Error::Mem};
      return {len, Error::Ok};
    }
  }

  Error addRoute(const tunnl::Route& r) {
    int e = tunnl::addRoute(r);
    if (e != 0) {
      if (r.ipv6) logError("tun: failed to add IPv6 route {} status={}", r.text(), std::strerror(e));
      else logError("tun: failed to add route {} status={}", r.text(), std::strerror(e));
      return Error::Io;
    }
    routes_.push_back(r);
    // Routes on the TUN itself vanish with the device; the others must be journalled.
    if (r.oif != ifIndex_) {
      journal_ += journalLine(r);
      writeFileAtomic(journalPath(), journal_, FileAccess::Private);
    }
    return Error::Ok;
  }

  Error addOnLink(const char* dst, int32_t len, bool v6) {
    tunnl::Route r;
    r.ipv6 = v6;
    bool isV6 = false;
    uint8_t a[16];
    parseIp(dst, a, isV6);
    toRouteAddr(a, v6, r.dst);
    r.length = len;
    r.oif = ifIndex_;
    return addRoute(r);
  }

  int fd_;
  std::string name_;
  uint32_t ifIndex_;
  bool vnet_;
  std::unique_ptr<TunPacketWriter> writer_;
  std::vector<iovec> iovs_;
  std::vector<uint8_t> rbuf_;
  std::vector<tunnl::Route> routes_;
  std::string journal_;
  bool systemDnsSet_ = false;
};

Error LinuxTunDevice::configure(const TunNetConfig& cfg) {
  uint64_t t0 = monotonicMs();
  if (int e = tunnl::setLinkUp(ifIndex_, kTunMtu, kTunTxQueue); e != 0) {
    logError("tun: failed to bring {} up status={}", name_, std::strerror(e));
    return Error::Io;
  }
  // The device's buffers and offload are sized for its own MTU: a setting
  // other than that is reported, not applied, and said so.
  if (cfg.mtu != static_cast<int32_t>(kTunMtu)) {
    logWarn("tun: [Tun] mtu = {} is not applied: the device runs at MTU {}", cfg.mtu, kTunMtu);
  }
  uint8_t a[16];
  int32_t len = 0;
  if (!parseCidr(cfg.address, false, a, len)) {
    logError("tun: [Tun] address '{}' is invalid (IPv4 CIDR only)", cfg.address);
    return Error::Config;
  }
  uint8_t ra[16];
  toRouteAddr(a, false, ra);
  if (int e = tunnl::addAddress(ifIndex_, false, ra, len); e != 0) {
    logError("tun: failed to set address {} status={}", cfg.address, std::strerror(e));
    return Error::Io;
  }
  logInfo("tun: address {} configured", cfg.address);
  bool v6Active = cfg.ipv6 == kTunIpv6Forward || cfg.ipv6 == kTunIpv6Auto;
  if (v6Active && !cfg.address6.empty()) {
    if (!parseCidr(cfg.address6, true, a, len)) {
      logError("tun: [Tun] address6 '{}' is invalid (IPv6 CIDR required)", cfg.address6);
      return Error::Config;
    }
    if (int e = tunnl::addAddress(ifIndex_, true, a, len); e != 0) {
      logError("tun: failed to set v6 address {} status={}", cfg.address6, std::strerror(e));
      return Error::Io;
    }
    logInfo("tun: v6 address {} configured", cfg.address6);
  }
  if (cfg.setSystemDns && !cfg.dns.empty() && !systemDnsSet_) {
    systemDnsSet_ = applySystemDns(cfg.dns, v6Active ? cfg.dns6 : std::string());
  }
  logInfo("tun: timing: address+DNS {}ms", monotonicMs() - t0);

  std::vector<IpPrefix> ex4, ex6;
  for (const auto& e : cfg.exclude) {
    IpPrefix p;
    if (!IpPrefix::parse(e, p)) {
      logError("tun: exclude '{}' is invalid (CIDR required, v4 or v6)", e);
      return Error::Config;
    }
    (p.ipv6 ? ex6 : ex4).push_back(p);
  }
  uint32_t egress = egressIfIndex ? egressIfIndex : defaultEgressIfIndex();
  if (!ex4.empty()) {
    tunnl::Route base;
    if (!egress || !tunnl::findGateway(false, egress, base.gateway)) {
      logError("tun: original default gateway not found, exclude subnets cannot route direct");
      return Error::Io;
    }
    for (const auto& p : ex4) {
      tunnl::Route r = base;
      toRouteAddr(p.addr, false, r.dst);
      r.length = p.length;
      r.oif = egress;
      r.hasGateway = true;
      if (Error err = addRoute(r); err != Error::Ok) return err;
    }
  }
  if (!ex6.empty()) {
    if (cfg.autoRoute && cfg.ipv6 != kTunIpv6Off) {
      tunnl::Route base;
      if (egress && tunnl::findGateway(true, egress, base.gateway)) {
        for (const auto& p : ex6) {
          tunnl::Route r = base;
          r.ipv6 = true;
          toRouteAddr(p.addr, true, r.dst);
          r.length = p.length;
          r.oif = egress;
          r.hasGateway = true;
          if (Error err = addRoute(r); err != Error::Ok) return err;
        }
        logInfo("tun: {} v6 exclude route(s) via original gateway", ex6.size());
      } else {
        logWarn("tun: no v6 gateway on egress adapter, v6 exclude skipped (network has no v6 uplink)");
      }
    } else {
      logInfo("tun: v6 exclude has no effect (v6 not captured into TUN: auto-route and ipv6≠off required)");
    }
  }
  if (cfg.autoRoute) {
    if (Error e = addOnLink("0.0.0.0", 1, false); e != Error::Ok) return e;
    if (Error e = addOnLink("128.0.0.0", 1, false); e != Error::Ok) return e;
    logInfo("tun: auto-route captured default route (0/1 + 128/1 via TUN)");
    if (cfg.ipv6 == kTunIpv6Off) {
      logWarn("tun: [Tun] ipv6=off — IPv6 traffic bypasses TUN (leak), for troubleshooting only");
    } else {
      if (Error e = addOnLink("::", 1, true); e != Error::Ok) return e;
      if (Error e = addOnLink("8000::", 1, true); e != Error::Ok) return e;
      if (cfg.ipv6 == kTunIpv6Auto)
        logInfo("tun: IPv6 routes captured into TUN, gateway toggled dynamically by egress v6 availability (auto)");
      else if (cfg.ipv6 == kTunIpv6Forward)
        logInfo("tun: IPv6 captured (::/1 + 8000::/1 via TUN, forwarded by netstack)");
      else
        logInfo("tun: IPv6 blocked (::/1 + 8000::/1 via TUN then dropped, prevents bypass leaks)");
    }
  }
  logInfo("tun: timing: address+DNS+routes {}ms", monotonicMs() - t0);
  return Error::Ok;
}

}  // namespace

Result<TunDevicePtr> createTunDevice() {
  uint64_t t0 = monotonicMs();
  recoverLeftovers();
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EPERM)
      logError("tun: cannot open /dev/net/tun: {} (CAP_NET_ADMIN required: run as root or grant the capability)",
               std::strerror(e));
    else
      logError("tun: cannot open /dev/net/tun: {}", std::strerror(e));
    return Error::Io;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    if (e == EPERM || e == EACCES)
      logError("tun: failed to create adapter err={} (CAP_NET_ADMIN required to create the TUN device)",
               std::strerror(e));
    else
      logError("tun: failed to create adapter err={}", std::strerror(e));
    return Error::Io;
  }
  std::string name = ifr.ifr_name;
  int hdr = static_cast<int>(kVnetHdr);
  unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  bool vnet = ioctl(fd, TUNSETVNETHDRSZ, &hdr) == 0 && ioctl(fd, TUNSETOFFLOAD, offload) == 0;
  if (!vnet) {
    // Without offload the header would only get in the way.
    ::close(fd);
    fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTunName, IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
      if (fd >= 0) ::close(fd);
      logError("tun: failed to create adapter err={}", std::strerror(errno));
      return Error::Io;
    }
    name = ifr.ifr_name;
  }
  uint32_t idx = if_nametoindex(name.c_str());
  if (idx == 0) {
    ::close(fd);
    logError("tun: adapter {} has no interface index", name);
    return Error::Io;
  }
  logInfo("tun: adapter {} created, mtu={} (create {}ms)", name, kTunMtu, monotonicMs() - t0);
  return TunDevicePtr(new LinuxTunDevice(fd, name, idx, vnet));
}

Result<TunDevicePtr> createTunDeviceFromFd(int fd) {
  ifreq ifr{};
  if (fd < 0 || ioctl(fd, TUNGETIFF, &ifr) < 0) {
    logError("tun: external fd injection failed, fd={} is not a TUN device", fd);
    return Error::Config;
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Error::Io;
  std::string name = ifr.ifr_name;
  bool vnet = (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  return TunDevicePtr(new LinuxTunDevice(fd, name, if_nametoindex(name.c_str()), vnet));
}

}  // namespace quor

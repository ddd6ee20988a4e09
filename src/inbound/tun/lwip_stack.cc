// NetStack on lwIP with its accept-all interface: a catch-all TCP listener,
// a catch-all UDP pcb with one pcb per application source, and the IPv4
// echo hand-off before packets enter the stack.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/egress_binding.h"
#include "core/ip_prefix.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/udp_send_batch.h"
#include "inbound/tun/net_stack.h"
#include "inbound/tun/tun_device.h"
#include "inbound/tun/tun_read_buffers.h"
#include "netstack/lwip_runtime.h"
#include "netstack/lwip_tcp_stream.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

namespace quor {
namespace {

constexpr size_t kMaxUdpFlows = 512;
constexpr uint64_t kUdpIdleMs = 60000;
// A connection's receive window opens at 128 KiB, two offloaded 64 KiB
// segments in flight, so one whose reader stalls holds little; it grows
// from there while its remote keeps up.
constexpr size_t kOpeningWindow = 0x20000;
constexpr int kDrainBatch = 256;
// A pass also ends once it has read this much: its data is relayed when the
// pass ends, and a pass larger than the core's cache has the kernel copy
// uploads back in from memory (16 offloaded super-packets; small packets
// reach the packet count first).
constexpr size_t kDrainBytes = 1u << 20;
// A packet that fills this share of the read buffer (an offloaded TCP
// super-packet) keeps the buffer it was read into; a shorter one is copied
// into one its own size. lwIP cannot shrink a heap buffer, and a connection
// whose reader stalls holds its window in such buffers.
constexpr size_t kKeepInPlaceNum = 3, kKeepInPlaceDen = 4;
// Offloaded TCP segments: lwIP builds them of up to this many payload bytes,
// a whole number of the connection's own segments, and the kernel cuts them.
// Below 64 KiB with every header and lwIP's buffer headroom.
constexpr uint32_t kMaxOffloadPayload = 65000;
// With offloaded segments a connection may hold this much more unsent and
// unacknowledged data: a few segments in flight instead of one.
constexpr uint32_t kExtraSendBuffer = 3 * 65536;
// TCP packets held for the end of a turn are written once there are this
// many: 1 MiB of offloaded segments, what the core's cache keeps while the
// writes copy them.
constexpr size_t kHeldPackets = 16;

std::string addrText(const ip_addr_t* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IP_IS_V6(a)) inet_ntop(AF_INET6, ip_2_ip6(a)->addr, buf, sizeof buf);
  else inet_ntop(AF_INET, &ip_2_ip4(a)->addr, buf, sizeof buf);
  return buf;
}

Endpoint toEndpoint(const ip_addr_t* a, uint16_t port) { return Endpoint::fromIp(addrText(a), port, IP_IS_V6(a)); }

std::string flowKey(const Endpoint& e) { return e.ip + ":" + std::to_string(e.port); }

// The ext-arg slot of an accepted connection that holds its own MSS, the
// segment size of its offloaded segments.
uint8_t mssSlot() {
  static const uint8_t slot = tcp_ext_arg_alloc_id();
  return slot;
}

// The folded sum of the TCP pseudo-header, what an offloaded packet carries
// in its checksum field for the kernel to finish.
uint16_t pseudoHeaderSum(const uint8_t* ip, bool v6, size_t tcpLength) {
  uint32_t sum = 6 + uint32_t(tcpLength & 0xffff) + uint32_t(tcpLength >> 16);
  const uint8_t* a = ip + (v6 ? 8 : 12);
  for (size_t i = 0; i < (v6 ? 32u : 8u); i += 2) sum += (uint32_t(a[i]) << 8) | a[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint16_t inetChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (len & 1) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The last address of an IPv4 range of length 30 or shorter (host order);
// 0 for anything else.
uint32_t broadcastOf(std::string_view prefix) {
  IpPrefix p;
  if (!IpPrefix::parse(prefix, p) || p.ipv6 || p.length > 30) return 0;
  uint32_t net = (uint32_t(p.addr[12]) << 24) | (uint32_t(p.addr[13]) << 16) | (uint32_t(p.addr[14]) << 8) | p.addr[15];
  return net | (p.length == 0 ? 0xffffffffu : ((1u << (32 - p.length)) - 1));
}

std::string ip4Text(const uint8_t* a) { return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                                               std::to_string(a[2]) + "." + std::to_string(a[3]); }

class LwipStack final : public NetStack, private LwipHeldOutput {
 public:
  LwipStack(EventLoop& loop, TunDevice& dev, std::shared_ptr<LwipRuntime> rt)
      : loop_(loop), dev_(dev), rt_(std::move(rt)), hub_(std::make_unique<LwipStreamHub>(loop)) {
    readBuf_.resize(std::max<size_t>(dev_.mtu(), dev_.maxPacket()));
    outBuf_.resize(dev_.mtu());
    tso_ = dev_.offloadsTcp();
    // A held packet is written before the lent memory it points into is
    // freed (writeHeldIn).
    hub_->setLendsWrites(true);
    hub_->setSendBudget(kDefaultSendBudget);
    hub_->setReceiveWindow(kOpeningWindow, kDefaultReceiveBudget);
    udpBuf_.resize(65535);
    created_ = monotonicMs();
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 127, 0, 0, 1);
    ip4_addr_set_zero(&mask);
    ip4_addr_set_zero(&gw);
    std::memset(&netif_, 0, sizeof netif_);
    netif_add(&netif_, &addr, &mask, &gw, this, &LwipStack::initNetif, ip_input);
    // The local kernel's packets carry right checksums: generate, never
    // check. TCP ones the kernel completes where the device offloads them.
    NETIF_SET_CHECKSUM_CTRL(&netif_, NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP |
                                         (tso_ ? 0 : NETIF_CHECKSUM_GEN_TCP) | NETIF_CHECKSUM_GEN_ICMP |
                                         NETIF_CHECKSUM_GEN_ICMP6);
    if (tso_) netif_set_flags(&netif_, NETIF_FLAG_TSO);
    // The clients are this machine's own sockets: their stacks keep the
    // TIME-WAIT that guards a port, and one that reuses a port at once must
    // not meet the old connection here.
    netif_set_flags(&netif_, NETIF_FLAG_BRIEF_TIME_WAIT);
    // Every packet written costs a pass through the client's stack: a pass
    // that fed a connection many segments answers them with one ACK.
    netif_set_flags(&netif_, NETIF_FLAG_COALESCE_ACKS);
    hub_->setCoalescesAcks(true);
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    netif_set_default(&netif_);
    netif_set_flags(&netif_, NETIF_FLAG_PRETEND_ICMP);
    int fd = dev_.nativeHandle();
    if (fd < 0) {
      dev_.startReader(loop_, [this] { drainDevice(); });
    } else {
      watched_ = fd;
      loop_.watch(fd, 1, [this](Socket, uint32_t) { drainDevice(); });
    }
    addLwipHeldOutput(this);
    rt_->pump();
  }

  ~LwipStack() override {
    *alive_ = false;
    writeHeld();
    holdsTcp_ = false;
    removeLwipHeldOutput(this);
    if (sweepTimer_) loop_.cancelTimer(sweepTimer_);
    if (bigPbuf_) pbuf_free(bigPbuf_);
    if (watched_ >= 0) loop_.unwatch(watched_);
    else if (!deviceLost_) dev_.stopReader();
    if (tcpListener_) {
      tcp_arg(tcpListener_, nullptr);
      tcp_accept(tcpListener_, nullptr);
      if (tcp_close(tcpListener_) != ERR_OK) tcp_abort(tcpListener_);
      tcpListener_ = nullptr;
    }
    for (auto& [k, f] : flows_) {
      udp_recv(f.pcb, nullptr, nullptr);
      udp_remove(f.pcb);
    }
    flows_.clear();
    if (udpCatchAll_) {
      udp_recv(udpCatchAll_, nullptr, nullptr);
      udp_remove(udpCatchAll_);
      udpCatchAll_ = nullptr;
    }
    hub_->abortAll();
    netif_remove(&netif_);
    hub_.reset();
  }

  void setFakeIpRange(std::string_view prefix) override { fakeBroadcast_ = broadcastOf(prefix); }

  void setTunNetwork(std::string_view prefix) override { tunBroadcast_ = broadcastOf(prefix); }

  void setIpv6Enabled(bool on) override {
    if (on == ipv6Enabled_) return;
    ipv6Enabled_ = on;
    if (on) ensureLoopback6();
  }
  bool ipv6Enabled() const override { return ipv6Enabled_; }

  void setIpv6Address(std::string_view address) override {
    extra6Set_ = false;
    IpPrefix p;
    if (address.empty() || !IpPrefix::parse(std::string(address) + "/128", p) || !p.ipv6) return;
    std::memcpy(extra6_, p.addr, 16);
    extra6Set_ = true;
    ensureLoopback6();
  }

  void drainDevice() override;

  void enableTcp(TcpHandler handler) override {
    tcpHandler_ = std::move(handler);
    if (!tcpHandler_ || tcpListener_) return;
    netif_set_flags(&netif_, NETIF_FLAG_PRETEND_TCP);
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) {
      logError("[tun] tcp_new failed, TCP interception not enabled");
      return;
    }
    tcp_bind_netif(pcb, &netif_);
    err_t err = tcp_bind(pcb, nullptr, 0);
    tcp_pcb* l = err == ERR_OK ? tcp_listen_with_backlog_and_err(pcb, 0xff, &err) : nullptr;
    if (!l) {
      tcp_close(pcb);
      logError("[tun] tcp_listen failed, TCP interception not enabled");
      return;
    }
    tcpListener_ = l;
    tcp_arg(l, this);
    tcp_accept(l, [](void* arg, tcp_pcb* npcb, err_t e) -> err_t {
      return static_cast<LwipStack*>(arg)->onAccept(npcb, e);
    });
    logInfo("[tun] TCP interception enabled (PRETEND_TCP)");
  }

  void enableUdp(UdpHandler handler) override {
    udpHandler_ = std::move(handler);
    if (!udpHandler_ || udpCatchAll_) return;
    netif_set_flags(&netif_, NETIF_FLAG_PRETEND_UDP);
    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) {
      logError("[tun] udp_new failed, UDP interception not enabled");
      return;
    }
    udp_bind_netif(pcb, &netif_);
    udp_bind(pcb, nullptr, 0);
    udp_recv(pcb, [](void* arg, udp_pcb* npcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
      static_cast<LwipStack*>(arg)->onNewFlow(npcb, p, addr, port);
    }, this);
    udpCatchAll_ = pcb;
    logInfo("[tun] UDP interception enabled (PRETEND_UDP)");
  }

  void sendUdp(const Endpoint& app, const Endpoint& remote, std::span<const uint8_t> payload) override {
    // One pcb per application source carries replies from any remote it talks to.
    auto it = flows_.find(flowKey(app));
    if (it == flows_.end() || payload.empty() || payload.size() > 65535) return;
    ip_addr_t from;
    if (ipaddr_aton(remote.ip.c_str(), &from)) {
      pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
      if (p) {
        pbuf_take(p, payload.data(), static_cast<u16_t>(payload.size()));
        udp_sendfrom(it->second.pcb, p, &from, remote.port);
        pbuf_free(p);
      }
    }
    it->second.lastActive = monotonicMs();
  }

  void setIcmpEchoHandler(EchoHandler handler) override { echoHandler_ = std::move(handler); }
  void setDeviceLostHandler(std::function<void()> handler) override { lostHandler_ = std::move(handler); }

  void writeIcmpEchoReply(const Endpoint& requester, const Endpoint& host, uint16_t id, uint16_t seq, uint8_t ttl,
                          std::span<const uint8_t> payload) override {
    if (requester.ipv6 || host.ipv6) return;
    in_addr to{}, from{};
    if (inet_pton(AF_INET, requester.ip.c_str(), &to) != 1 || inet_pton(AF_INET, host.ip.c_str(), &from) != 1) return;
    size_t total = 28 + payload.size();
    if (total > outBuf_.size()) return;
    uint8_t* b = outBuf_.data();
    std::memset(b, 0, 28);
    b[0] = 0x45;
    b[2] = uint8_t(total >> 8);
    b[3] = uint8_t(total);
    b[8] = ttl ? ttl : 64;
    b[9] = 1;
    std::memcpy(b + 12, &from, 4);
    std::memcpy(b + 16, &to, 4);
    uint16_t hc = inetChecksum(b, 20);
    b[10] = uint8_t(hc >> 8);
    b[11] = uint8_t(hc);
    uint8_t* ic = b + 20;
    ic[4] = uint8_t(id >> 8);
    ic[5] = uint8_t(id);
    ic[6] = uint8_t(seq >> 8);
    ic[7] = uint8_t(seq);
    if (!payload.empty()) std::memcpy(ic + 8, payload.data(), payload.size());
    uint16_t cc = inetChecksum(ic, 8 + payload.size());
    ic[2] = uint8_t(cc >> 8);
    ic[3] = uint8_t(cc);
    dev_.write({b, total});
  }

  size_t udpFlowCount() const override { return flows_.size(); }
  void setSendBudget(size_t bytes) override { hub_->setSendBudget(bytes); }
  void setReceiveBudget(size_t bytes) override { hub_->setReceiveBudget(bytes); }

 private:
  struct Flow {
    LwipStack* stack = nullptr;
    udp_pcb* pcb = nullptr;
    uint64_t lastActive = 0;
    // The pcb is connected to the flow's one source, made once; its local
    // end names each datagram's destination, made again only when it
    // changes, not for every datagram.
    ip_addr_t dstIp{};
    u16_t dstPort = 0;
    Endpoint src, dst;
  };

  static err_t initNetif(netif* n) {
    auto* self = static_cast<LwipStack*>(n->state);
    n->name[0] = 't';
    n->name[1] = 'u';
    n->mtu = static_cast<u16_t>(self->dev_.mtu());
#if LWIP_IPV6
    n->mtu6 = n->mtu;
    n->output_ip6 = [](netif* nf, pbuf* p, const ip6_addr_t*) -> err_t {
      return static_cast<LwipStack*>(nf->state)->output(p);
    };
#endif
    n->output = [](netif* nf, pbuf* p, const ip4_addr_t*) -> err_t {
      return static_cast<LwipStack*>(nf->state)->output(p);
    };
    return ERR_OK;
  }

  // The packet goes out from lwIP's buffers as they are, in pieces. TCP
  // ones are held to the end of the loop turn: the reads of a turn then come
  // before its writes, and a client reading many connections is woken once
  // for a burst of them instead of once for each.
  err_t output(pbuf* p) {
    Held h{p, {}, false};
    if (tso_) h.offloaded = offloadTcp(p, h.tcp);
    if (!h.offloaded && p->tot_len > dev_.mtu()) return ERR_IF;
    // An offloaded packet is TCP: its header was read already.
    if (!holdsTcp_ || !(h.offloaded || isTcp(p))) {
      writeOut(h);
      return ERR_OK;
    }
    // lwIP sends no segment again while this reference is out.
    pbuf_ref(p);
    held_.push_back(h);
    if (held_.size() >= kHeldPackets) writeHeld();
    else if (!heldTimer_) heldTimer_ = loop_.addTimer(0, [this] {
      heldTimer_ = 0;
      writeHeld();
    });
    return ERR_OK;
  }

  struct Held {
    pbuf* p;
    TcpOffload tcp;
    bool offloaded;
  };
  static bool isTcp(const pbuf* p) {
    const auto* h = static_cast<const uint8_t*>(p->payload);
    if (p->len < 40) return false;
    return (h[0] >> 4) == 6 ? h[6] == IP_PROTO_TCP : h[9] == IP_PROTO_TCP;
  }
  void writeOut(const Held& h) {
    pieces_.clear();
    for (pbuf* q = h.p; q; q = q->next) {
      if (q->len) pieces_.emplace_back(static_cast<const uint8_t*>(q->payload), q->len);
    }
    dev_.writePieces(pieces_, h.offloaded ? &h.tcp : nullptr);
  }
  void writeHeld() {
    if (heldTimer_) loop_.cancelTimer(heldTimer_);
    heldTimer_ = 0;
    // Swapped out first: freeing a packet may free memory that asks again.
    std::vector<Held> batch;
    batch.swap(held_);
    for (const Held& h : batch) writeOut(h);
    for (const Held& h : batch) pbuf_free(h.p);
    batch.clear();
    if (held_.empty()) held_.swap(batch);
  }
  void writeHeldIn(const uint8_t* begin, const uint8_t* end) override {
    for (const Held& h : held_) {
      for (pbuf* q = h.p; q; q = q->next) {
        const auto* at = static_cast<const uint8_t*>(q->payload);
        if (at < end && at + q->len > begin) return writeHeld();
      }
    }
  }

  bool offloadTcp(pbuf* p, TcpOffload& tcp);
  void ensureLoopback6() {
    if (loopback6Added_) return;
    ip6_addr_t a;
    ip6_addr_set_loopback(&a);
    s8_t idx = -1;
    if (netif_add_ip6_address(&netif_, &a, &idx) == ERR_OK && idx >= 0) {
      netif_ip6_addr_set_state(&netif_, idx, IP6_ADDR_PREFERRED);
    }
    loopback6Added_ = true;
  }

  bool offerEcho(const uint8_t* pkt, size_t len);
  err_t onAccept(tcp_pcb* pcb, err_t err);
  void onNewFlow(udp_pcb* npcb, pbuf* p, const ip_addr_t* dst, u16_t dstPort);
  void onFlowDatagram(Flow& f, udp_pcb* pcb, pbuf* p);
  void removeFlow(std::unordered_map<std::string, Flow>::iterator it) {
    udp_recv(it->second.pcb, nullptr, nullptr);
    udp_remove(it->second.pcb);
    flows_.erase(it);
  }
  void armUdpSweep();
  // The device went away under us (deleted link): its descriptor reports an
  // error for ever, so stop reading it instead of spinning.
  void onDeviceLost() {
    if (deviceLost_) return;
    deviceLost_ = true;
    if (watched_ >= 0) loop_.unwatch(watched_);
    else dev_.stopReader();
    watched_ = -1;
    if (!lostHandler_) {
      logWarn("[tun] device {} is gone (read failed), TUN reader stopped; turn the TUN off and on to capture traffic "
              "again",
              dev_.name());
      return;
    }
    logWarn("[tun] device {} is gone (read failed), TUN reader stopped", dev_.name());
    // After this drain: the handler may end the stack.
    loop_.post([alive = std::weak_ptr<bool>(alive_), handler = lostHandler_] {
      if (auto a = alive.lock(); a && *a) handler();
    });
  }

  EventLoop& loop_;
  TunDevice& dev_;
  std::shared_ptr<LwipRuntime> rt_;
  std::unique_ptr<LwipStreamHub> hub_;
  std::vector<uint8_t> readBuf_, outBuf_;
  netif netif_;
  int watched_ = -1;
  bool deviceLost_ = false;
  uint32_t fakeBroadcast_ = 0;
  uint32_t tunBroadcast_ = 0;
  uint64_t created_ = 0;
  bool loggedPacket_ = false, loggedTcp_ = false, loggedUdp_ = false;
  bool ipv6Enabled_ = false, loopback6Added_ = false, extra6Set_ = false;
  uint8_t extra6_[16] = {};
  tcp_pcb* tcpListener_ = nullptr;
  TcpHandler tcpHandler_;
  EchoHandler echoHandler_;
  udp_pcb* udpCatchAll_ = nullptr;
  UdpHandler udpHandler_;
  std::unordered_map<std::string, Flow> flows_;
  uint64_t sweepTimer_ = 0;
  std::vector<uint8_t> udpBuf_;
  pbuf* bigPbuf_ = nullptr;
  UdpSendBatch sendBatch_;
  std::function<void()> lostHandler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool tso_ = false;  // TCP leaves in offloaded segments of up to 64 KiB
  std::vector<std::span<const uint8_t>> pieces_;
  bool holdsTcp_ = true;
  std::vector<Held> held_;  // in the order lwIP sent them
  uint64_t heldTimer_ = 0;
};

// A TCP packet of this stack's: its checksum field gets the pseudo-header
// sum, and one longer than the connection's MSS the segment size to cut it
// into. False for anything else, and for headers not in the first piece.
bool LwipStack::offloadTcp(pbuf* p, TcpOffload& tcp) {
  auto* h = static_cast<uint8_t*>(p->payload);
  if (p->len < 20) return false;
  const bool v6 = (h[0] >> 4) == 6;
  const size_t ipLen = v6 ? 40 : size_t(h[0] & 0x0f) * 4;
  if ((v6 ? h[6] : h[9]) != IP_PROTO_TCP || ipLen < 20 || p->len < ipLen + 20) return false;
  uint8_t* th = h + ipLen;
  const size_t tcpLen = size_t(th[12] >> 4) * 4;
  if (tcpLen < 20 || p->len < ipLen + tcpLen) return false;
  const uint16_t sum = pseudoHeaderSum(h, v6, p->tot_len - ipLen);
  th[kTcpChecksumAt] = uint8_t(sum >> 8);
  th[kTcpChecksumAt + 1] = uint8_t(sum);
  tcp.ipHeaderBytes = static_cast<uint16_t>(ipLen);
  tcp.tcpHeaderBytes = static_cast<uint16_t>(tcpLen);
  tcp.ipv6 = v6;
  // The connection lwIP is sending for says how long its segments are; the
  // device cuts a longer packet into them.
  const tcp_pcb* pcb = lwipTcpSender();
  const uint16_t sport = uint16_t((th[0] << 8) | th[1]), dport = uint16_t((th[2] << 8) | th[3]);
  uintptr_t mss = 0;
  if (pcb && pcb->local_port == sport && pcb->remote_port == dport) {
    mss = reinterpret_cast<uintptr_t>(tcp_ext_arg_get(pcb, mssSlot()));
  }
  const size_t options = tcpLen - 20;
  if (mss <= options) mss = dev_.mtu() - ipLen - 20;
  tcp.segmentSize = static_cast<uint16_t>(mss - options);
  return true;
}

void LwipStack::drainDevice() {
  // The datagrams this pass relays leave together when it ends.
  UdpSendBatch::Scope batch(sendBatch_);
  // So do the pure ACKs it owes, one per connection, once its relays have
  // read (the window they reopen rides on it).
  struct AckHold {
    AckHold() { tcp_hold_acks(); }
    ~AckHold() { tcp_release_acks(); }
  } acks;
  size_t drained = 0;
  for (int i = 0; i < kDrainBatch && drained < kDrainBytes; ++i) {
    pbuf* p = nullptr;
    IoResult r;
    const uint8_t* flat = nullptr;  // the packet in one piece
    if (dev_.maxPacket() > dev_.mtu()) {
      // Super-packets: read into a buffer that fits any, then hand a large
      // one to the stack as it is and copy a small one to its own size.
      if (!bigPbuf_) bigPbuf_ = TunReadBuffers::take();
      if (!bigPbuf_) break;
      r = dev_.read({static_cast<uint8_t*>(bigPbuf_->payload), bigPbuf_->len});
      if (r.error == Error::Io) return onDeviceLost();
      if (r.error != Error::Ok || r.bytes == 0) break;
      if (r.bytes * kKeepInPlaceDen >= bigPbuf_->len * kKeepInPlaceNum) {
        p = bigPbuf_;
        bigPbuf_ = nullptr;
      } else {
        // Exactly its size: a pool buffer takes 1,600 bytes whatever it holds.
        p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(r.bytes), PBUF_RAM);
        if (!p) break;
        pbuf_take(p, bigPbuf_->payload, static_cast<u16_t>(r.bytes));
      }
      flat = static_cast<const uint8_t*>((bigPbuf_ ? bigPbuf_ : p)->payload);
    } else {
      p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(dev_.mtu()), PBUF_POOL);
      if (!p) break;
      bool onePiece = p->next == nullptr;
      if (onePiece) r = dev_.read({static_cast<uint8_t*>(p->payload), p->len});
      else r = dev_.read({readBuf_.data(), readBuf_.size()});
      if (r.error != Error::Ok || r.bytes == 0) {
        pbuf_free(p);
        if (r.error == Error::Io) return onDeviceLost();
        break;
      }
      if (!onePiece) pbuf_take(p, readBuf_.data(), static_cast<u16_t>(r.bytes));
      flat = onePiece ? static_cast<const uint8_t*>(p->payload) : readBuf_.data();
    }
    if (!loggedPacket_) {
      loggedPacket_ = true;
      logInfo("[tun] timing: first packet +{}ms after stack up", monotonicMs() - created_);
    }
    uint8_t head[40];
    size_t n = r.bytes;
    drained += n;
    pbuf_copy_partial(p, head, static_cast<u16_t>(std::min<size_t>(n, 40)), 0);
    int version = head[0] >> 4;
    bool feed = false;
    if (version == 4) {
      if (n < 20) {
        feed = true;
      } else {
        uint32_t dst = (uint32_t(head[16]) << 24) | (uint32_t(head[17]) << 16) | (uint32_t(head[18]) << 8) | head[19];
        if (head[16] >= 224 || (fakeBroadcast_ && dst == fakeBroadcast_) || (tunBroadcast_ && dst == tunBroadcast_)) {
          feed = false;
        } else if (echoHandler_ && head[9] == 1) {
          feed = !offerEcho(flat, n);
        } else {
          feed = true;
        }
      }
    } else if (version == 6 && n >= 40) {
      const uint8_t* d = head + 24;
      if (ipv6Enabled_) feed = !(d[0] == 0xff || (d[0] == 0xfe && (d[1] & 0xc0) == 0x80));
      else feed = extra6Set_ && std::memcmp(d, extra6_, 16) == 0;
    }
    if (!feed) {
      pbuf_free(p);
      continue;
    }
    pbuf_realloc(p, static_cast<u16_t>(n));
    if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  rt_->pump();
  // The streams this batch fed are relayed in the same turn: their reads
  // reopen the window (the ACK the sender waits for) without a second pass
  // through the loop first.
  hub_->flushWakes();
}

bool LwipStack::offerEcho(const uint8_t* pkt, size_t len) {
  if (len < 28 || pkt[9] != 1) return false;
  size_t hl = size_t(pkt[0] & 0x0f) * 4;
  size_t total = (size_t(pkt[2]) << 8) | pkt[3];
  if (hl < 20 || total > len || total < hl + 8) return false;
  if ((pkt[6] & 0x3f) != 0 || pkt[7] != 0) return false;  // fragments are the stack's
  const uint8_t* ic = pkt + hl;
  if (ic[0] != 8 || ic[1] != 0) return false;
  if (inetChecksum(pkt, hl) != 0 || inetChecksum(ic, total - hl) != 0) return false;
  Endpoint src = Endpoint::fromIp(ip4Text(pkt + 12), 0, false);
  Endpoint dst = Endpoint::fromIp(ip4Text(pkt + 16), 0, false);
  uint16_t id = uint16_t((ic[4] << 8) | ic[5]), seq = uint16_t((ic[6] << 8) | ic[7]);
  return echoHandler_(src, dst, id, seq, {ic + 8, total - hl - 8});
}

err_t LwipStack::onAccept(tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  if (!tcpHandler_) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  Endpoint src = toEndpoint(&pcb->remote_ip, pcb->remote_port);
  Endpoint dst = toEndpoint(&pcb->local_ip, pcb->local_port);
  if (!loggedTcp_) {
    loggedTcp_ = true;
    logInfo("[tun] timing: first TCP {}:{} +{}ms after stack up", dst.ip, dst.port, monotonicMs() - created_);
  }
  if (tso_) {
    // lwIP builds segments of many MSS, the kernel cuts them back to the
    // client's own; the MSS lwIP agreed on is kept for that.
    const uint16_t mss = pcb->mss;
    tcp_ext_arg_set(pcb, mssSlot(), reinterpret_cast<void*>(uintptr_t(mss)));
    pcb->mss = static_cast<u16_t>(kMaxOffloadPayload / mss * mss);
    pcb->snd_buf += kExtraSendBuffer;
  }
  tcp_nagle_disable(pcb);
  auto stream = std::make_unique<LwipTcpStream>(hub_.get(), pcb, nullptr, 0);
  tcpHandler_(src, dst, std::move(stream));
  return ERR_OK;
}

void LwipStack::onNewFlow(udp_pcb* npcb, pbuf*, const ip_addr_t* dst, u16_t dstPort) {
  Endpoint src = toEndpoint(&npcb->remote_ip, npcb->remote_port);
  std::string key = flowKey(src);
  uint64_t now = monotonicMs();
  if (flows_.size() >= kMaxUdpFlows && !flows_.count(key)) {
    // Full: the least recently active flow gives way, so a new flow is
    // never refused while old ones idle.
    auto lru = std::min_element(flows_.begin(), flows_.end(),
                                [](const auto& a, const auto& b) { return a.second.lastActive < b.second.lastActive; });
    removeFlow(lru);
  }
  if (!loggedUdp_) {
    loggedUdp_ = true;
    logInfo("[tun] timing: first UDP {}:{} +{}ms after stack up", addrText(dst), dstPort, now - created_);
  }
  auto [it, fresh] = flows_.try_emplace(key);
  if (!fresh && it->second.pcb != npcb) {
    udp_recv(it->second.pcb, nullptr, nullptr);
    udp_remove(it->second.pcb);
  }
  Flow& f = it->second;
  f.stack = this;
  f.pcb = npcb;
  f.lastActive = now;
  ip_addr_copy(f.dstIp, npcb->local_ip);
  f.dstPort = npcb->local_port;
  f.src = std::move(src);
  f.dst = toEndpoint(&npcb->local_ip, npcb->local_port);
  // The flow's node stays put in the map until the flow is removed, which
  // first takes this callback away.
  udp_recv(npcb, [](void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t*, u16_t) {
    auto* flow = static_cast<Flow*>(arg);
    flow->stack->onFlowDatagram(*flow, pcb, p);
  }, &f);
  armUdpSweep();
}

void LwipStack::onFlowDatagram(Flow& f, udp_pcb* pcb, pbuf* p) {
  if (pcb->local_port != f.dstPort || !ip_addr_cmp(&pcb->local_ip, &f.dstIp)) {
    ip_addr_copy(f.dstIp, pcb->local_ip);
    f.dstPort = pcb->local_port;
    f.dst = toEndpoint(&pcb->local_ip, pcb->local_port);
  }
  f.lastActive = monotonicMs();
  size_t n = p->tot_len;
  if (udpHandler_ && n >= 1 && n <= udpBuf_.size()) {
    // A datagram in one piece is handed over where it lies.
    const uint8_t* data = static_cast<const uint8_t*>(p->payload);
    if (p->len != n) {
      pbuf_copy_partial(p, udpBuf_.data(), static_cast<u16_t>(n), 0);
      data = udpBuf_.data();
    }
    // Copies: the handler may end the flow, and the node with it.
    Endpoint src = f.src, dst = f.dst;
    udpHandler_(src, dst, {data, n});
  }
  pbuf_free(p);
}

void LwipStack::armUdpSweep() {
  if (sweepTimer_ || flows_.empty()) return;
  sweepTimer_ = loop_.addTimer(kUdpIdleMs, [this] {
    sweepTimer_ = 0;
    uint64_t now = monotonicMs();
    for (auto it = flows_.begin(); it != flows_.end();) {
      auto next = std::next(it);
      if (now - it->second.lastActive >= kUdpIdleMs) removeFlow(it);
      it = next;
    }
    armUdpSweep();
  });
}

}  // namespace

NetStackPtr createNetStack(EventLoop& loop, TunDevice& device) {
  auto rt = LwipRuntime::acquire(loop);
  if (!rt) return nullptr;
  return std::make_unique<LwipStack>(loop, device, std::move(rt));
}

bool hasGlobalIpv6() {
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  if (egressIfIndex && !bindToInterface(s, true, egressIfIndex)) {
    ::close(s);
    return false;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(53);
  inet_pton(AF_INET6, "2001:4860:4860::8888", &to.sin6_addr);  // never sent to: connect only picks a route
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in6 local{};
    socklen_t len = sizeof local;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) ok = (local.sin6_addr.s6_addr[0] & 0xe0) == 0x20;
  }
  ::close(s);
  return ok;
}

}  // namespace quor

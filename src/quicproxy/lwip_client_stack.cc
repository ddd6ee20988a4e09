#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/datagram_queue.h"
#include "core/log.h"
#include "netstack/lwip_runtime.h"
#include "netstack/lwip_tcp_stream.h"
#include "quicproxy/ip_tunnel_stack.h"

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

constexpr size_t kOutputBuffer = 65535;
constexpr size_t kMaxUdpPayload = 65508;
constexpr size_t kReceiveWindow = 0x40000;
static_assert(TCP_WND >= kReceiveWindow);

class ClientStack;

class LwipUdpDatagram final : public Datagram {
 public:
  LwipUdpDatagram(ClientStack* stack, udp_pcb* pcb, std::shared_ptr<void> keepAlive);
  ~LwipUdpDatagram() override;
  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  void detach();

 private:
  static void onRecvCb(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  void notifySoon();

  ClientStack* stack_;
  udp_pcb* pcb_;
  DatagramQueue queue_{LwipClientStack::kUdpQueueLimit};
  ReadyCallback ready_;
  uint64_t notifyTimer_ = 0;
  std::shared_ptr<void> keepAlive_;
};

class ClientStack final : public IpTunnelStack {
 public:
  ClientStack(EventLoop& loop, std::shared_ptr<LwipRuntime> rt, uint16_t mtu, PacketOut out)
      : loop_(loop), rt_(std::move(rt)), hub_(std::make_unique<LwipStreamHub>(loop)), mtu_(mtu), out_(std::move(out)) {
    // A fixed 256 KiB: what the tunnel delivers is copied out at once.
    hub_->setReceiveWindow(kReceiveWindow, 0);
  }
  ~ClientStack() override;

  bool setAddress(const std::string& address) override;
  bool hasAddress() const override { return addressed_; }
  void input(std::span<const uint8_t> packet) override;
  void connect(const Endpoint& target, std::shared_ptr<void> keepAlive, Dialer::Completion done) override;
  DatagramPtr openUdp(std::shared_ptr<void> keepAlive) override;
  size_t activeCount() const override { return udp_.size() + pending_.size() + hub_->size(); }

  EventLoop& loop() { return loop_; }
  void forgetUdp(LwipUdpDatagram* d) { udp_.erase(d); }
  void pump() { rt_->pump(); }

 private:
  struct PendingConnect {
    ClientStack* stack;
    tcp_pcb* pcb = nullptr;
    Dialer::Completion done;
    std::shared_ptr<void> keepAlive;
    uint64_t timer = 0;
  };

  bool ensureNetif();
  static err_t netifInit(netif* nif);
  static err_t netifOutput(netif* nif, pbuf* p, const ip4_addr_t*);
  static err_t netifOutputIp6(netif*, pbuf*, const ip6_addr_t*) { return ERR_IF; }
  static err_t onConnectedCb(void* arg, tcp_pcb* pcb, err_t err);
  static void onErrCb(void* arg, err_t err);
  void finishConnect(PendingConnect* rec, Error e);
  void later(Dialer::Completion done, Error e);
  void removeNetif();

  EventLoop& loop_;
  std::shared_ptr<LwipRuntime> rt_;
  std::unique_ptr<LwipStreamHub> hub_;
  uint16_t mtu_;
  PacketOut out_;
  std::vector<uint8_t> outBuf_;
  netif netif_{};
  bool added_ = false;
  bool addressed_ = false;
  std::unordered_map<PendingConnect*, std::unique_ptr<PendingConnect>> pending_;
  std::unordered_set<LwipUdpDatagram*> udp_;
};

ClientStack::~ClientStack() {
  for (auto& [rec, owned] : pending_) {
    if (rec->timer) loop_.cancelTimer(rec->timer);
    if (rec->pcb) {
      tcp_arg(rec->pcb, nullptr);
      tcp_err(rec->pcb, nullptr);
      tcp_abort(rec->pcb);
    }
  }
  pending_.clear();
  hub_->abortAll();
  for (LwipUdpDatagram* d : std::vector<LwipUdpDatagram*>(udp_.begin(), udp_.end())) d->detach();
  udp_.clear();
  if (added_) netif_remove(&netif_);
  hub_.reset();
}

bool ClientStack::ensureNetif() {
  if (added_) return true;
  size_t count = 0;
  for (netif* n = netif_list; n; n = n->next) ++count;
  if (count >= LwipClientStack::kInterfaceLimit) {
    logWarn("[masque-ip] concurrent tunnel limit {} reached, refusing new tunnel", LwipClientStack::kInterfaceLimit);
    return false;
  }
  if (!netif_add_noaddr(&netif_, this, &ClientStack::netifInit, ip_input)) return false;
  // The tunnel's packets crossed the internet: a corrupted one must not reach
  // a stream, so every checksum is checked.
  NETIF_SET_CHECKSUM_CTRL(&netif_, NETIF_CHECKSUM_ENABLE_ALL);
  added_ = true;
  outBuf_.resize(kOutputBuffer);
  return true;
}

err_t ClientStack::netifInit(netif* nif) {
  auto* self = static_cast<ClientStack*>(nif->state);
  nif->name[0] = 'm';
  nif->name[1] = 'q';
  nif->output = &ClientStack::netifOutput;
  nif->output_ip6 = &ClientStack::netifOutputIp6;
  nif->mtu = self->mtu_;
  return ERR_OK;
}

err_t ClientStack::netifOutput(netif* nif, pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<ClientStack*>(nif->state);
  if (p->tot_len > self->outBuf_.size()) return ERR_IF;
  pbuf_copy_partial(p, self->outBuf_.data(), p->tot_len, 0);
  if (self->out_) self->out_(std::span<const uint8_t>(self->outBuf_.data(), p->tot_len));
  return ERR_OK;
}

void ClientStack::removeNetif() {
  if (!added_) return;
  netif_remove(&netif_);
  added_ = false;
  std::vector<uint8_t>().swap(outBuf_);
}

bool ClientStack::setAddress(const std::string& address) {
  if (address.empty()) {
    if (addressed_) {
      ip4_addr_t any;
      ip4_addr_set_zero(&any);
      // lwIP aborts every TCP pcb bound to the old address here.
      netif_set_ipaddr(&netif_, &any);
      netif_set_down(&netif_);
      addressed_ = false;
    }
    if (udp_.empty()) removeNetif();
    return true;
  }
  ip4_addr_t addr;
  if (!ip4addr_aton(address.c_str(), &addr)) return false;
  if (!ensureNetif()) return false;
  ip4_addr_t mask, gw;
  IP4_ADDR(&mask, 255, 255, 255, 255);
  ip4_addr_set_zero(&gw);
  netif_set_addr(&netif_, &addr, &mask, &gw);
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  addressed_ = true;
  return true;
}

void ClientStack::input(std::span<const uint8_t> packet) {
  if (!addressed_ || packet.size() < 20 || packet.size() > 65535 || (packet[0] >> 4) != 4) return;
  const ip4_addr_t* mine = netif_ip4_addr(&netif_);
  if (std::memcmp(packet.data() + 16, &mine->addr, 4) != 0) return;
  const u16_t len = static_cast<u16_t>(packet.size());
  pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
  if (!p) p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), len);
  if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  rt_->pump();
}

void ClientStack::later(Dialer::Completion done, Error e) {
  loop_.addTimer(0, [done = std::move(done), e]() mutable { done(e); });
}

void ClientStack::connect(const Endpoint& target, std::shared_ptr<void> keepAlive, Dialer::Completion done) {
  if (!addressed_) return later(std::move(done), Error::Closed);
  ip_addr_t dst;
  if (target.ipv6 || target.ip.empty() || !ipaddr_aton(target.ip.c_str(), &dst) || !IP_IS_V4(&dst))
    return later(std::move(done), Error::Route);
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return later(std::move(done), Error::Mem);
  tcp_bind_netif(pcb, &netif_);
  if (tcp_bind(pcb, &netif_.ip_addr, 0) != ERR_OK) {
    tcp_abort(pcb);
    return later(std::move(done), Error::Mem);
  }
  auto owned = std::make_unique<PendingConnect>();
  PendingConnect* rec = owned.get();
  rec->stack = this;
  rec->pcb = pcb;
  rec->done = std::move(done);
  rec->keepAlive = std::move(keepAlive);
  pending_.emplace(rec, std::move(owned));
  tcp_arg(pcb, rec);
  tcp_err(pcb, &ClientStack::onErrCb);
  if (tcp_connect(pcb, &dst, target.port, &ClientStack::onConnectedCb) != ERR_OK) {
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
    rec->pcb = nullptr;
    finishConnect(rec, Error::Mem);
    return;
  }
  rec->timer = loop_.addTimer(LwipClientStack::kConnectTimeoutMs, [this, rec] {
    rec->timer = 0;
    if (rec->pcb) {
      tcp_arg(rec->pcb, nullptr);
      tcp_err(rec->pcb, nullptr);
      tcp_abort(rec->pcb);
      rec->pcb = nullptr;
    }
    finishConnect(rec, Error::Timeout);
  });
  rt_->pump();
}

err_t ClientStack::onConnectedCb(void* arg, tcp_pcb* pcb, err_t err) {
  auto* rec = static_cast<PendingConnect*>(arg);
  if (!rec) return ERR_ABRT;
  ClientStack* self = rec->stack;
  auto it = self->pending_.find(rec);
  if (it == self->pending_.end()) return ERR_OK;
  std::unique_ptr<PendingConnect> owned = std::move(it->second);
  self->pending_.erase(it);
  if (rec->timer) self->loop_.cancelTimer(rec->timer);
  tcp_arg(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (err != ERR_OK) {
    tcp_abort(pcb);
    self->later(std::move(rec->done), Error::Io);
    return ERR_ABRT;
  }
  // Received data is copied out at once: the window reopens as lwIP hands it over.
  auto stream = std::make_shared<std::unique_ptr<LwipTcpStream>>(
      std::make_unique<LwipTcpStream>(self->hub_.get(), pcb, std::move(rec->keepAlive), 1));
  self->loop_.addTimer(0, [done = std::move(rec->done), stream]() mutable { done(StreamPtr(std::move(*stream))); });
  return ERR_OK;
}

void ClientStack::onErrCb(void* arg, err_t err) {
  auto* rec = static_cast<PendingConnect*>(arg);
  if (!rec) return;
  rec->pcb = nullptr;  // already freed by lwIP
  rec->stack->finishConnect(rec, err == ERR_RST ? Error::Rejected : Error::Closed);
}

void ClientStack::finishConnect(PendingConnect* rec, Error e) {
  auto it = pending_.find(rec);
  if (it == pending_.end()) return;
  std::unique_ptr<PendingConnect> owned = std::move(it->second);
  pending_.erase(it);
  if (rec->timer) loop_.cancelTimer(rec->timer);
  later(std::move(rec->done), e);
}

DatagramPtr ClientStack::openUdp(std::shared_ptr<void> keepAlive) {
  if (!addressed_) return nullptr;
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb) return nullptr;
  udp_bind_netif(pcb, &netif_);
  if (udp_bind(pcb, IP4_ADDR_ANY, 0) != ERR_OK) {
    udp_remove(pcb);
    return nullptr;
  }
  auto d = std::make_unique<LwipUdpDatagram>(this, pcb, std::move(keepAlive));
  udp_.insert(d.get());
  return d;
}

LwipUdpDatagram::LwipUdpDatagram(ClientStack* stack, udp_pcb* pcb, std::shared_ptr<void> keepAlive)
    : stack_(stack), pcb_(pcb), keepAlive_(std::move(keepAlive)) {
  udp_recv(pcb_, &LwipUdpDatagram::onRecvCb, this);
}

LwipUdpDatagram::~LwipUdpDatagram() {
  ClientStack* stack = stack_;
  detach();
  if (stack) stack->forgetUdp(this);
}

void LwipUdpDatagram::detach() {
  if (stack_ && notifyTimer_) stack_->loop().cancelTimer(notifyTimer_);
  notifyTimer_ = 0;
  if (pcb_) {
    udp_recv(pcb_, nullptr, nullptr);
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  stack_ = nullptr;
}

void LwipUdpDatagram::onRecvCb(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<LwipUdpDatagram*>(arg);
  std::vector<uint8_t> payload(p->tot_len);
  pbuf_copy_partial(p, payload.data(), p->tot_len, 0);
  pbuf_free(p);
  Endpoint from = Endpoint::fromIp(ipaddr_ntoa(addr), port, IP_IS_V6(addr));
  self->queue_.push(std::move(from), std::move(payload));
  self->notifySoon();
}

void LwipUdpDatagram::notifySoon() {
  if (notifyTimer_ || !stack_) return;
  notifyTimer_ = stack_->loop().addTimer(0, [this] {
    notifyTimer_ = 0;
    if (ready_) {
      auto cb = ready_;  // the callback may destroy the datagram
      cb(Event::Readable);
    }
  });
}

IoResult LwipUdpDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  if (queue_.empty()) return IoResult::fail(pcb_ ? Error::Again : Error::Closed);
  return queue_.popInto(buf, len, sender);
}

IoResult LwipUdpDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  if (!pcb_) return IoResult::fail(Error::Closed);
  ip_addr_t dst;
  if (target.ipv6 || target.ip.empty() || !ipaddr_aton(target.ip.c_str(), &dst) || !IP_IS_V4(&dst))
    return IoResult::fail(Error::Route);
  if (len < kMaxUdpPayload) {
    if (pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(len), PBUF_RAM)) {
      pbuf_take(p, data, static_cast<u16_t>(len));
      udp_sendto(pcb_, p, &dst, target.port);
      pbuf_free(p);
      if (stack_) stack_->pump();
    }
  }
  return IoResult::ok(len);
}

}  // namespace

std::unique_ptr<IpTunnelStack> LwipClientStack::create(EventLoop& loop, uint16_t mtu, IpTunnelStack::PacketOut out) {
  auto rt = LwipRuntime::acquire(loop);
  if (!rt) return nullptr;
  return std::make_unique<ClientStack>(loop, std::move(rt), mtu, std::move(out));
}

}  // namespace quor

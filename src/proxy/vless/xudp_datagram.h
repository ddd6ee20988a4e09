// One UDP session over a single VLESS mux-command connection: every
// datagram, whatever its destination, is an XUDP frame naming it. A failed
// tunnel leaves the datagram usable: the next send opens a new session.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "core/datagram_queue.h"
#include "core/dialer.h"

namespace quor {

class XudpDatagram final : public Datagram {
 public:
  using TunnelDone = std::function<void(Result<StreamPtr>)>;
  using TunnelDial = std::function<void(TunnelDone)>;
  static constexpr size_t kRecvQueue = 256;
  static constexpr uint64_t kSendLimit = 0x40000;

  XudpDatagram(EventLoop& loop, TunnelDial dial) : loop_(loop), dial_(std::move(dial)) {}
  ~XudpDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override { return recvQueue_.popInto(buf, len, sender); }
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

 private:
  void onDialed(Result<StreamPtr> r);
  Error flushOut();
  void updateInterest();
  void onTunnelEvent(uint32_t events);
  bool parseIncoming();
  void close();

  EventLoop& loop_;
  TunnelDial dial_;
  int state_ = 0;  // 0 none, 1 dialing, 2 up
  StreamPtr tunnel_;
  Socket tunnelFd_ = kInvalidSocket;
  bool tunnelVirtual_ = false;
  bool sessionOpen_ = false;
  Endpoint firstDest_;
  std::vector<uint8_t> out_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> in_;
  DatagramQueue recvQueue_{kRecvQueue};
  uint64_t received_ = 0;
  ReadyCallback ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

// A Datagram that talks to one server address while changing, every
// interval, both its local UDP socket and the server port it sends to (drawn
// from port ranges). The QUIC layer above sees one fixed peer: replies are
// reported as coming from the port it last sent to.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "core/datagram.h"
#include "core/event_loop.h"
#include "core/port_ranges.h"

namespace quor {

class UdpHopDatagram final : public Datagram {
 public:
  // Null when the ranges hold no port, the address is empty, the interval
  // is 0 or the first socket cannot be opened.
  static std::unique_ptr<UdpHopDatagram> create(EventLoop& loop, std::string serverIp, bool ipv6,
                                                PortRanges ranges, uint32_t intervalMs, const std::string& name);
  ~UdpHopDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  Socket socket() const override { return current_ ? current_->socket() : kInvalidSocket; }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  uint16_t currentPort() const { return port_; }
  // One hop now (tests); the timer keeps its rhythm.
  void hop();

 private:
  struct Private {};

 public:
  UdpHopDatagram(Private, EventLoop& loop, std::string serverIp, bool ipv6, PortRanges ranges, uint32_t intervalMs,
                 const std::string& name);

 private:
  DatagramPtr openSocket();
  uint16_t pickPort();
  void armTimer();
  void onReadable();
  IoResult readFrom(Datagram* d, void* buf, size_t len, Endpoint& sender);

  EventLoop& loop_;
  std::string serverIp_;
  uint8_t serverRaw_[16] = {};
  bool ipv6_;
  PortRanges ranges_;
  uint64_t total_ = 0;
  uint32_t intervalMs_;
  std::string tag_;
  std::mt19937_64 rng_;
  DatagramPtr current_, previous_;
  uint16_t port_ = 0, reportedPort_ = 0;
  uint64_t timer_ = 0;
  ReadyCallback ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

// Forwards the TUN's IPv4 echo requests to the real host through an ICMP
// socket of the system and hands each matching reply back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"

namespace quor {

class IcmpEchoForwarder {
 public:
  using ReplyFn = std::function<void(const Endpoint& source, const Endpoint& destination, uint16_t id, uint16_t seq,
                                     uint8_t ttl, std::span<const uint8_t> payload)>;

  IcmpEchoForwarder(EventLoop& loop, ReplyFn onReply);
  ~IcmpEchoForwarder();
  IcmpEchoForwarder(const IcmpEchoForwarder&) = delete;
  IcmpEchoForwarder& operator=(const IcmpEchoForwarder&) = delete;

  // True when taken (sent, or lost on a send error); false when the caller
  // must answer the request itself.
  bool sendEcho(const Endpoint& source, const Endpoint& destination, uint16_t id, uint16_t seq,
                std::span<const uint8_t> payload);
  size_t pendingCount() const { return pending_.size(); }

 private:
  struct PendingEcho {
    Endpoint source, destination;
    uint32_t destAddr = 0;  // network order
    uint16_t appId = 0, appSeq = 0;
    uint64_t deadline = 0;
  };

  bool ensureSocket();
  void closeSocket();
  void armSweep();
  void onReadable();

  EventLoop& loop_;
  ReplyFn onReply_;
  int socket_ = -1;
  bool raw_ = false;
  uint32_t ifIndexAtOpen_ = 0;
  bool failureReported_ = false;
  uint16_t ident_ = 0;
  uint16_t nextSeq_ = 0;
  uint64_t sweepTimer_ = 0;
  std::unordered_map<uint16_t, PendingEcho> pending_;
  std::vector<uint8_t> buffer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

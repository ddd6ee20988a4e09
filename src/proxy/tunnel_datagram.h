// UDP through stream tunnels, one tunnel stream per destination: each
// datagram is one frame on its destination's stream, and the frames read
// back are datagrams from that destination. The creator's dial function
// decides what a tunnel is (a VLESS UDP connection, an AnyTLS stream, an
// HTTP/2 CONNECT-UDP stream) and an optional codec replaces the default
// 2-byte length framing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/datagram_queue.h"
#include "core/dialer.h"

namespace quor {

class TunnelDatagram final : public Datagram {
 public:
  struct TunnelStream {
    StreamPtr stream;
    std::vector<uint8_t> prefix;  // goes out before the first frame
  };
  using DialDone = std::function<void(Result<TunnelStream>)>;
  using DialFn = std::function<void(const Endpoint& dest, DialDone done)>;
  struct Codec {
    std::function<void(std::span<const uint8_t> payload, std::vector<uint8_t>& out)> encode;
    // Emits every complete datagram at the front of `in` and removes what it
    // used; false on a malformed frame.
    std::function<bool(std::vector<uint8_t>& in, const std::function<void(std::span<const uint8_t>)>& emit)> decode;
  };

  static constexpr size_t kDefaultLimit = 64;
  static constexpr size_t kRecvQueue = 256;
  static constexpr uint64_t kSendLimit = 0x40000;
  static constexpr size_t kMaxPayload = 65535;

  TunnelDatagram(EventLoop& loop, DialFn dial, size_t destinationLimit = 0, Codec codec = {});
  ~TunnelDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  size_t destinations() const { return subs_.size(); }

 private:
  struct Sub {
    Endpoint dest;
    StreamPtr stream;
    Socket watchedSocket = kInvalidSocket;
    bool isVirtual = false;
    bool dialPending = true;
    bool dead = false;
    std::vector<uint8_t> tx;
    uint64_t txOffset = 0;
    std::vector<uint8_t> rx;
  };

  void onDialed(const std::string& key, Result<TunnelStream> r);
  bool drainSub(Sub& s);
  Error flushSub(Sub& s);
  void setSubInterest(Sub& s);
  void dropSub(const std::string& key);
  void onSubEvent(const std::string& key, uint32_t events);
  void release(Sub& s);

  EventLoop& loop_;
  DialFn dial_;
  size_t limit_;
  Codec codec_;
  std::unordered_map<std::string, std::unique_ptr<Sub>> subs_;
  DatagramQueue recvQueue_{kRecvQueue};
  uint64_t received_ = 0;
  ReadyCallback ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

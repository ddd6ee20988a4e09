// One UDP flow through a Hysteria2 server: a session id of its own, every
// packet sent as one or more UDP messages in DATAGRAM frames on the client's
// shared connection, received messages reassembled and queued. Full-cone:
// each send names its destination, each packet received carries its source.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "core/datagram.h"
#include "quicproxy/hy2/hy2_codec.h"

namespace quor {

class Hy2Client;

class Hy2Datagram final : public Datagram {
 public:
  static constexpr size_t kReceiveQueue = 256;
  static constexpr size_t kSendQueue = 64;

  explicit Hy2Datagram(std::shared_ptr<Hy2Client> client);
  ~Hy2Datagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  // Always the whole length: packets that cannot go are dropped silently.
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  uint32_t sessionId() const { return id_; }
  // A message of this session from the server.
  void onMessage(const hy2::UdpMessage& m);

 private:
  void sendNow(std::vector<std::vector<uint8_t>>& messages);

  std::shared_ptr<Hy2Client> client_;
  uint32_t id_;
  hy2::UdpReassembler reassembler_;
  std::deque<std::pair<Endpoint, std::vector<uint8_t>>> received_;
  std::vector<std::vector<uint8_t>> sendQueue_;
  bool waiting_ = false;
  bool refusedLogged_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ReadyCallback ready_;
};

}  // namespace quor

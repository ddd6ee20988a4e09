// The UDP of one NAT session through a MASQUE proxy: one CONNECT-UDP request
// stream per target (at most 64, the least recently used evicted), the
// datagrams themselves as HTTP/3 Datagrams, DATAGRAM capsules on the stream
// accepted too. Every send reports success; what cannot go out is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/datagram.h"
#include "core/datagram_queue.h"
#include "quicproxy/masque/masque_client.h"
#include "transport/http/masque_codec.h"

namespace quor {

class MasqueDatagram final : public Datagram {
 public:
  static constexpr size_t kMaxTargets = 64;
  static constexpr size_t kSendQueue = 64;
  static constexpr size_t kRecvQueue = 256;
  static constexpr uint64_t kRetryMs = 5000;
  static constexpr size_t kReadChunk = 16384;

  explicit MasqueDatagram(std::shared_ptr<MasqueClient> client);
  ~MasqueDatagram() override;

  IoResult recvFrom(void* buf, size_t len, Endpoint& from) override;
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  int pending() const override { return 0; }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }

  size_t targetCount() const { return targets_.size(); }
  bool hasStream(const Endpoint& target) const;

 private:
  struct TargetTunnel {
    Endpoint endpoint;
    std::unique_ptr<H3Stream> stream;
    bool opening = false;
    uint64_t generation = 0;
    uint64_t retryAt = 0;
    uint64_t lastUse = 0;
    std::deque<std::vector<uint8_t>> sendQueue;
    std::unique_ptr<masque::CapsuleParser> parser;
  };

  TargetTunnel& tunnelFor(const Endpoint& target);
  void open(const std::string& key);
  void onOpened(const std::string& key, Result<std::unique_ptr<H3Stream>> r);
  void onHttpDatagram(const std::string& key, std::span<const uint8_t> payload);
  void onStreamReadable(const std::string& key);
  void notifyReadable();
  void dropStream(TargetTunnel& t);

  std::shared_ptr<MasqueClient> client_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, std::unique_ptr<TargetTunnel>> targets_;
  DatagramQueue recvQueue_{kRecvQueue};
  ReadyCallback ready_;
  bool delivering_ = false;
  bool notifyPending_ = false;
};

}  // namespace quor

// The Shadowsocks server listener (ss-listen): TCP connections are decrypted
// by an SsServerStream and handed to the connection handler once their target
// is known; with UDP on, packets on the same port number are opened and given
// to the UDP sink, and replies sealed back to their client. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/aead.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/listener.h"
#include "core/shadowsocks_method.h"
#include "core/ss_udp_body.h"
#include "core/udp_socket.h"
#include "inbound/inbound.h"
#include "inbound/shadowsocks/salt_replay_filter.h"
#include "inbound/shadowsocks/ss_server_stream.h"

namespace quor {

struct SsUdpSession {
  uint64_t clientSessionId = 0;
  std::unique_ptr<AeadCipher> clientCipher;  // AES 2022 only
  uint64_t serverSessionId = 0;
  uint64_t serverPacketId = 0;
  std::unique_ptr<AeadCipher> serverCipher;  // AES 2022 only
  PacketIdWindow window;
  uint64_t lastSeenMs = 0;
};

class SsInbound {
 public:
  using UdpSink = std::function<void(const Endpoint& client, const Endpoint& target, std::span<const uint8_t> payload)>;
  static constexpr size_t kMaxUdpSessions = 1024;
  static constexpr int64_t kUdpTimestampWindowS = 30;

  SsInbound(EventLoop& loop, std::string host, uint16_t port, std::string name, SsMethod method,
            std::vector<uint8_t> key);
  ~SsInbound();
  SsInbound(const SsInbound&) = delete;
  SsInbound& operator=(const SsInbound&) = delete;

  void setUdpSink(UdpSink sink) { udpSink_ = std::move(sink); }
  uint32_t handshakeDeadlineMs = kHandshakeDeadlineMs;
  // Ok, the listener's error, or Io when the UDP side cannot be set up.
  Error start(bool udp, Inbound::Handler handler);

  // Seals one reply to a client; the UDP NAT's reply function calls it.
  void sendUdpReply(const Endpoint& client, const Endpoint& source, std::span<const uint8_t> payload);

  bool openUdpPacket(std::span<const uint8_t> packet, const Endpoint& client, Endpoint& target,
                     std::vector<uint8_t>& payload);
  bool sealUdpReply(const Endpoint& client, const Endpoint& source, std::span<const uint8_t> payload,
                    std::vector<uint8_t>& packet);
  static std::unique_ptr<AeadCipher> udpSessionCipher(const SsMethod& method, std::span<const uint8_t> key,
                                                      uint64_t sessionId);

  uint16_t port() const { return port_; }
  const std::string& name() const { return name_; }
  bool running() const { return running_; }
  size_t pendingCount() const { return pending_.size(); }
  size_t udpSessionCount() const { return udpSessions_.size(); }
  const SsUdpSession* udpSession(const Endpoint& client) const;

 private:
  void onAccept(StreamPtr stream);
  void dropPending(Socket key);
  void onPendingReadable(Socket key);
  void onUdpReadable();
  SsUdpSession* createUdpSession(const Endpoint& client, SsUdpSession record);
  bool openLegacyPacket(std::span<const uint8_t> packet, Endpoint& target, std::vector<uint8_t>& payload);
  bool openAes2022Packet(std::span<const uint8_t> packet, const Endpoint& client, Endpoint& target,
                         std::vector<uint8_t>& payload);
  bool openChacha2022Packet(std::span<const uint8_t> packet, const Endpoint& client, Endpoint& target,
                            std::vector<uint8_t>& payload);
  void stopAll();

  EventLoop& loop_;
  std::string host_;
  uint16_t port_;
  std::string name_;
  SsMethod method_;
  std::vector<uint8_t> key_;
  Inbound::Handler handler_;
  UdpSink udpSink_;
  ListenerPtr listener_;
  std::unique_ptr<UdpSocket> udpSocket_;
  Socket udpHandle_ = kInvalidSocket;
  SaltReplayFilter replayFilter_;
  std::unordered_map<Socket, std::unique_ptr<SsServerStream>> pending_;
  std::unordered_map<Socket, uint64_t> deadlines_;  // handshake deadline timer per pending connection
  std::unordered_map<std::string, SsUdpSession> udpSessions_;
  std::unique_ptr<AeadCipher> udpCipher_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

// The local end of per-process diversion: the redirect listener and UDP
// socket where diverted flows arrive. It finds each flow's original
// destination, source and program in the diverter's flow tables, hands them
// to the wiring's handlers, and sends UDP replies back to the program. It
// starts and stops the diverter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/event_loop.h"
#include "core/listener.h"
#include "core/log_throttle.h"
#include "inbound/divert/packet_diverter.h"
#include "inbound/divert/redirect_sockets.h"

namespace quor {

class DivertInbound {
 public:
  using TcpHandler = std::function<void(const Endpoint& originalDestination, StreamPtr stream,
                                        const Endpoint& originalSource, const ProcessInfo& process)>;
  using UdpHandler = std::function<void(const Endpoint& originalSource, const Endpoint& originalDestination,
                                        std::span<const uint8_t> payload, const ProcessInfo& process)>;

  DivertInbound(EventLoop& loop, PacketDiverter& diverter, std::string name);
  ~DivertInbound();

  // Binds the redirect ports (0: chosen by the system), then starts the
  // diverter with them. Either everything runs afterwards or nothing is open.
  Error start(const DivertConfig& config, TcpHandler handler);
  void stop();
  // `client` as the UDP handler reported it; `sender` the address the reply
  // is to come from (one the program sent to).
  void sendUdpReply(const Endpoint& client, const Endpoint& sender, std::span<const uint8_t> payload);

  uint16_t tcpPort() const { return listener_ ? listener_->port() : 0; }
  uint16_t udpPort() const { return udpPort_; }
  bool running() const { return running_; }

  UdpHandler udpHandler;  // set before start; empty: datagrams are discarded

 private:
  void onAccept(StreamPtr stream);
  void onUdpReadable();
  // A datagram without a flow: refused when it cannot be a diverted one,
  // else kept while the diverter decides its flow again.
  void onUnknownDatagram(const Endpoint& from, const Endpoint& destination, std::span<const uint8_t> payload);
  void onRedecided(uint64_t key, const std::optional<DivertFlow>& flow);
  // Whether a reply to the flow's program still reaches the program's own
  // socket: once it has closed, its port may be taken by another socket,
  // quor's own among them (which would take the reply for the server's and
  // send it on, round and round). Asked again at most once a second.
  bool reachesProgram(uint64_t key, const DivertFlow& flow, const Endpoint& client, const Endpoint& sender);
  void closeSockets();

  EventLoop& loop_;
  PacketDiverter& diverter_;
  std::string name_;
  ListenerPtr listener_;
  TcpHandler tcpHandler_;
  std::unique_ptr<RedirectUdpSocket> udp_;
  uint16_t udpPort_ = 0;
  std::vector<uint8_t> buffer_;
  bool running_ = false;
  // Datagrams waiting for their flow's decision, by the flow's key (original
  // destination address and the program's port).
  struct Waiting {
    Endpoint destination;
    std::vector<uint8_t> payload;
  };
  std::unordered_map<uint64_t, std::vector<Waiting>> waiting_;
  size_t waitingBytes_ = 0;
  LogThrottle refusals_{10000};
  struct Receiver {
    uint64_t checkedMs = 0;
    bool program = true;
  };
  std::unordered_map<uint64_t, Receiver> receivers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

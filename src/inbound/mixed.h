// The local proxy listener: SOCKS5, HTTP proxy, or both on one port with
// the first byte deciding, with optional username/password and SOCKS5 UDP
// ASSOCIATE relayed through a UDP NAT of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/event_loop.h"
#include "core/listener.h"
#include "core/resolver.h"
#include "core/udp_socket.h"
#include "outbound/udp_dialer.h"
#include "dispatch/udp_nat.h"
#include "inbound/inbound.h"

namespace quor {

class ConnTable;

class Mixed final : public Inbound {
 public:
  enum class Mode : int32_t { Socks5 = 0, Http = 1, Mixed = 2 };
  static std::string_view modeText(Mode m);

  Mixed(EventLoop& loop, std::string host, uint32_t port, std::string name, Mode mode);
  ~Mixed() override;

  Error start(Handler handler) override;
  void stop() override;
  std::string_view name() const override { return name_; }
  uint32_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // Why the last start failed, in words.
  const std::string& startFailure() const { return startFailure_; }

  // Set by the application before start.
  std::string username;
  std::string password;
  UdpNat::RouteFn udpRoute;
  Resolver* resolver = nullptr;
  ConnTable* connTable = nullptr;
  uint32_t blockQuic = 0;
  uint32_t handshakeDeadlineMs = kHandshakeDeadlineMs;

  size_t pendingConnections() const { return conns_.size(); }
  size_t udpAssociations() const { return assocs_.size(); }

 private:
  struct Conn {
    StreamPtr stream;
    std::vector<uint8_t> buffer;
    int protocol = 0;  // 0 unknown, 1 SOCKS5, 2 HTTP
    int socksStage = 0;
    uint64_t deadlineTimer = 0;
  };
  struct UdpAssoc {
    StreamPtr control;
    std::unique_ptr<UdpSocket> relay;
    std::unique_ptr<UdpNat> nat;
    std::string clientAddress;
  };

  bool authRequired() const { return !username.empty() || !password.empty(); }
  void onAccept(StreamPtr s);
  void onReadable(Socket key);
  void removeConn(Socket key, bool unwatch);
  void onDeadline(Socket key);
  int progressHttp(Socket key, Conn& c);
  int progressSocks5(Socket key, Conn& c);
  int setupUdpAssociate(Socket key, Conn& c);
  void onControlReadable(Socket key);
  void onRelayReadable(Socket key);
  void closeAssoc(Socket key);

  EventLoop& loop_;
  std::string host_;
  std::string startFailure_;
  uint32_t port_;
  std::string name_;
  Mode mode_;
  Handler handler_;
  ListenerPtr listener_;
  UdpDialer udpDialer_;
  std::unordered_map<Socket, std::unique_ptr<Conn>> conns_;
  std::unordered_map<Socket, std::unique_ptr<UdpAssoc>> assocs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Writes all of data, stopping silently at the first write that is not Ok.
void writeAll(Stream& s, std::string_view data);

// The IP address text of a stream's peer; empty when it cannot be read.
std::string peerIpOf(const Stream& s);
std::string peerTextOf(const Stream& s);

}  // namespace quor

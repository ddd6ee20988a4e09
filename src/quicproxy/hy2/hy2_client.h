// The shared client of one Hysteria2 proxy: at most one QUIC connection with
// an HTTP/3 session, authenticated once with POST /auth, shared by every TCP
// stream (a raw bidirectional QUIC stream each) and every UDP session
// (DATAGRAM frames). Opened on first use, closed after two minutes without
// streams or UDP sessions. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/port_ranges.h"
#include "core/resolver.h"
#include "core/result.h"
#include "transport/quic/h3_session.h"

struct qutls_ctx;

namespace quor {

class H3Stream;
class Hy2Datagram;

struct Hy2Config {
  std::string server;
  uint16_t port = 443;
  std::string sni;
  std::string alpn = "h3";
  bool insecure = false;
  std::string caText;
  std::string password;
  uint64_t upBytesPerSec = 0;
  uint64_t downBytesPerSec = 0;
  std::string obfsPassword;
  PortRanges hopPorts;
  uint32_t hopIntervalMs = 30000;
  std::vector<uint8_t> echConfig;
  std::vector<uint8_t> pinSha256;
  bool udp = true;
  std::string name;
  std::shared_ptr<PacketDialer> underlying;
  H3Settings quic;
};

class Hy2Client : public std::enable_shared_from_this<Hy2Client> {
 public:
  using SessionCallback = std::function<void(Result<std::shared_ptr<H3Session>>)>;
  static constexpr uint32_t kAuthTimeoutMs = 10000;
  static constexpr uint32_t kIdleCheckMs = 15000;
  static constexpr uint64_t kIdleCloseMs = 120000;

  static std::shared_ptr<Hy2Client> create(EventLoop& loop, Resolver* resolver, Hy2Config config);
  ~Hy2Client();
  Hy2Client(const Hy2Client&) = delete;
  Hy2Client& operator=(const Hy2Client&) = delete;

  bool hasTlsContext() const { return tls_ != nullptr; }
  const Hy2Config& config() const { return config_; }
  const std::string& tag() const { return tag_; }
  EventLoop& loop() { return loop_; }

  // The authenticated session, now or once connected, in arrival order.
  void acquireSession(SessionCallback cb);
  // The ready connection, or null while connecting or without one.
  std::shared_ptr<QuicConnection> activeConnection() const;
  // Opens a TCP stream to target through the server.
  void openTcp(const Endpoint& target, Dialer::Completion done);
  void dropSession();
  // Releases an object on a later loop turn (it may be inside its callback).
  void retire(std::shared_ptr<void> object);

  uint32_t addUdpSession(Hy2Datagram* d);
  void removeUdpSession(uint32_t id);
  void onDatagram(std::span<const uint8_t> payload);
  bool serverUdp() const { return serverUdp_; }
  void markBusy() { idleSince_ = 0; }

 private:
  struct Private {};

 public:
  Hy2Client(Private, EventLoop& loop, Resolver* resolver, Hy2Config config);

 private:
  bool current(uint64_t attempt) const { return connecting_ && attempt_ == attempt; }
  void startConnect();
  void connectTo(const Endpoint& ep);
  void startQuic(const Endpoint& ep, DatagramPtr datagram);
  void onConnected(const std::shared_ptr<H3Session>& s, Error e);
  void onSessionClosed(const std::shared_ptr<H3Session>& s, Error e);
  void startAuth(const std::shared_ptr<H3Session>& s);
  void onAuthDone(Error e);
  void failConnect(Error e);
  void finishConnect(Error e);
  void clearAuth();
  void armIdleCheck();
  void checkIdle();

  EventLoop& loop_;
  Resolver* resolver_;
  Hy2Config config_;
  std::string tag_;
  std::shared_ptr<qutls_ctx> tls_;
  std::shared_ptr<H3Session> session_;
  std::shared_ptr<H3Stream> authStream_;
  uint64_t authTimer_ = 0;
  bool connecting_ = false, retried_ = false, serverUdp_ = false;
  // Counts attempts: a late answer of an attempt that ended does nothing.
  uint64_t attempt_ = 0;
  std::vector<SessionCallback> waiters_;
  std::unordered_map<uint32_t, Hy2Datagram*> udpSessions_;
  uint32_t nextSessionId_ = 0;
  std::vector<std::shared_ptr<void>> retired_;
  bool releasePosted_ = false;
  uint64_t idleTimer_ = 0;
  uint64_t idleSince_ = 0;
};

}  // namespace quor

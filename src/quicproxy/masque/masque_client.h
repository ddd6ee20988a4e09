// The shared HTTP/3 client of one MASQUE proxy: at most one QUIC connection,
// opened by the first request, shared by every plain CONNECT (TCP), every
// CONNECT-UDP target and a CONNECT-IP tunnel; left after 120 s without open
// request streams, or at the hop interval when port hopping. Requests that
// arrive while connecting wait and are answered together. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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

struct MasqueOptions {
  std::string server;
  uint16_t port = 443;
  std::string sni;
  std::string alpn = "h3";
  bool insecure = false;
  std::string caPem;
  std::string username;
  std::string password;
  std::string authHeader = "proxy-authorization";
  std::string pathTemplate = "/.well-known/masque/udp/{target_host}/{target_port}/";
  bool udp = true;
  PortRanges hopPorts;
  uint32_t hopIntervalMs = 30000;
  std::vector<uint8_t> echConfigList;
  std::vector<uint8_t> pinSha256;  // SHA-256 of a certificate of the chain; empty: none
  std::string name;
  std::shared_ptr<PacketDialer> underlying;
  uint32_t streamWindow = 2097152;
  uint32_t connectionWindow = 8388608;
  uint64_t maxUniStreams = 8;
  uint32_t idleTimeoutMs = 30000;
  uint32_t handshakeTimeoutMs = 10000;
  uint32_t keepAliveMs = 15000;
  bool datagrams = false;
  uint32_t congestionControl = 0;
  std::string quicLogName;
  // The idle check's interval and the idle time that leaves a connection
  // (MasqueClient::kIdleCheckMs and kIdleCloseMs); tests shorten them.
  uint32_t idleCheckMs = 15000;
  uint64_t idleCloseMs = 120000;
};

class MasqueClient : public std::enable_shared_from_this<MasqueClient> {
 public:
  using SessionDone = std::function<void(Result<std::shared_ptr<H3Session>>)>;
  using TunnelDone = std::function<void(Result<std::unique_ptr<H3Stream>>)>;
  static constexpr uint32_t kResponseTimeoutMs = 10000;
  static constexpr uint32_t kIdleCheckMs = 15000;
  static constexpr uint64_t kIdleCloseMs = 120000;
  static constexpr uint32_t kSettingsTimeoutMs = 5000;

  static std::shared_ptr<MasqueClient> create(EventLoop& loop, Resolver* resolver, MasqueOptions options);
  ~MasqueClient();
  MasqueClient(const MasqueClient&) = delete;
  MasqueClient& operator=(const MasqueClient&) = delete;

  bool hasTlsContext() const { return tls_ != nullptr; }
  const MasqueOptions& options() const { return options_; }
  const std::string& tag() const { return tag_; }
  uint64_t sessionGeneration() const { return generation_; }
  uint16_t currentPort() const { return currentPort_; }
  EventLoop& loop() { return loop_; }

  // One request; completes once, never inside the call unless there is no
  // TLS context: with the request stream after a 2xx head (its callbacks
  // cleared, interest 0), or with the error.
  void openTunnel(HttpRequest request, TunnelDone done);
  // Closes the current connection at once with H3_NO_ERROR and forgets it;
  // an attempt under way is ended too, its waiters hear Closed.
  void closeSession();

 private:
  struct Private {};
  struct Pending;

 public:
  MasqueClient(Private, EventLoop& loop, Resolver* resolver, MasqueOptions options);

 private:
  void acquireSession(SessionDone done);
  void startConnect();
  void onResolved(Result<std::vector<Endpoint>> r);
  void connectTo(const Endpoint& ep);
  void onUnderlyingDialed(const Endpoint& ep, Result<DatagramPtr> r);
  void startQuic(const Endpoint& ep, DatagramPtr datagram);
  void onConnected(const std::shared_ptr<H3Session>& s, Error e);
  void finishWaiters(Error e);
  void onSessionClosed(const std::shared_ptr<H3Session>& s);
  static void finishOpen(const std::shared_ptr<Pending>& p, EventLoop& loop, bool timedOut);
  void armIdleCheck();
  void checkIdle();
  void armHop();
  void forgetSession(bool closeIt);

  EventLoop& loop_;
  Resolver* resolver_;
  MasqueOptions options_;
  std::string tag_;
  std::string authValue_;
  std::shared_ptr<qutls_ctx> tls_;
  std::shared_ptr<H3Session> session_;
  bool connecting_ = false;
  bool echRetried_ = false;
  uint64_t attempt_ = 0;
  std::vector<SessionDone> waiters_;
  uint64_t idleTimer_ = 0;
  uint64_t idleSince_ = 0;
  uint64_t hopTimer_ = 0;
  uint64_t generation_ = 0;
  uint16_t currentPort_ = 0;
};

}  // namespace quor

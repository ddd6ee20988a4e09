// One CONNECT-IP tunnel to a MASQUE server: an extended CONNECT with the
// protocol "connect-ip" whose stream then carries whole IPv4 packets, as
// HTTP Datagrams over HTTP/3 (on the shared MasqueClient connection) or as
// DATAGRAM capsules over HTTP/2 (on a TLS connection of its own). The
// address the server assigns goes to the client TCP/IP stack, which carries
// the system's connections. Opened by the first waiter, closed after 120 s
// without flows; no reconnect without a waiter. Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "quicproxy/ip_tunnel_stack.h"
#include "quicproxy/masque/masque_client.h"
#include "transport/http/http_transport.h"
#include "transport/http/masque_codec.h"

namespace quor {

class H2Session;
class H3Stream;

struct MasqueIpConfig {
  std::string authority;
  std::string path = "/.well-known/masque/ip/*/*/";
  std::string authValue;  // HTTP/2 only; over HTTP/3 the client authenticates
  std::string authHeader = "authorization";
  std::string name;
};

class MasqueIpTunnel : public std::enable_shared_from_this<MasqueIpTunnel> {
 public:
  enum class State { Idle, Connecting, Opened, Ready };
  static constexpr uint32_t kEstablishTimeoutMs = 20000;
  static constexpr uint32_t kIdleCheckMs = 15000;
  static constexpr uint64_t kIdleCloseMs = 120000;
  static constexpr size_t kReadChunk = 16384;
  static constexpr size_t kQueueLimit = 65536;
  static constexpr uint16_t kMtu = 1280;
  static constexpr uint32_t kBackupDialMs = 3000;

  // HTTP/2: reaches server through dialer (a TLS dialer with ALPN "h2").
  static std::shared_ptr<MasqueIpTunnel> create(EventLoop& loop, Dialer& dialer, const Endpoint& server,
                                                MasqueIpConfig config);
  // HTTP/3: on the client's shared connection.
  static std::shared_ptr<MasqueIpTunnel> create(EventLoop& loop, std::shared_ptr<MasqueClient> client,
                                                MasqueIpConfig config);
  ~MasqueIpTunnel();
  MasqueIpTunnel(const MasqueIpTunnel&) = delete;
  MasqueIpTunnel& operator=(const MasqueIpTunnel&) = delete;

  // Ok once Ready; the attempt's error otherwise. Never inside the call
  // unless the answer is already known.
  void awaitReady(std::function<void(Error)> done);
  // One TCP connection through the stack; wait for Ready first.
  void connect(const Endpoint& target, Dialer::Completion done);
  // Opens the tunnel when needed and reports its set-up latency (or the
  // time until Ready) in ms, -1 on failure or time-out.
  void probe(uint32_t timeoutMs, bool useSetupLatency, std::function<void(int)> done);
  void fail(Error e, const std::string& text);

  State state() const { return state_; }
  IpTunnelStack* stack() const { return stack_.get(); }
  size_t waiterCount() const { return waiters_.size(); }
  const std::string& tag() const { return tag_; }
  const std::string& address() const { return address_; }
  bool overH2() const { return !client_; }
  const MasqueIpConfig& config() const { return config_; }
  void setQuiet(bool quiet) { quiet_ = quiet; }

 private:
  struct Private {};
  struct Probe;
  struct Graveyard;

 public:
  MasqueIpTunnel(Private, EventLoop& loop, MasqueIpConfig config);

 private:
  void start();
  void startH2();
  void dialH2();
  void sendRequestH2();
  void onOpened(Result<HttpExchangePtr> result, H3Stream* h3);
  void onPacketOut(std::span<const uint8_t> packet);
  void finishWaiters(Error e);
  void armIdleCheck();
  void checkIdle();
  void releaseAfterProbe();
  void readCapsules();
  void handleCapsule(uint64_t type, std::span<const uint8_t> payload);
  void flushOut();
  void cancelTimer(uint64_t& id);
  HttpRequest buildRequest() const;

  EventLoop& loop_;
  MasqueIpConfig config_;
  std::string tag_;
  std::unique_ptr<IpTunnelStack> stack_;
  Dialer* dialer_ = nullptr;
  Endpoint server_;
  std::shared_ptr<MasqueClient> client_;
  State state_ = State::Idle;
  uint64_t attempt_ = 0;
  std::shared_ptr<H2Session> h2_;
  int dialsInFlight_ = 0;
  HttpExchangePtr exchange_;
  H3Stream* h3_ = nullptr;
  std::unique_ptr<masque::CapsuleParser> parser_;
  std::string pendingFailure_;
  std::string address_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t queuedBytes_ = 0;
  std::vector<uint8_t> writeBuf_;
  size_t written_ = 0;
  uint64_t flushTimer_ = 0, idleTimer_ = 0, establishTimer_ = 0, backupTimer_ = 0;
  uint64_t idleSince_ = 0;
  uint64_t requestTime_ = 0;
  uint64_t latencyMs_ = 0;
  std::vector<std::function<void(Error)>> waiters_;
  size_t probeWaiters_ = 0;
  bool quiet_ = false;
};

}  // namespace quor

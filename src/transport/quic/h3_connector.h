// Makes HTTP/3 connections to one server node on demand: resolves the node,
// opens a UDP path (a socket, or a datagram through the outbound's packet
// dialer chain), starts an H3Session and hands it back once usable. Owns the
// QUIC TLS context its connections share, retries once when the server
// rejects ECH with new configs, and drains a connection that carried no
// request stream for five minutes. It keeps no pool: two calls, two
// connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "transport/quic/h3_session.h"

namespace quor {

class H3Connector : public std::enable_shared_from_this<H3Connector> {
 public:
  using Completion = std::function<void(std::shared_ptr<H3Session>)>;

  static constexpr uint32_t kIdleCheckMs = 15000;
  static constexpr uint64_t kIdleDrainMs = 300000;

  struct Options {
    std::string sni;             // empty: the node's host name, or its address text
    std::string alpn = "h3";
    bool insecure = false;
    std::string ca;              // PEM; empty: the shared trust store
    std::vector<uint8_t> echConfig;
    std::string name;
    std::shared_ptr<PacketDialer> packetDialer;  // null: a direct UDP socket
    uint32_t streamWindow = 2097152;
    uint32_t connectionWindow = 8388608;
    uint64_t maxUniStreams = 8;
    uint32_t idleTimeoutMs = 30000;
    uint32_t handshakeTimeoutMs = 10000;
    uint32_t keepAliveMs = 15000;
    bool datagrams = false;
    uint32_t congestionControl = 0;
    std::string settingsName;  // the H3Settings name; empty: `name`
  };

  // Never null; tlsContext() is null when the context could not be built.
  static std::shared_ptr<H3Connector> create(EventLoop& loop, Resolver* resolver, Options options);
  ~H3Connector();
  H3Connector(const H3Connector&) = delete;
  H3Connector& operator=(const H3Connector&) = delete;

  // The completion runs exactly once, never from inside this call: a usable
  // session, or null.
  void connect(const Endpoint& node, Completion done);

  qutls_ctx* tlsContext() const { return tls_.get(); }
  const std::string& tag() const { return tag_; }

 private:
  struct Attempt;
  struct Private {};

 public:
  H3Connector(Private, EventLoop& loop, Resolver* resolver, Options options);

 private:
  void onResolved(const Endpoint& node, const std::string& serverName, Completion done,
                  Result<std::vector<Endpoint>> r);
  void connectTo(const Endpoint& node, const std::string& serverName, Completion done, bool retried);
  void startQuic(const Endpoint& node, const std::string& serverName, Completion done, bool retried,
                 DatagramPtr datagram);
  void fail(Completion done);

  EventLoop& loop_;
  Resolver* resolver_;
  Options options_;
  std::string tag_;
  std::shared_ptr<qutls_ctx> tls_;
};

// Drains the session once it was found idle (no open request stream) by
// checks kIdleCheckMs apart for more than kIdleDrainMs. `checkMs` is the
// check interval (tests shorten it with the drain time).
void watchIdle(EventLoop& loop, std::weak_ptr<H3Session> session, uint64_t idleSince, std::string tag,
               uint32_t checkMs = H3Connector::kIdleCheckMs, uint64_t drainMs = H3Connector::kIdleDrainMs);

}  // namespace quor

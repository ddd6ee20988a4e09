// Routes every captured UDP datagram like a connection and keeps one
// outbound session per inbound, client and policy; replies go back through
// the inbound's reply function. Idle sessions are reclaimed by a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "core/resolver.h"
#include "dispatch/process_info.h"
#include "rules/process_ctx.h"

namespace quor {

class ConnTable;
class ProcessCache;

// One reply handed to an inbound; payload is valid only during the call.
struct Packet {
  std::span<const uint8_t> payload;
  Endpoint from;
};

class UdpNat {
 public:
  struct Limits {
    uint64_t maxSessions = 256;
    uint32_t idleMs = 60000;
    uint64_t maxInflightResolves = 256;
    uint32_t blockQuic = 0;  // 0 auto, 1 on, 2 off
    bool closeWhenReplied = false;
  };
  // The limits of the NATs that forward DNS queries.
  static Limits dnsLimits() { return Limits{128, 8000, 256, 2, true}; }

  struct RouteInfo {
    std::string_view inbound;
    std::string_view sourceIp;
    std::string policy;
    std::string rule;
    std::string ruleValue;
    bool needProcess = false;
    // Where the route asks for the process to be looked up; without it the
    // look-up blocks.
    ProcessCache* processCache = nullptr;
  };

  using ReplyFn = std::function<void(std::string_view inbound, const Endpoint& client, const Packet&)>;
  using RouteFn = std::function<PacketDialer*(const Endpoint& target, RouteInfo&, const ProcessCtx&)>;

  UdpNat(EventLoop& loop, PacketDialer* defaultDialer, ReplyFn reply, Limits limits);
  ~UdpNat();
  UdpNat(const UdpNat&) = delete;
  UdpNat& operator=(const UdpNat&) = delete;

  void setRoute(RouteFn route) { route_ = std::move(route); }
  void setRouteFunction(RouteFn route) { setRoute(std::move(route)); }
  void setConnTable(ConnTable* table);
  // True when sent or being resolved; false when dropped.
  bool send(std::string_view inbound, const Endpoint& source, const Endpoint& target,
            std::span<const uint8_t> payload, const ProcessInfo* process);

  size_t sessionCount() const { return sessions_.size(); }

  Resolver* resolver = nullptr;
  // Told the address a name target resolved to (host and ip both set), before
  // the datagram goes out, so an inbound can tell which target a reply is for.
  std::function<void(const Endpoint& source, const Endpoint& resolved)> onResolved;

 private:
  struct Session {
    std::string key;
    std::string inbound;
    Endpoint client;
    std::string policy;
    DatagramPtr datagram;
    uint64_t idleTimerId = 0;
    uint64_t lastActiveMs = 0;
    uint64_t connId = 0;
    uint32_t awaitingReplies = 0;
    std::list<Session*>::iterator lruPos;  // in lru_
  };
  enum class ProcessAnswer { Known, Waiting, Dropped };

  bool sendResolved(std::string_view inbound, const Endpoint& source, const Endpoint& target,
                    std::span<const uint8_t> payload, const ProcessInfo* process);
  // The process of a client socket: Known with `out` filled, Waiting when
  // the datagram was kept for the answer of a look-up, Dropped when it
  // could not be kept.
  ProcessAnswer processOf(std::string_view inbound, const Endpoint& source, const Endpoint& target,
                 std::span<const uint8_t> payload, ProcessCache* cache, ProcessInfo& out);
  void subscribe(Session& s, const std::string& key);
  void touch(Session& s, const std::string& key);
  // Closes the least recently used session to make room for a new one.
  void evictForNewSession(std::string_view inbound, const Endpoint& source);
  void armIdle(Session& s, const std::string& key, uint64_t delayMs);
  void onReplies(const std::string& key);
  void removeSession(const std::string& key, std::string_view reason);
  uint64_t closeAllSessions();

  EventLoop& loop_;
  PacketDialer* defaultDialer_;
  ReplyFn reply_;
  RouteFn route_;
  ConnTable* connTable_ = nullptr;
  int closeAllHookId_ = 0;
  uint64_t inflightResolves_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Limits limits_;
  std::unordered_map<std::string, std::unique_ptr<Session>> sessions_;
  std::list<Session*> lru_;  // most recently used first
  std::vector<uint8_t> receiveBuffer_;
  uint64_t lastLimitReportMs_ = 0;
  uint64_t evictedSinceReport_ = 0;

  // Owners of client sockets, looked up once per client and kept while its
  // sessions would be; datagrams wait here while a look-up runs.
  struct KnownProcess {
    ProcessInfo info;
    uint64_t untilMs = 0;
  };
  struct Waiting {
    Endpoint target;
    std::vector<uint8_t> payload;
  };
  std::unordered_map<std::string, KnownProcess> processes_;
  std::unordered_map<std::string, std::vector<Waiting>> waiting_;
  size_t waitingCount_ = 0;
};

}  // namespace quor

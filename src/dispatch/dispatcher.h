// The single entry of every accepted TCP connection: sniffing, routing with
// process and DNS look-ups, the dial of the chosen policy and the hand-off
// to a relay. One per process; lives for the whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/listener.h"
#include "core/resolver.h"
#include "core/stream.h"
#include "dispatch/conn_table.h"
#include "dispatch/process_info.h"
#include "dispatch/sniff.h"
#include "rules/router.h"

namespace quor::mitm {
class Engine;
struct Rules;
struct Decision;
class ExchangeScripts;
}  // namespace quor::mitm

namespace quor {

class Outbound;
class ProcessCache;
class InterfaceTable;
class Relay;
class RelayBufferPool;
class Sniffer;

class Dispatcher {
 public:
  // How the inbound answers its client once the dial is decided.
  using Done = std::function<void(Error, Stream&)>;

  Dispatcher(EventLoop& loop, Router* router, RelayBufferPool* relayPool, Resolver* resolver);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void dispatch(const Endpoint& target, StreamPtr client, std::string inbound, Done done, const Endpoint& source,
                const Endpoint& local, const ProcessInfo* process, std::vector<uint8_t> preface);

  void registerOutbound(Outbound* outbound);
  void clearOutbounds() { outbounds.clear(); }
  Outbound* findOutbound(std::string_view name) const;
  // Both set: connections are offered to the engine before sniffing and
  // routing. Connections already taken keep the rules they were given.
  void setMitm(mitm::Engine* engine, std::shared_ptr<const mitm::Rules> rules);
  mitm::Engine* mitmEngine() const { return mitmEngine_; }
  const std::shared_ptr<const mitm::Rules>& mitmRules() const { return mitmRules_; }
  // Scripts for decrypted exchanges; none: requests and responses pass unscripted.
  void setScripts(std::shared_ptr<mitm::ExchangeScripts> scripts) { scripts_ = std::move(scripts); }
  // A decrypted host: its QUIC is held back so the client falls back to TCP.
  bool isMitmHost(const Endpoint& target) const;

  enum MitmKind : int32_t { MitmNone = 0, MitmHttps = 1, MitmPlainHttp = 2 };
  MitmKind mitmKindFor(const mitm::Rules& rules, sniff::Proto proto, const std::string& host, uint16_t port) const;

  size_t relayCount() const { return relays_.size(); }
  size_t snifferCount() const { return sniffers_.size(); }

  ConnTable* connTable = nullptr;
  ProcessCache* processCache = nullptr;
  InterfaceTable* interfaces = nullptr;
  bool sniff = false;
  // How long a client that named a decrypted host has for its ClientHello.
  uint32_t mitmHelloWaitMs = kHandshakeDeadlineMs;
  std::unordered_map<std::string, Outbound*> outbounds;

 private:
  struct Conn;
  struct Owner;
  void startOwnerLookup(std::shared_ptr<Owner> owner);
  struct MitmCtx;
  struct MitmReq;
  bool tryMitm(const Endpoint& target, StreamPtr& client, std::string_view inbound, Done& done, const Endpoint& source,
               const Endpoint& local, const ProcessInfo* process, std::vector<uint8_t>& preface,
               std::shared_ptr<ConnLog>& log);
  void mitmAccept(MitmKind kind, std::shared_ptr<const mitm::Rules> rules, const Endpoint& target, std::string host,
                  StreamPtr client, std::vector<uint8_t> firstBytes, std::string_view inbound, const Endpoint& source,
                  const Endpoint& local, const ProcessInfo* process, std::shared_ptr<ConnLog> log);
  void mitmRoute(std::shared_ptr<MitmCtx> ctx, MitmReq req, std::function<void(mitm::Decision)> decide);
  void dispatchInner(std::shared_ptr<Conn> c);
  // Routes a connection the MITM path sniffed but did not take.
  void routeSniffed(const Endpoint& target, StreamPtr client, std::string inbound, Done done, const Endpoint& source,
                    const Endpoint& local, const ProcessInfo* process, std::vector<uint8_t> preface,
                    std::shared_ptr<ConnLog> log);
  void continueRouting(std::shared_ptr<Conn> c, bool needDns, bool firstNeedProcess, std::string policy,
                       std::string rule, std::string value);
  void routeFinal(std::shared_ptr<Conn> c);
  void routeTo(std::shared_ptr<Conn> c, std::string policy, std::string rule, std::string ruleValue);
  void onDialed(std::shared_ptr<Conn> c, Result<StreamPtr> result, ConnTable::Meta meta);
  void refuseLoop(std::shared_ptr<Conn> c, ConnTable::Meta meta, const std::string& endpoint);
  std::vector<std::string> decisionPath(const std::string& policy, const std::vector<std::string>& traced) const;
  void onRelayClosed(Relay* relay);
  void onFirstResponse(uint64_t id, Stream& rs);

  EventLoop& loop_;
  Router* router_;
  RelayBufferPool* relayPool_;
  Resolver* resolver_;
  std::unordered_map<Relay*, std::unique_ptr<Relay>> relays_;
  std::unordered_map<Relay*, std::shared_ptr<Owner>> relayOwners_;
  std::unordered_map<Sniffer*, std::unique_ptr<Sniffer>> sniffers_;
  mitm::Engine* mitmEngine_ = nullptr;
  std::shared_ptr<const mitm::Rules> mitmRules_;
  std::shared_ptr<mitm::ExchangeScripts> scripts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

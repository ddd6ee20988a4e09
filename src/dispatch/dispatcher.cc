#include "dispatch/dispatcher.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "core/dial_failure.h"
#include "core/interface_table.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/own_listeners.h"
#include "core/wall_clock.h"
#include "dispatch/process_cache.h"
#include "dispatch/process_lookup.h"
#include "dispatch/relay.h"
#include "dispatch/relay_buffer_pool.h"
#include "dispatch/sniff.h"
#include "dispatch/sniffer.h"
#include "outbound/direct_outbound.h"
#include "outbound/outbound.h"

namespace quor {

namespace {

constexpr uint16_t kSniffPorts[] = {80, 443, 8080, 8443};

Endpoint peerOf(Socket s) {
  if (s < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

Endpoint localOf(Socket s) {
  if (s < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string addrText(std::string_view ip, uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// True when a connection to peer (made from local) lands on one of our own
// listeners: a request that would loop back into this process.
bool reachesOwnListener(const Endpoint& peer, const Endpoint& local) {
  if (peer.ip.empty()) return false;
  bool ours = isLoopbackHost(peer.ip) || peer.ip == "0.0.0.0" || peer.ip == "::" ||
              (!local.ip.empty() && local.ip == peer.ip);
  return isOwnListener(peer.ip, peer.port, ours);
}

std::string ruleText(std::string_view rule, std::string_view value) {
  if (rule.empty()) return "(none)";
  return value.empty() ? std::string(rule) : fmt::format("{} {}", rule, value);
}

}  // namespace

// The client's socket and its process, looked up off the loop: the answer
// may come before or after the connection entry exists.
struct Dispatcher::Owner {
  Endpoint source, local;  // the client's socket, looked up once the relay runs
  bool done = false;
  std::optional<ProcessInfo> info;
  uint64_t socket = 0;
  uint64_t connId = 0;
  bool ended = false;
  ProcessCache::Cancel cancel;  // of a look-up only the record waits for
};

struct Dispatcher::Conn {
  Endpoint target;
  StreamPtr client;
  std::string inbound;
  Done done;
  Endpoint source;
  Endpoint local;
  std::optional<ProcessInfo> process;
  std::vector<uint8_t> preface;
  std::shared_ptr<ConnLog> log;
  // Routing context facts, owned here so the ProcessCtx views stay valid.
  bool processKnown = false;
  std::string procName, procPath, sourceIp;
  uint32_t pid = 0;
  bool firstNeededProcess = false;
  std::shared_ptr<Owner> owner;  // set once a look-up of the client's socket started
  // The client socket's addresses, asked of the kernel once: several steps
  // need them and they do not change. Apart, since many connections never
  // ask (their inbound knows them), and every one of them passes here.
  struct SockAddrs {
    std::optional<Endpoint> peer, local;
  };
  std::unique_ptr<SockAddrs> sock;

  Endpoint clientPeer() {
    if (!client) return {};
    if (!sock) sock = std::make_unique<SockAddrs>();
    if (!sock->peer) {
      Endpoint e;
      sock->peer = client->knownPeer(e) ? e : peerOf(client->socket());
    }
    return *sock->peer;
  }
  Endpoint clientLocal() {
    if (!client) return {};
    if (!sock) sock = std::make_unique<SockAddrs>();
    if (!sock->local) {
      Endpoint e;
      sock->local = client->knownLocal(e) ? e : localOf(client->socket());
    }
    return *sock->local;
  }

  ProcessCtx ctx() const {
    ProcessCtx c;
    c.processKnown = processKnown;
    c.processName = procName;
    c.processPath = procPath;
    c.sourceIp = sourceIp;
    c.processId = pid;
    return c;
  }
  void note(const char* title, std::string text) {
    if (log) log->add(title, std::move(text));
  }
};

Dispatcher::Dispatcher(EventLoop& loop, Router* router, RelayBufferPool* relayPool, Resolver* resolver)
    : loop_(loop), router_(router), relayPool_(relayPool), resolver_(resolver) {}

Dispatcher::~Dispatcher() {
  *alive_ = false;
  sniffers_.clear();
  relays_.clear();
  outbounds.clear();
}

void Dispatcher::registerOutbound(Outbound* outbound) {
  if (!outbound) return;
  outbounds[std::string(outbound->name())] = outbound;
}

Outbound* Dispatcher::findOutbound(std::string_view name) const {
  auto it = outbounds.find(std::string(name));
  return it == outbounds.end() ? nullptr : it->second;
}

void Dispatcher::dispatch(const Endpoint& target, StreamPtr client, std::string inbound, Done done,
                          const Endpoint& source, const Endpoint& local, const ProcessInfo* process,
                          std::vector<uint8_t> preface) {
  std::string label = takeInboundProtocol();
  auto c = std::make_shared<Conn>();
  c->target = target;
  c->client = std::move(client);
  c->inbound = std::move(inbound);
  c->done = std::move(done);
  c->source = source;
  c->local = local;
  if (process) c->process = *process;
  c->preface = std::move(preface);

  if (connTable) {
    c->log = std::make_shared<ConnLog>();
    std::string proto = label;
    if (proto.empty()) {
      if (c->inbound == "tun-in") proto = "TUN";
      else if (c->inbound == "divert-in") proto = "Divert";
      else if (c->inbound == "tproxy-in") proto = "TPROXY";
      else proto = c->inbound;
    }
    Endpoint from = !source.ip.empty() ? source : c->clientPeer();
    std::string fromText = from.ip.empty() ? std::string() : ", from " + addrText(from.ip, from.port);
    c->note("Connection", fmt::format("Incoming proxy protocol: {}{}", proto, fromText));
    c->note("Connection", fmt::format("Requested target: {}", target.toString()));
  }

  if (mitmEngine_ && mitmRules_ && c->client &&
      tryMitm(target, c->client, c->inbound, c->done, source, local, process, c->preface, c->log))
    return;

  bool sniffable = sniff && c->client && target.host.empty() &&
                   std::find(std::begin(kSniffPorts), std::end(kSniffPorts), target.port) != std::end(kSniffPorts);
  if (sniffable && c->preface.empty()) {
    if (c->inbound == "tun-in" || c->inbound == "divert-in" || c->inbound == "tproxy-in") {
      std::weak_ptr<bool> alive = alive_;
      StreamPtr stream = std::move(c->client);
      auto sn = std::make_unique<Sniffer>(
          loop_, std::move(stream),
          [this, alive, c](Sniffer* s, StreamPtr st, std::string host, sniff::Proto proto,
                           std::vector<uint8_t> bytes) {
            if (alive.expired()) return;
            std::unique_ptr<Sniffer> owned;
            if (auto it = sniffers_.find(s); it != sniffers_.end()) {
              owned = std::move(it->second);
              sniffers_.erase(it);
            }
            const char* what = proto == sniff::Proto::Tls ? "SNI" : "Host";
            if (!host.empty()) {
              logDebug("[sniff] {} → {} ({}, {} bytes)", c->target.toString(), host, what, bytes.size());
              if (proto == sniff::Proto::Tls) c->note("TLS", fmt::format("TLS Client Hello SNI: {}", host));
              else c->note("HTTP", fmt::format("HTTP Host: {}", host));
              c->target = Endpoint::fromHost(host, c->target.port);
            } else {
              c->note("Connection", "Sniffing found no TLS SNI / HTTP Host");
            }
            c->client = std::move(st);
            c->preface = std::move(bytes);
            dispatchInner(c);
          });
      Sniffer* raw = sn.get();
      sniffers_.emplace(raw, std::move(sn));
      Error e = raw->start();
      if (e != Error::Ok) {
        logWarn("[sniff] {} failed to subscribe to first bytes: {}, dropping connection", target.toString(),
                errorName(e));
        sniffers_.erase(raw);
      }
      return;
    }
  } else if (sniffable) {
    SniffResult r = sniffHost(c->preface);
    if (r.status == 2) {
      const char* what = r.proto == sniff::Proto::Tls ? "SNI" : "Host";
      logDebug("[sniff] {} → {} ({}, from inbound preface)", target.toString(), r.host, what);
      if (r.proto == sniff::Proto::Tls) c->note("TLS", fmt::format("TLS Client Hello SNI: {}", r.host));
      else c->note("HTTP", fmt::format("HTTP Host: {}", r.host));
      c->target = Endpoint::fromHost(r.host, target.port);
    }
  }
  dispatchInner(std::move(c));
}

void Dispatcher::routeSniffed(const Endpoint& target, StreamPtr client, std::string inbound, Done done,
                              const Endpoint& source, const Endpoint& local, const ProcessInfo* process,
                              std::vector<uint8_t> preface, std::shared_ptr<ConnLog> log) {
  auto c = std::make_shared<Conn>();
  c->target = target;
  c->client = std::move(client);
  c->inbound = std::move(inbound);
  c->done = std::move(done);
  c->source = source;
  c->local = local;
  if (process) c->process = *process;
  c->preface = std::move(preface);
  c->log = std::move(log);
  dispatchInner(std::move(c));
}

void Dispatcher::dispatchInner(std::shared_ptr<Conn> c) {
  if (!c->source.ip.empty()) c->sourceIp = c->source.ip;
  else if (c->client) c->sourceIp = c->clientPeer().ip;
  // Source-address rules must see the client on the first match, whether or
  // not the inbound knew the process.
  if (c->process) {
    c->processKnown = true;
    c->procName = c->process->name;
    c->procPath = c->process->path;
    c->pid = c->process->pid;
  }
  Router::MatchInfo info;
  Router::LookupFlags flags;
  std::string policy(router_->matchWithFlags(c->target, c->inbound, &info, &flags, c->ctx()));
  std::string rule(info.rule), value(info.value);
  if (!flags.needProcess) {
    continueRouting(std::move(c), flags.needDns, false, std::move(policy), std::move(rule), std::move(value));
    return;
  }
  Endpoint src = (!c->source.ip.empty() || !c->client) ? c->source : c->clientPeer();
  Endpoint loc = (!c->local.ip.empty() || !c->client) ? c->local : c->clientLocal();
  auto withProcess = [this, c, rule, value](std::optional<ProcessInfo> p) {
    c->processKnown = true;
    c->procName = p ? p->name : std::string();
    c->procPath = p ? p->path : std::string();
    c->pid = p ? p->pid : 0;
    if (!c->procName.empty())
      c->note("Rule", fmt::format("Rule evaluating requires process lookup: {} (pid {})", c->procName, c->pid));
    else
      c->note("Rule", "Rule evaluating requires process lookup: process not found");
    Router::MatchInfo info2;
    Router::LookupFlags flags2;
    router_->matchWithFlags(c->target, c->inbound, &info2, &flags2, c->ctx());
    continueRouting(c, flags2.needDns, true, {}, rule, value);
  };
  if (!processCache) {
    withProcess(lookupProcess(src, loc, false));
    return;
  }
  // The look-up runs off the loop; only this connection waits for it.
  c->owner = std::make_shared<Owner>();
  std::weak_ptr<bool> alive = alive_;
  processCache->lookup(src, loc, [alive, c, withProcess](std::optional<ProcessInfo> p, uint64_t socket) {
    if (alive.expired()) return;
    c->owner->done = true;
    c->owner->socket = socket;
    c->owner->info = p;
    withProcess(std::move(p));
  });
}

void Dispatcher::continueRouting(std::shared_ptr<Conn> c, bool needDns, bool firstNeedProcess, std::string policy,
                                 std::string rule, std::string value) {
  if (needDns) {
    if (!resolver_ || !c->target.ip.empty() || c->target.host.empty()) {
      routeFinal(std::move(c));
      return;
    }
    c->note("Rule", fmt::format("Rule evaluating requires DNS lookup for rule: {}",
                                rule.empty() ? std::string("(IP-based rule)")
                                             : (value.empty() ? rule : rule + " " + value)));
    uint64_t start = monotonicMs();
    std::weak_ptr<bool> alive = alive_;
    std::string host = c->target.host;
    uint16_t port = c->target.port;
    resolver_->resolve(host, port, [this, alive, c, start](Result<std::vector<Endpoint>> r) {
      if (alive.expired()) return;
      if (r.hasValue() && !r.value().empty()) {
        const auto& list = r.value();
        c->target.ip = list.front().ip;
        c->target.ipv6 = list.front().ipv6;
        if (c->log) {
          size_t v4 = 0, v6 = 0;
          std::string first4 = "N/A", first6 = "N/A";
          for (const auto& e : list) {
            if (e.ipv6) {
              if (v6++ == 0) first6 = e.ip;
            } else if (v4++ == 0) {
              first4 = e.ip;
            }
          }
          c->note("DNS", fmt::format("DNS result for {} in {}ms. A record count: {}, AAAA record count: {}",
                                     c->target.host, monotonicMs() - start, v4, v6));
          c->note("Rule", fmt::format("DNS completed, IPv4 address for matching: {}, IPv6 address for matching: {}",
                                      first4, first6));
        }
      } else {
        logDebug("DNS lookup for {} failed, matching by domain rules only", c->target.host);
        std::string reason = r.hasValue() ? std::string("no address") : std::string(errorName(r.error()));
        c->note("DNS", fmt::format("DNS lookup for {} failed ({}), matching by domain rules only", c->target.host,
                                   reason));
      }
      c->processKnown = true;
      routeFinal(c);
    });
    return;
  }
  if (firstNeedProcess) {
    routeFinal(std::move(c));
    return;
  }
  routeTo(std::move(c), std::move(policy), std::move(rule), std::move(value));
}

void Dispatcher::routeFinal(std::shared_ptr<Conn> c) {
  Router::MatchInfo info;
  std::string policy(router_->match(c->target, c->inbound, &info, c->ctx()));
  routeTo(std::move(c), std::move(policy), std::string(info.rule), std::string(info.value));
}

void Dispatcher::routeTo(std::shared_ptr<Conn> c, std::string policy, std::string rule, std::string ruleValue) {
  bool infoLog = logEnabled(LogLevel::Info);
  bool record = connTable || infoLog;
  ConnTable::Meta m;
  if (record) {
    m.network = "tcp";
    m.inbound = c->inbound;
    m.targetHost = c->target.host;
    m.targetIp = c->target.ip;
    m.targetPort = c->target.port;
    Endpoint src = !c->source.ip.empty() ? c->source : c->clientPeer();
    m.sourceIp = src.ip;
    m.sourcePort = src.port;
    m.policy = policy;
    m.rule = rule;
    m.rulePayload = ruleValue;
    m.process = c->procName;
    m.pid = c->pid;
    m.processPath = c->procPath;
    if (!c->preface.empty()) m.proto = std::string(classifyPayload(c->preface, false, c->target.port));
    m.startMs = wallClockMs();
    m.log = c->log;
  }
  if (connTable && processCache && m.process.empty() && c->client && !c->owner) {
    Endpoint loc = c->clientLocal();
    if (loc.ip.empty() || loc.ip != m.sourceIp) {
      logDebug("[proc] skipping lookup: source {} and local {} are not the same host", m.sourceIp, loc.ip);
    } else {
      // For the record only: asked once the relay runs (startOwnerLookup),
      // so that the look-up never stands between a client and its dial;
      // the answer fills the entry when it comes.
      auto owner = std::make_shared<Owner>();
      owner->source = Endpoint::fromIp(m.sourceIp, m.sourcePort, m.sourceIp.find(':') != std::string::npos);
      owner->local = loc;
      c->owner = owner;
    }
  }
  Outbound* ob = findOutbound(policy);
  if (!ob) {
    logWarn("no outbound '{}' for {} — drop", policy, c->target.toString());
    c->note("Rule", fmt::format("Rule matched: {}, policy {} does not exist", ruleText(rule, ruleValue), policy));
    if (connTable) connTable->addFailed(std::move(m), "route: no outbound");
    if (c->done && c->client) c->done(Error::Route, *c->client);
    c->client.reset();
    return;
  }
  if (dynamic_cast<DirectOutbound*>(ob) && reachesOwnListener(c->target, {})) {
    refuseLoop(c, std::move(m), c->target.toString());
    return;
  }
  std::string matchText;
  if (infoLog) {
    matchText = rule.empty() ? std::string("-") : (ruleValue.empty() ? rule : rule + "(" + ruleValue + ")");
  }
  std::shared_ptr<std::vector<std::string>> path;
  if (record) path = std::make_shared<std::vector<std::string>>();
  c->note("Rule", fmt::format("Rule matched: {}", ruleText(rule, ruleValue)));
  c->note("Connector", fmt::format("Set up connection via policy {}", policy));
  uint64_t dialStart = monotonicMs();
  std::weak_ptr<bool> alive = alive_;
  Endpoint target = c->target;
  ob->dialTraced(
      target,
      [this, alive, c, path, infoLog, dialStart, policy, matchText, m = std::move(m)](Result<StreamPtr> r) mutable {
        if (alive.expired()) return;
        m.dialMs = static_cast<int64_t>(monotonicMs() - dialStart);
        if (path) m.chain = decisionPath(policy, *path);
        std::string via = m.chain.empty() ? policy : m.chain.front();
        if (c->log) {
          if (m.chain.size() >= 2) {
            std::string joined;
            for (auto it = m.chain.rbegin(); it != m.chain.rend(); ++it) {
              if (!joined.empty()) joined += " -> ";
              joined += *it;
            }
            c->note("Rule", fmt::format("Policy decision path: {}", joined));
          }
          if (!r.hasValue()) {
            std::string reason =
                r.error() == Error::Rejected ? std::string("rejected by policy") : std::string(errorName(r.error()));
            c->note("Socket", fmt::format("Connection failed via {} after {}ms: {}", via, m.dialMs, reason));
          }
        }
        if (infoLog) {
          std::string src = m.sourceIp.empty() ? std::string("-") : addrText(m.sourceIp, m.sourcePort);
          if (!m.process.empty()) src += " (" + m.process + ")";
          std::string tgt = addrText(m.targetHost.empty() ? m.targetIp : m.targetHost, m.targetPort);
          std::string pol = (m.chain.size() >= 2 && m.chain.front() != policy)
                                ? fmt::format("{}[{}]", policy, m.chain.front())
                                : policy;
          logInfo("[TCP] {} {} --> {} match {} using {}", m.inbound, src, tgt, matchText, pol);
        }
        onDialed(c, std::move(r), std::move(m));
      },
      path.get());
}

void Dispatcher::refuseLoop(std::shared_ptr<Conn> c, ConnTable::Meta m, const std::string& endpoint) {
  logWarn("[TCP] {} --> {} refused: {} is one of quor's own listeners (the request would loop back into quor)",
          c->inbound, c->target.toString(), endpoint);
  c->note("Rule", fmt::format("Refused: {} is one of quor's own listeners", endpoint));
  if (c->done && c->client) c->done(Error::Rejected, *c->client);
  if (connTable) connTable->addFailed(std::move(m), "reject: own listener");
  c->client.reset();
}

std::vector<std::string> Dispatcher::decisionPath(const std::string& policy,
                                                  const std::vector<std::string>& traced) const {
  std::vector<std::string> list{policy};
  for (const auto& n : traced) {
    if (list.size() >= 16) break;
    if (n != list.back()) list.push_back(n);
  }
  while (list.size() < 16) {
    Outbound* ob = findOutbound(list.back());
    if (!ob) break;
    std::string cur(ob->current());
    if (cur.empty() || cur == list.back()) break;
    list.push_back(cur);
  }
  std::reverse(list.begin(), list.end());
  return list;
}

void Dispatcher::onDialed(std::shared_ptr<Conn> c, Result<StreamPtr> result, ConnTable::Meta m) {
  if (!result.hasValue()) {
    Error e = result.error();
    // Said by the layer that refused, in this same callback, or nothing.
    std::string why = takeDialFailureReason(e);
    if (logEnabled(LogLevel::Info) && e != Error::Rejected) {
      std::string src = m.sourceIp.empty() ? std::string("-") : addrText(m.sourceIp, m.sourcePort);
      if (!m.process.empty()) src += " (" + m.process + ")";
      logInfo("[TCP] {} --> {} dial failed via {}: {}{}", src, c->target.toString(),
              m.policy.empty() ? std::string("-") : printableName(m.policy), errorName(e),
              why.empty() ? std::string() : " (" + why + ")");
    }
    if (!why.empty()) c->note("Connector", fmt::format("Dial failed: {} ({})", errorName(e), why));
    if (c->done && c->client) c->done(e, *c->client);
    if (connTable)
      connTable->addFailed(std::move(m), e == Error::Rejected ? std::string("reject")
                                                              : fmt::format("dial: {}", errorName(e)));
    c->client.reset();
    return;
  }
  StreamPtr remote = std::move(result.value());
  // A name that resolves to us, or a proxy set up on one of our own ports.
  Endpoint peer;
  if (!remote->knownPeer(peer)) peer = peerOf(remote->pollHandle());
  Endpoint loc = localOf(remote->pollHandle());
  if (reachesOwnListener(peer, loc)) {
    remote.reset();
    refuseLoop(c, std::move(m), peer.toString());
    return;
  }
  if (c->done && c->client) c->done(Error::Ok, *c->client);
  if (!c->client) return;
  std::string via = m.chain.empty() ? m.policy : m.chain.front();
  if (connTable) {
    if (!peer.ip.empty()) m.remote = addrText(peer.ip, peer.port);
    if (!loc.ip.empty()) {
      m.local = addrText(loc.ip, loc.port);
      if (interfaces) m.iface = interfaces->find(loc.ip);
    }
    if (!m.remote.empty()) {
      c->note("Socket", fmt::format("Connected to address {}{}{} in {}ms (via {})", m.remote,
                                    m.local.empty() ? std::string() : ", local " + m.local,
                                    m.iface.empty() ? std::string() : ", interface " + m.iface, m.dialMs, via));
    } else {
      c->note("Socket", fmt::format("Connection ready via {} in {}ms (multiplexed or lazy transport)", via, m.dialMs));
    }
    if (m.targetIp.empty() && !peer.ip.empty()) {
      if (dynamic_cast<DirectOutbound*>(findOutbound(via))) m.targetIp = peer.ip;
    }
  }
  std::weak_ptr<bool> alive = alive_;
  auto relay = std::make_unique<Relay>(loop_, std::move(c->client), std::move(remote), relayPool_,
                                       [this, alive](Relay* r) {
                                         if (!alive.expired()) onRelayClosed(r);
                                       });
  Relay* raw = relay.get();
  if (!c->preface.empty()) relay->setPreface(std::move(c->preface));
  uint64_t id = 0;
  std::shared_ptr<Owner> owner = c->owner;
  if (connTable) {
    if (owner && owner->done && owner->info && m.process.empty()) {
      m.pid = owner->info->pid;
      m.process = owner->info->name;
      m.processPath = owner->info->path;
    }
    id = connTable->add(std::move(m), [raw] {
      raw->setReason("Disconnect: closed by controller");
      raw->close();
    });
    relay->setConnTable(connTable, id);
    // Two words, kept inside the function object: a wider capture would be
    // an allocation that every connection holds until its first answer.
    relay->setOnFirstResponse([this, id](Stream& rs) { onFirstResponse(id, rs); });
  }
  if (relay->start() != Error::Ok) {
    logWarn("relay start failed (event subscription error)");
    if (id) connTable->finish(id);
    return;
  }
  if (owner) {
    owner->connId = id;
    relayOwners_[raw] = owner;
  }
  relays_.emplace(raw, std::move(relay));
  // A connection routed by its process has its answer (and its socket, for
  // noteEnded) already: only a record's look-up is still to be asked.
  if (owner && !owner->done) startOwnerLookup(owner);
}

// The record learns when the first answer came and, where the dial did not
// know them (a multiplexed or lazy transport), the addresses it came over.
void Dispatcher::onFirstResponse(uint64_t id, Stream& rs) {
  const ConnTable::Entry* e = connTable ? connTable->find(id) : nullptr;
  if (!e) return;
  ConnTable* table = connTable;
  const bool lazy = e->meta.remote.empty() || e->meta.local.empty();
  int64_t elapsed = static_cast<int64_t>(wallClockMs()) - static_cast<int64_t>(e->meta.startMs);
  if (elapsed < 0) elapsed = 0;
  table->setFirstByteMs(id, elapsed);
  table->addNote(id, "Connection", fmt::format("First response data received, {}ms after setup", elapsed));
  if (!lazy) return;
  Endpoint peer = peerOf(rs.pollHandle());
  Endpoint loc = localOf(rs.pollHandle());
  std::string ptxt = peer.ip.empty() ? std::string() : addrText(peer.ip, peer.port);
  std::string ltxt = loc.ip.empty() ? std::string() : addrText(loc.ip, loc.port);
  table->setRouteInfo(id, ptxt, ltxt, (!loc.ip.empty() && interfaces) ? interfaces->find(loc.ip) : std::string());
  if (!ptxt.empty())
    table->addNote(id, "Socket",
                   fmt::format("Underlying connection: {}{}", ptxt, ltxt.empty() ? std::string() : ", local " + ltxt));
}

void Dispatcher::startOwnerLookup(std::shared_ptr<Owner> owner) {
  std::weak_ptr<bool> alive = alive_;
  Endpoint src = owner->source, loc = owner->local;
  owner->cancel = std::make_shared<std::atomic<bool>>(false);
  auto answered = [this, alive, owner, src, loc](std::optional<ProcessInfo> p, uint64_t socket) {
    if (alive.expired()) return;
    // Formatting the addresses costs the loop time even when nothing is
    // logged.
    if (logEnabled(LogLevel::Debug))
      logDebug("[proc] {} → {}: pid={} path='{}'", src.toString(), loc.toString(), p ? p->pid : 0,
               p ? p->path : std::string());
    owner->done = true;
    owner->socket = socket;
    owner->info = std::move(p);
    if (owner->connId && owner->info && connTable)
      connTable->setProcess(owner->connId, owner->info->pid, owner->info->name, owner->info->path);
    if (owner->ended) processCache->noteEnded(socket);
  };
  processCache->lookupForRecord(src, loc, std::move(answered), owner->cancel);
}

void Dispatcher::onRelayClosed(Relay* relay) {
  // One that closed while it started was never taken in (its record is
  // finished there).
  auto held = relays_.find(relay);
  if (held == relays_.end()) return;
  if (auto it = relayOwners_.find(relay); it != relayOwners_.end()) {
    // The client's descriptor is about to be reused: tell the look-up.
    Owner& o = *it->second;
    o.connId = 0;
    if (o.done) {
      if (processCache) processCache->noteEnded(o.socket);
    } else {
      // Nobody needs the answer any more: the worker drops the look-up and
      // notes the socket ended itself, unless the answer is already posted.
      o.ended = true;
      if (o.cancel) o.cancel->store(true, std::memory_order_relaxed);
    }
    relayOwners_.erase(it);
  }
  // The relay keeps its record's id: a second table of them would cost
  // every connection a node.
  if (connTable && relay->connId()) connTable->finish(relay->connId());
  relays_.erase(held);
}

}  // namespace quor

#include "inbound/divert/divert_inbound.h"

#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "dispatch/process_socket_table.h"
#include "core/tcp_listener.h"
#include "inbound/divert/packet_view.h"

namespace quor {
namespace {

// The redirect ports only ever see diverted flows arriving through loopback.
constexpr const char* kRedirectHost = "127.0.0.1";
// Datagrams kept while flows are decided again: flows, per flow, bytes. The
// bytes bound the memory; flows and datagrams per flow are many, since a
// loaded machine can fall behind a chosen program with thousands of live
// flows, or one socket's burst.
constexpr size_t kMaxWaitingFlows = 1024, kMaxWaitingPerFlow = 256, kMaxWaitingBytes = 1 << 20;
// Flows whose reply path was checked lately, and how often it is checked.
constexpr size_t kMaxReceivers = 8192;
constexpr uint64_t kReceiverCheckMs = 1000;

}  // namespace

DivertInbound::DivertInbound(EventLoop& loop, PacketDiverter& diverter, std::string name)
    : loop_(loop), diverter_(diverter), name_(std::move(name)) {}

DivertInbound::~DivertInbound() {
  *alive_ = false;
  stop();
}

void DivertInbound::closeSockets() {
  waiting_.clear();
  receivers_.clear();
  waitingBytes_ = 0;
  if (udp_) loop_.unwatch(udp_->socket());
  udp_.reset();
  udpPort_ = 0;
  listener_.reset();
}

Error DivertInbound::start(const DivertConfig& config, TcpHandler handler) {
  if (running_) return Error::Closed;
  tcpHandler_ = std::move(handler);
  auto l = TcpListener::open(loop_, kRedirectHost, config.tcpPort, nullptr, true);
  if (!l) {
    logError("[Divert] failed to bind local redirect port {}: {}", config.tcpPort, errorName(l.error()));
    return l.error();
  }
  listener_ = l.take();
  DivertConfig actual = config;
  actual.tcpPort = listener_->port();
  if (config.udp) {
    udp_ = RedirectUdpSocket::bind(kRedirectHost, config.udpPort, udpPort_);
    if (!udp_) {
      logError("[Divert] failed to bind UDP redirect port {}", config.udpPort);
      closeSockets();
      return Error::Io;
    }
    actual.udpPort = udpPort_;
    buffer_.resize(65536);
    loop_.watch(udp_->socket(), Event::Readable, [this](Socket, uint32_t) { onUdpReadable(); });
  } else {
    actual.udpPort = 0;
  }
  if (Error e = diverter_.start(actual); e != Error::Ok) {
    closeSockets();
    return e;
  }
  listener_->start([this](StreamPtr s) { onAccept(std::move(s)); });
  running_ = true;
  logInfo("[Divert] inbound '{}' ready (TCP port {}{})", name_, actual.tcpPort,
          udp_ ? ", UDP port " + std::to_string(udpPort_) : std::string());
  return Error::Ok;
}

void DivertInbound::stop() {
  if (!running_) return;
  running_ = false;
  diverter_.stop();
  closeSockets();
  logInfo("[Divert] inbound '{}' stopped", name_);
}

void DivertInbound::onAccept(StreamPtr stream) {
  Endpoint key = redirectKeyOf(stream->socket());
  auto flow = diverter_.lookupTcpFlow(key);
  if (!flow) {
    logDebug("[Divert] dropping connection from unknown source {} (not in flow table)", key.toString());
    return;
  }
  if (tcpHandler_) tcpHandler_(flow->originalDestination, std::move(stream), flow->originalSource, flow->process);
}

void DivertInbound::onUdpReadable() {
  for (int i = 0; i < 64 && udp_; ++i) {
    Endpoint from, destination;
    IoResult r = udp_->recv(buffer_.data(), buffer_.size(), from, destination);
    if (r.error == Error::Again) return;
    if (r.error != Error::Ok) continue;  // an oversized datagram is dropped; read on
    Endpoint key = Endpoint::fromIp(destination.ip, from.port, false);
    auto flow = diverter_.lookupUdpFlow(key);
    if (!flow) {
      onUnknownDatagram(from, destination, {buffer_.data(), r.bytes});
      continue;
    }
    // One socket of the program may send to several ports of one host: the
    // datagram's own destination is the one that counts.
    if (udpHandler) udpHandler(flow->originalSource, destination, {buffer_.data(), r.bytes}, flow->process);
  }
}

void DivertInbound::onUnknownDatagram(const Endpoint& from, const Endpoint& destination,
                                      std::span<const uint8_t> payload) {
  // Loopback traffic is never diverted, so this was sent to the port itself
  // by a local program: refused before anything is looked up for it.
  if (isLoopbackHost(from.ip) || isLoopbackHost(destination.ip)) {
    uint64_t held = 0;
    if (refusals_.allow("loopback", held)) {
      logWarn("[Divert] UDP datagram from {} sent straight to the redirect port refused: loopback traffic is never "
              "diverted ({} more since the last such line)",
              from.toString(), held);
    }
    return;
  }
  auto dst = parseDottedIpv4(destination.ip);
  if (!dst) return;
  uint64_t key = FlowTable::key(*dst, from.port);
  auto it = waiting_.find(key);
  bool full = waitingBytes_ + payload.size() > kMaxWaitingBytes ||
              (it == waiting_.end() ? waiting_.size() >= kMaxWaitingFlows : it->second.size() >= kMaxWaitingPerFlow);
  if (full) {
    uint64_t held = 0;
    if (refusals_.allow("waiting", held)) {
      logWarn("[Divert] UDP datagram from {} dropped: too many datagrams wait for their flows to be decided again "
              "({} more since the last such line)",
              from.toString(), held);
    }
    return;
  }
  bool first = it == waiting_.end();
  waiting_[key].push_back(Waiting{destination, std::vector<uint8_t>(payload.begin(), payload.end())});
  waitingBytes_ += payload.size();
  if (!first) return;
  std::weak_ptr<bool> alive = alive_;
  bool asked = diverter_.redecideUdpFlow(from, destination, [this, alive, key](std::optional<DivertFlow> flow) {
    if (auto a = alive.lock(); a && *a) onRedecided(key, flow);
  });
  if (!asked) {
    logDebug("[Divert] dropping UDP packet from unknown source {} (not in flow table)", from.toString());
    onRedecided(key, std::nullopt);
  }
}

void DivertInbound::onRedecided(uint64_t key, const std::optional<DivertFlow>& flow) {
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  std::vector<Waiting> kept = std::move(it->second);
  waiting_.erase(it);
  for (const auto& w : kept) waitingBytes_ -= w.payload.size();
  if (!flow || !udpHandler) return;
  std::shared_ptr<bool> alive = alive_;  // a handler may end this inbound
  for (const auto& w : kept) {
    if (!*alive || !running_) return;
    udpHandler(flow->originalSource, w.destination, w.payload, flow->process);
  }
}

void DivertInbound::sendUdpReply(const Endpoint& client, const Endpoint& sender, std::span<const uint8_t> payload) {
  if (!udp_) return;
  Endpoint key = Endpoint::fromIp(sender.ip, client.port, false);
  std::optional<DivertFlow> flow;
  if (sender.ip.empty() || sender.ipv6 || !(flow = diverter_.lookupUdpFlow(key))) {
    logDebug("[Divert] dropping UDP reply with no matching flow ({} → {})", sender.toString(), client.toString());
    return;
  }
  auto dst = parseDottedIpv4(sender.ip);
  if (dst && !reachesProgram(FlowTable::key(*dst, client.port), *flow, client, sender)) return;
  udp_->sendFrom(sender, client, payload);
}

bool DivertInbound::reachesProgram(uint64_t key, const DivertFlow& flow, const Endpoint& client,
                                   const Endpoint& sender) {
  if (flow.process.socket == 0) return true;  // not known: nothing to compare with
  bool program = false;
  // The kernel's news of its end answers without a socket query (a burst of
  // closed sockets' answers would cost one each, on the loop).
  if (!flow.socketEnded) {
    uint64_t now = monotonicMs();
    auto it = receivers_.find(key);
    if (it != receivers_.end() && now - it->second.checkedMs < kReceiverCheckMs) return it->second.program;
    std::optional<uint64_t> receiver = udpReceiverOf(sender, client);
    if (!receiver) return true;
    program = *receiver == flow.process.socket;
    if (it == receivers_.end()) {
      if (receivers_.size() >= kMaxReceivers) receivers_.clear();
      it = receivers_.emplace(key, Receiver{}).first;
    }
    it->second = {now, program};
  }
  if (!program) {
    uint64_t held = 0;
    if (refusals_.allow("gone", held)) {
      logWarn("[Divert] UDP replies to {} dropped: the program's socket has closed and its port is no longer its "
              "({} more since the last such line)",
              client.toString(), held);
    }
  }
  return program;
}

}  // namespace quor

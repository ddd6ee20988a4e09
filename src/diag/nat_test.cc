// The "nat" test: STUN Binding requests through the proxy's UDP relay, the
// mapping and filtering tests of RFC 5780, and one verdict.
#include <fmt/format.h>

#include "diag/diag_runner.h"
#include "diag/runner_states.h"

namespace quor::diag {

namespace {

constexpr const char* kDefaultStunServers[] = {"stun.stunprotocol.org", "stun.sipnet.net", "stun.voipgate.com"};
constexpr uint16_t kStunPort = 3478;
constexpr uint32_t kResendMs = 500;
constexpr uint32_t kTestDeadlineMs = 2500;

}  // namespace

void Runner::startNat() {
  if (!packetDialer_) {
    context_->log("error", fmt::format("{} does not relay UDP", target_));
    return finish(false, "UDP is not supported by this proxy");
  }
  nat_ = std::make_unique<NatState>();
  if (!options_.stunServer) return natTryServer(0);
  if (!options_.stunServer->isDomain()) return natOnResolved(*options_.stunServer, "");
  if (!options_.resolver) return finish(false, "no resolver");
  std::string host = options_.stunServer->host;
  uint16_t port = options_.stunServer->port;
  options_.resolver->resolve(host, port, weakCall([host, port](Runner& self, Result<std::vector<Endpoint>> r) {
    if (!self.nat_) return;
    const Endpoint* pick = r ? preferIpv4(r.value()) : nullptr;
    if (!pick) {
      self.context_->log("error", fmt::format("[NAT] Failed to resolve STUN server {}", host));
      return self.finish(false, "STUN server " + host + " not resolved");
    }
    self.natOnResolved(Endpoint::fromIp(pick->ip, port, pick->ipv6), host);
  }));
}

void Runner::natStop() {
  if (!nat_ || !options_.loop) return;
  for (uint64_t* id : {&nat_->resendTimer, &nat_->deadlineTimer}) {
    if (*id) options_.loop->cancelTimer(*id);
    *id = 0;
  }
}

void Runner::natTryServer(uint64_t index) {
  nat_->serverIndex = index;
  if (options_.stunServer || index > 2) {
    if (nat_->fallbackMapped) {
      context_->log("warn",
                    "[NAT] No STUN server reported an alternate address (RFC 5780); NAT behavior cannot be determined");
      context_->log("ok", "NAT type: unknown");
      return finish(true, "", {}, {{"type", "unknown"}, {"mapped", nat_->fallbackMapped->toString()}});
    }
    context_->log("error", "[NAT] No response from any STUN server: UDP is blocked or not relayed");
    return finish(false, "no STUN response", {}, {{"type", "blocked"}});
  }
  if (!options_.resolver) return finish(false, "no resolver");
  std::string host = kDefaultStunServers[index];
  options_.resolver->resolve(host, kStunPort,
                             weakCall([host, index](Runner& self, Result<std::vector<Endpoint>> r) {
                               if (!self.nat_) return;
                               if (!r || r.value().empty()) {
                                 self.context_->log("warn", fmt::format("[NAT] Failed to resolve STUN server {}", host));
                                 return self.natTryServer(index + 1);
                               }
                               self.natOnResolved(*preferIpv4(r.value()), host);
                             }));
}

void Runner::natOnResolved(const Endpoint& server, const std::string& hostName) {
  unsubscribeDatagram();
  datagram_.reset();
  nat_->server = server;
  nat_->otherAddress.reset();
  nat_->mapped1.reset();
  nat_->mapped2.reset();
  std::string text = server.ip.empty() ? server.toString() : Endpoint::fromIp(server.ip, server.port, server.ipv6).toString();
  context_->log("info", fmt::format("[NAT] STUN server {}", hostName.empty() ? text : hostName + " (" + text + ")"));
  packetDialer_->dial(server, weakCall([](Runner& self, Result<DatagramPtr> r) {
                        if (!self.nat_) return;
                        if (!r) {
                          self.context_->log("error", fmt::format("[NAT] Failed to open UDP session: {}",
                                                                  errorName(r.error())));
                          return self.finish(false, "UDP session failed: " + std::string(errorName(r.error())));
                        }
                        self.datagram_ = r.take();
                        self.subscribeDatagram(self.weakCall([](Runner& s) { s.natOnReadable(); }));
                        self.natBegin(1);
                      }));
}

void Runner::natBegin(int test) {
  NatState& n = *nat_;
  n.test = test;
  for (auto& b : n.transactionId) b = uint8_t(n.random());
  n.destination = n.server;
  n.changeIp = n.changePort = false;
  if (test == 2 && n.otherAddress)
    n.destination = Endpoint::fromIp(n.otherAddress->ip, n.server.port, n.otherAddress->ipv6);
  if (test == 3) n.changeIp = n.changePort = true;
  if (test == 4) n.changePort = true;
  natSend();
  n.deadlineTimer = options_.loop->addTimer(kTestDeadlineMs, weakCall([test](Runner& self) {
                                              if (!self.nat_ || self.nat_->test != test) return;
                                              self.nat_->deadlineTimer = 0;
                                              self.natOnOutcome(false);
                                            }));
}

void Runner::natSend() {
  NatState& n = *nat_;
  if (datagram_) {
    std::vector<uint8_t> req = buildStunBindingRequest(n.transactionId, n.changeIp, n.changePort);
    datagram_->sendTo(req.data(), req.size(), n.destination);
  }
  int test = n.test;
  n.resendTimer = options_.loop->addTimer(kResendMs, weakCall([test](Runner& self) {
                                            if (!self.nat_ || self.nat_->test != test) return;
                                            self.nat_->resendTimer = 0;
                                            self.natSend();
                                          }));
}

void Runner::natOnReadable() {
  while (!finished_ && datagram_ && nat_) {
    uint8_t buf[1500] = {};
    Endpoint sender;
    IoResult r = datagram_->recvFrom(buf, sizeof buf, sender);
    if (!r.isOk() || r.bytes == 0) return;
    auto res = parseStunBindingResponse(std::span<const uint8_t>(buf, r.bytes), nat_->transactionId);
    if (!res) continue;
    if (nat_->test == 1) {
      nat_->mapped1 = res->mapped;
      nat_->otherAddress = res->other;
    } else if (nat_->test == 2) {
      nat_->mapped2 = res->mapped;
    }
    return natOnOutcome(true);
  }
}

void Runner::natOnOutcome(bool answered) {
  NatState& n = *nat_;
  natStop();
  switch (n.test) {
    case 1:
      if (!answered) {
        context_->log("warn", fmt::format("[NAT] No response from {}", n.server.toString()));
        return natTryServer(n.serverIndex + 1);
      }
      context_->log("info", fmt::format("[NAT] Mapped address: {}", n.mapped1->toString()));
      if (n.otherAddress && !n.otherAddress->ip.empty() && !sameAddressAndPort(*n.otherAddress, n.server)) {
        context_->log("info", fmt::format("[NAT] Alternate server address: {}", n.otherAddress->toString()));
        return natBegin(2);
      }
      context_->log("warn", "[NAT] This server reports no alternate address (RFC 5780), trying the next one");
      n.fallbackMapped = n.mapped1;
      return natTryServer(n.serverIndex + 1);
    case 2: {
      if (!answered) {
        context_->log("warn", "[NAT] Mapping test: no response from the alternate address");
        return natBegin(3);
      }
      bool same = sameAddressAndPort(*n.mapped2, *n.mapped1);
      context_->log("info", fmt::format("[NAT] Mapping test: mapped address {} ({})", n.mapped2->toString(),
                                        same ? "same as before" : "changed"));
      if (!same) return natReport("symmetric");
      return natBegin(3);
    }
    case 3:
      context_->log("info", fmt::format("[NAT] Filtering test (change IP and port): {}",
                                        answered ? "response received" : "no response"));
      if (!answered) return natBegin(4);
      return natReport(n.mapped2 ? "full-cone" : "unknown");
    default:
      context_->log("info", fmt::format("[NAT] Filtering test (change port): {}",
                                        answered ? "response received" : "no response"));
      return natReport(answered ? "restricted" : "port-restricted");
  }
}

void Runner::natReport(const std::string& verdict) {
  context_->log("ok", "NAT type: " + verdict);
  Texts texts{{"type", verdict}};
  if (nat_->mapped1) texts.emplace_back("mapped", nat_->mapped1->toString());
  finish(true, "", {}, std::move(texts));
}

}  // namespace quor::diag

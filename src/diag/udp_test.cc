// The "udp" test: a DNS query to a resolver through the proxy's UDP relay,
// sent up to three times; the first real answer gives the round trip.
#include <fmt/format.h>

#include "diag/diag_runner.h"

namespace quor::diag {

namespace {

constexpr uint16_t kFirstId = 0x5600;
constexpr uint32_t kMaxSends = 3;
constexpr uint32_t kRetryMs = 1000;
const Endpoint kDefaultDns = Endpoint::fromIp("1.1.1.1", 53, false);

}  // namespace

std::vector<uint8_t> buildDnsProbeQuery(uint16_t id) {
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"example", "com"}) {
    q.push_back(uint8_t(std::char_traits<char>::length(label)));
    q.insert(q.end(), label, label + std::char_traits<char>::length(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

void Runner::startUdp() {
  if (!packetDialer_) {
    context_->log("error", fmt::format("{} does not relay UDP", target_));
    return finish(false, "UDP is not supported by this proxy");
  }
  udpTarget_ = options_.dnsServer ? *options_.dnsServer : kDefaultDns;
  if (!udpTarget_.isDomain()) return udpOpen();
  // A configured name is resolved here, as the NAT test's servers are: the
  // query goes to an address, whatever the relay could resolve.
  if (!options_.resolver) return finish(false, "no resolver");
  std::string host = udpTarget_.host;
  options_.resolver->resolve(host, udpTarget_.port, weakCall([host](Runner& self, Result<std::vector<Endpoint>> r) {
    const Endpoint* pick = r ? preferIpv4(r.value()) : nullptr;
    if (!pick) {
      self.context_->log("error", fmt::format("[UDP] Failed to resolve DNS server {}", host));
      return self.finish(false, "DNS server " + host + " not resolved");
    }
    self.udpTarget_ = Endpoint::fromIp(pick->ip, self.udpTarget_.port, pick->ipv6);
    self.context_->log("info", fmt::format("[UDP] DNS server {} is {}", host, self.udpTarget_.toString()));
    self.udpOpen();
  }));
}

void Runner::udpOpen() {
  context_->log("info", fmt::format("[UDP] Opening UDP session through {}", target_));
  packetDialer_->dial(udpTarget_, weakCall([](Runner& self, Result<DatagramPtr> r) { self.udpOnOpened(std::move(r)); }));
}

void Runner::udpOnOpened(Result<DatagramPtr> r) {
  if (!r) {
    context_->log("error", fmt::format("[UDP] Failed to open UDP session: {}", errorName(r.error())));
    return finish(false, "UDP session failed: " + std::string(errorName(r.error())));
  }
  unsubscribeDatagram();
  datagram_ = r.take();
  subscribeDatagram(weakCall([](Runner& self) { self.udpOnReadable(); }));
  udpSend();
}

void Runner::udpSend() {
  if (finished_ || !datagram_) return;
  std::vector<uint8_t> q = buildDnsProbeQuery(uint16_t(kFirstId + udpAttempts_));
  ++udpAttempts_;
  udpSentAtUs_ = monotonicUs();
  IoResult w = datagram_->sendTo(q.data(), q.size(), udpTarget_);
  if (!w.isOk() && w.error != Error::Again) {
    context_->log("error", fmt::format("[UDP] Send failed: {}", errorName(w.error)));
    return finish(false, "UDP send failed: " + std::string(errorName(w.error)));
  }
  context_->log("info", fmt::format("[UDP] Sent DNS query to {} (attempt {})", udpTarget_.toString(), udpAttempts_));
  udpRetryTimer_ = options_.loop->addTimer(kRetryMs, weakCall([](Runner& self) {
                                             self.udpRetryTimer_ = 0;
                                             if (self.udpAttempts_ < kMaxSends) self.udpSend();
                                           }));
}

void Runner::udpOnReadable() {
  if (finished_ || !datagram_) return;
  // Drain what is queued; only an answer to one of our queries from the
  // resolver we asked ends the test, so a stray datagram cannot pass.
  for (int i = 0; i < 16 && !finished_; ++i) {
    uint8_t buf[2048] = {};
    Endpoint sender;
    IoResult r = datagram_->recvFrom(buf, sizeof buf, sender);
    if (!r.isOk()) return;
    if (r.bytes < 12) continue;
    uint16_t id = uint16_t(buf[0] << 8 | buf[1]);
    bool isAnswer = (buf[2] & 0x80) != 0;
    bool ours = id >= kFirstId && id < kFirstId + udpAttempts_;
    bool fromTarget = sender.ip.empty() || sameAddressAndPort(sender, udpTarget_);
    if (!isAnswer || !ours || !fromTarget) continue;
    double x = elapsedMsSince(udpSentAtUs_);
    std::string from = sender.ip.empty() && sender.host.empty() ? std::string() : sender.toString();
    context_->log("ok", fmt::format("[UDP] Received {} bytes from {} in {:.1f} ms", r.bytes,
                                    from.empty() ? udpTarget_.toString() : from, x));
    return finish(true, "", {{"rttMs", int64_t(x)}}, {{"address", udpTarget_.toString()}});
  }
}

}  // namespace quor::diag

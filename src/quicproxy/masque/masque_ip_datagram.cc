#include "quicproxy/masque/masque_ip_datagram.h"

#include <vector>

namespace quor {

IoResult MasqueIpDatagram::recvFrom(void* buf, size_t len, Endpoint& sender) {
  IoResult r = inner_->recvFrom(buf, len, sender);
  if (r.error != Error::Ok) return r;
  auto it = names_.find(sender.toString());
  if (it != names_.end()) sender = it->second;
  return r;
}

IoResult MasqueIpDatagram::sendTo(const void* data, size_t len, const Endpoint& target) {
  if (!target.host.empty() && resolver_) {
    if (resolving_ >= kMaxResolving) return IoResult::ok(len);
    ++resolving_;
    auto payload = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                          static_cast<const uint8_t*>(data) + len);
    std::weak_ptr<bool> alive = alive_;
    resolver_->resolve(target.host, target.port, [this, alive, payload, target](Result<std::vector<Endpoint>> r) {
      auto flag = alive.lock();
      if (!flag || !*flag) return;
      --resolving_;
      if (!r) return;
      for (const Endpoint& ep : *r) {
        if (ep.ipv6 || ep.ip.empty()) continue;
        Endpoint to = Endpoint::fromIp(ep.ip, target.port, false);
        if (names_.size() >= kMaxNames) names_.clear();
        names_[to.toString()] = target;
        inner_->sendTo(payload->data(), payload->size(), to);
        return;
      }
    });
    return IoResult::ok(len);
  }
  if (!target.ipv6 && !target.ip.empty()) return inner_->sendTo(data, len, target);
  return IoResult::ok(len);
}

}  // namespace quor

// A UDP session through a CONNECT-IP tunnel: one socket of the tunnel's
// client stack for every destination. Datagrams sent to a name are resolved
// first; replies from that address come back under the name.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "core/datagram.h"
#include "core/resolver.h"

namespace quor {

class MasqueIpDatagram final : public Datagram {
 public:
  static constexpr size_t kMaxResolving = 32;
  static constexpr size_t kMaxNames = 64;

  MasqueIpDatagram(DatagramPtr inner, std::shared_ptr<Resolver> resolver)
      : inner_(std::move(inner)), resolver_(std::move(resolver)) {}
  ~MasqueIpDatagram() override { *alive_ = false; }
  IoResult recvFrom(void* buf, size_t len, Endpoint& sender) override;
  // Dropped datagrams (names still resolving at the limit, IPv6, names
  // without an IPv4 address) are reported as sent.
  IoResult sendTo(const void* data, size_t len, const Endpoint& target) override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { inner_->setReadyCallback(std::move(cb)); }

 private:
  DatagramPtr inner_;
  std::shared_ptr<Resolver> resolver_;
  std::unordered_map<std::string, Endpoint> names_;
  size_t resolving_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

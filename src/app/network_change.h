// The shell's reaction to a network change (a TUN egress rebinding, or every
// connection closed through the control plane): each resolver rebuilds its
// sockets on the new path, and 1500 ms later the automatic groups measure
// their members again, unless the device sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor {
class DnsResolver;
class EventLoop;
class Resolver;
struct OutboundTable;
}  // namespace quor

namespace quor::app {

struct NetworkChangeContext {
  EventLoop* loop = nullptr;
  Resolver* resolver = nullptr;  // the PolicyResolver, with its bootstrap and group resolvers
  const OutboundTable* outbounds = nullptr;
  const bool* asleep = nullptr;
};

class NetworkChangeHandler {
 public:
  static constexpr uint32_t kRetestDelayMs = 1500;

  explicit NetworkChangeHandler(NetworkChangeContext ctx) : ctx_(ctx) {}
  ~NetworkChangeHandler();
  NetworkChangeHandler(const NetworkChangeHandler&) = delete;
  NetworkChangeHandler& operator=(const NetworkChangeHandler&) = delete;

  void operator()();
  // The re-test after the delay; answers the number of groups re-tested.
  size_t retestAutoGroups();

 private:
  NetworkChangeContext ctx_;
  uint64_t timer_ = 0;
};

// The own resolvers of the proxies that use interface-dns, in slot order.
std::vector<DnsResolver*> proxyOwnResolvers(const OutboundTable& table);

}  // namespace quor::app

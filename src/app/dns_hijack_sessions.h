// The DNS-over-TCP sessions a capturing inbound (TUN, diversion) answers
// locally from the fake-IP pool. A finished session leaves on the next loop
// turn, never from inside its own callback.
#pragma once

#include <memory>
#include <unordered_map>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/stream.h"
#include "dns/dns_tcp_hijack.h"

namespace quor {
class DnsQueryLog;
class FakeIpPool;
}  // namespace quor

namespace quor::app {

class DnsHijackSessions {
 public:
  ~DnsHijackSessions() { *alive_ = false; }
  void start(EventLoop& loop, StreamPtr stream, FakeIpPool* pool, DnsQueryLog* log, const Endpoint& client);
  void clear() { sessions_.clear(); }
  size_t size() const { return sessions_.size(); }

 private:
  std::unordered_map<DnsTcpHijack*, std::unique_ptr<DnsTcpHijack>> sessions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::app

#include "app/dns_hijack_sessions.h"

namespace quor::app {

void DnsHijackSessions::start(EventLoop& loop, StreamPtr stream, FakeIpPool* pool, DnsQueryLog* log,
                              const Endpoint& client) {
  std::weak_ptr<bool> alive = alive_;
  auto h = std::make_unique<DnsTcpHijack>(loop, std::move(stream), pool, [this, &loop, alive](DnsTcpHijack* done) {
    loop.addTimer(0, [this, alive, done] {
      if (auto a = alive.lock(); a && *a) sessions_.erase(done);
    });
  });
  h->setQueryLog(log, client);
  if (h->start() == Error::Ok) {
    DnsTcpHijack* key = h.get();
    sessions_.emplace(key, std::move(h));
  }
}

}  // namespace quor::app

// The Dialer of direct TCP connections: resolves a name, orders its addresses
// by the ip-version policy and races them, a new attempt every 250 ms while
// earlier ones still connect; the first to connect wins, the whole dial is
// bounded by 8000 ms. Sockets are bound to the configured interface or to the
// default egress interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dialer.h"
#include "core/resolver.h"

namespace quor {

enum class IpVersion : int32_t { Dual = 0, V4Only = 1, V6Only = 2, PreferV4 = 3, PreferV6 = 4 };

// "dual", "v4-only", "v6-only", "prefer-v4", "prefer-v6".
std::string_view ipVersionName(IpVersion v);

// The attempt order of a set of addresses under a policy, at most max long.
std::vector<Endpoint> orderCandidates(const std::vector<Endpoint>& addresses, IpVersion policy, size_t max);

class TcpDialer final : public Dialer {
 public:
  static constexpr uint32_t kStaggerMs = 250;
  static constexpr uint32_t kOverallMs = 8000;

  TcpDialer(EventLoop& loop, Resolver& resolver) : loop_(loop), resolver_(resolver) {}
  ~TcpDialer() override;
  TcpDialer(const TcpDialer&) = delete;
  TcpDialer& operator=(const TcpDialer&) = delete;

  void dial(const Endpoint& target, Completion done) override;

  // An interface index or name; empty for the default egress.
  std::string interfaceName;
  // Whether an unavailable interface may fall back to the default egress.
  bool interfaceFallback = true;
  IpVersion ipVersion = IpVersion::Dual;

 private:
  struct Job {
    uint64_t id;
    Completion done;
    std::vector<Endpoint> candidates;
    uint32_t ifIndex;
    bool strict;
    size_t next = 0;
    std::vector<Socket> inFlight;
    std::vector<std::pair<Socket, size_t>> started;  // each socket's candidate
    Error lastError = Error::Timeout;
    uint64_t staggerTimer = 0;
    uint64_t overallTimer = 0;
  };

  void onResolved(Result<std::vector<Endpoint>> answer, const Endpoint& target, Completion done, uint32_t ifIndex,
                  bool strict);
  void startJob(std::vector<Endpoint> candidates, Completion done, uint32_t ifIndex, bool strict);
  void beginNext(Job& job);
  void armStagger(Job& job);
  void onWritable(Socket s, uint32_t bits);
  void onConnected(Job& job, Socket winner);
  void finish(Job& job, Error e);
  void onOverallTimeout(uint64_t jobId);
  Job* findJob(uint64_t id);

  EventLoop& loop_;
  Resolver& resolver_;
  std::unordered_map<uint64_t, std::unique_ptr<Job>> jobs_;
  std::unordered_map<Socket, uint64_t> inFlight_;
  uint64_t nextJobId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // a late resolver answer checks it
};

}  // namespace quor

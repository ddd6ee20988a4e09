// The owner look-ups of a burst of new UDP flows as the diversion's decision
// thread makes them: this process opens N UDP sockets to one peer, then the
// owners of all of them are asked in batches of 256 (one batch per queue
// read), each batch marked as one. Prints, per round, the milliseconds for
// the whole burst and the microseconds per flow, then the median per flow
// and the share of flows found (it must be 1).
// Usage: flow_owner_batch_bench [sockets] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/monotonic_clock.h"
#include "dispatch/flow_owner_lookup.h"
#include "dispatch/process_lookup.h"

using namespace quor;

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr size_t kBatch = 256;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  const Endpoint peer = Endpoint::fromIp("127.0.0.1", 9, false);
  std::vector<double> perFlow;
  double foundShare = 1;
  for (int r = 0; r < rounds; ++r) {
    std::vector<int> fds;
    std::vector<FlowOwnerLookup::Query> all;
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) break;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds.push_back(fd);
      all.push_back({Endpoint::fromIp("127.0.0.1", ntohs(a.sin_port), false), peer, true});
    }
    // A fresh look-up per round, warmed by one flow as quor is before a burst.
    FlowOwnerLookup owners;
    owners.lookupMany({all.front()}, monotonicMs());
    size_t found = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < all.size(); at += kBatch) {
      std::vector<FlowOwnerLookup::Query> batch(all.begin() + at, all.begin() + std::min(all.size(), at + kBatch));
      owners.beginBatch();
      for (const auto& p : owners.lookupMany(batch, monotonicMs())) found += p && p->pid == currentProcessId();
      owners.endBatch();
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    perFlow.push_back(ms * 1000 / double(all.size()));
    foundShare = std::min(foundShare, double(found) / double(all.size()));
    std::printf("round %d: %zu flows in %.1f ms, %.1f us per flow, %zu found\n", r + 1, all.size(), ms,
                perFlow.back(), found);
    for (int fd : fds) ::close(fd);
  }
  std::sort(perFlow.begin(), perFlow.end());
  std::printf("median: %.1f us per flow (found share %.3f)\n", perFlow[perFlow.size() / 2], foundShare);
  return 0;
}

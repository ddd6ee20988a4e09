// Dials per second through nested policy groups: a select group of 100
// members whose selected member is a load-balance group of 100 proxies,
// beside the same dial made on a proxy directly. Members answer at once, so
// the figures are the groups' own cost. Prints the added cost per dial.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "outbound/groups/selector_outbound.h"

using namespace quor;

namespace {

class Instant final : public Outbound {
 public:
  explicit Instant(std::string n) : name_(std::move(n)) {}
  void dial(const Endpoint&, Completion done) override { done(Error::Timeout); }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
};

double dialsPerSecond(Outbound& o, const std::vector<Endpoint>& targets, size_t n) {
  size_t completed = 0;
  std::vector<std::string> path;
  auto t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    path.clear();
    o.dialTraced(targets[i % targets.size()], [&completed](Result<StreamPtr>) { ++completed; }, &path);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  if (completed != n) std::printf("lost completions: %zu of %zu\n", completed, n);
  return double(n) / s;
}

}  // namespace

int main() {
  initLogging(LogLevel::Warn);
  std::vector<std::unique_ptr<Instant>> proxies;
  OutboundIndex index;
  std::vector<std::string> proxyNames;
  for (int i = 0; i < 100; ++i) {
    proxies.push_back(std::make_unique<Instant>("p" + std::to_string(i)));
    index[std::string(proxies.back()->name())] = proxies.back().get();
    proxyNames.push_back(std::string(proxies.back()->name()));
  }
  std::vector<std::string> selectMembers;
  SelectorOutbound lb("lb", proxyNames, SelectorMode::LoadBalance, LbStrategy::ConsistentHashing);
  lb.buildMembers(index);
  index["lb"] = &lb;
  selectMembers.push_back("lb");
  for (int i = 1; i < 100; ++i) selectMembers.push_back(proxyNames[i]);
  SelectorOutbound sel("sel", selectMembers, SelectorMode::Select, LbStrategy::ConsistentHashing);
  sel.buildMembers(index);
  SelectorOutbound rr("rr", proxyNames, SelectorMode::LoadBalance, LbStrategy::RoundRobin);
  rr.buildMembers(index);

  std::vector<Endpoint> targets;
  for (int i = 0; i < 1000; ++i) targets.push_back(Endpoint::fromHost("host" + std::to_string(i) + ".example", 443));
  const size_t n = 2000000;
  double direct = 0, nested = 0, robin = 0;
  for (int round = 0; round < 3; ++round) {  // best of 3 against noisy neighbours
    direct = std::max(direct, dialsPerSecond(*proxies[0], targets, n));
    nested = std::max(nested, dialsPerSecond(sel, targets, n));
    robin = std::max(robin, dialsPerSecond(rr, targets, n));
  }
  std::printf("direct dial on a proxy: %.0f dials/s\n", direct);
  std::printf("select(100) -> load-balance(100, consistent-hashing): %.0f dials/s\n", nested);
  std::printf("load-balance(100, round-robin): %.0f dials/s\n", robin);
  std::printf("added cost per dial: nested %.3f us, round-robin %.3f us\n", 1e6 / nested - 1e6 / direct,
              1e6 / robin - 1e6 / direct);
  std::printf("ratio dials/s nested vs direct: %.3f\n", nested / direct);
  return 0;
}

// The cost of one smart dial decision with 100 members: ranking, the sticky
// look-up, the attempt and its bookkeeping. Members answer at once with a
// failure-free stream-less error so nothing else is timed; every member
// carries statistics so every score is computed. Prints microseconds per dial.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/groups/smart_outbound.h"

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

double microsPerDial(SmartOutbound& g, const std::vector<Endpoint>& targets, size_t n) {
  size_t completed = 0;
  auto t = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) {
    // Fresh statistics each time keep the decision the same for every dial.
    auto& st = g.mutableStates();
    const uint64_t now = monotonicMs();
    for (size_t k = 0; k < st.size(); ++k) st[k] = {.ewma = uint32_t(50 + k), .fails = uint32_t(k % 3),
                                                    .lastFail = now, .lastSuccess = now, .attempts = 10};
    g.dial(targets[i % targets.size()], [&completed](Result<StreamPtr>) { ++completed; });
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  if (completed != n) std::printf("lost completions: %zu of %zu\n", completed, n);
  return s * 1e6 / double(n);
}

double microsPerReset(SmartOutbound& g, size_t n) {
  auto t = std::chrono::steady_clock::now();
  const uint64_t now = monotonicMs();
  for (size_t i = 0; i < n; ++i) {
    auto& st = g.mutableStates();
    for (size_t k = 0; k < st.size(); ++k) st[k] = {.ewma = uint32_t(50 + k), .fails = uint32_t(k % 3),
                                                    .lastFail = now, .lastSuccess = now, .attempts = 10};
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count() * 1e6 / double(n);
}

}  // namespace

int main() {
  initLogging(LogLevel::Warn);
  std::vector<std::unique_ptr<Instant>> members;
  OutboundIndex index;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    members.push_back(std::make_unique<Instant>("m" + std::to_string(i)));
    index[std::string(members.back()->name())] = members.back().get();
    names.push_back(std::string(members.back()->name()));
  }
  SmartOutbound g("smart", names);
  g.buildMembers(index);
  std::vector<Endpoint> targets;
  for (int i = 0; i < 1000; ++i) targets.push_back(Endpoint::fromHost("host" + std::to_string(i) + ".example", 443));
  const size_t n = 200000;
  double best = 1e9, reset = 1e9;
  for (int round = 0; round < 3; ++round) {  // best of 3 against noisy neighbours
    best = std::min(best, microsPerDial(g, targets, n));
    reset = std::min(reset, microsPerReset(g, n));
  }
  // Each dial here makes three failing attempts (the fallback budget).
  std::printf("smart dial, 100 members, 3 failing attempts: %.3f us per dial (statistics reset %.3f us excluded)\n",
              best - reset, reset);
  std::printf("cost of one smart dial decision with 100 members: %.3f us\n", best - reset);
  return 0;
}

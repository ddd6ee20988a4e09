// The include and exclude process rules of per-process diversion. Changed on
// the loop thread; every change publishes a fresh pair of compiled matcher
// lists under a growing generation, which the decision thread picks up at
// its next packet without stopping.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "inbound/divert/process_matchers.h"

namespace quor {

struct ProcessMatchEntry {
  ProcessMatchKind kind = ProcessMatchKind::Name;
  std::string value;
  auto operator<=>(const ProcessMatchEntry&) const = default;
};

struct ProcessMatchError {
  ProcessMatchKind kind = ProcessMatchKind::Name;
  std::string value;
  std::string message;  // "empty value", "invalid regex" or "rule count limit reached"
  bool exclude = false;  // refused for the exclude list
};

struct ProcessMatchReport {
  uint64_t includes = 0;
  uint64_t excludes = 0;
  std::vector<ProcessMatchError> errors;
};

struct ProcessMatchView {
  std::shared_ptr<const ProcessMatchers> include;
  std::shared_ptr<const ProcessMatchers> exclude;
  uint64_t generation = 0;
};

class ProcessRuleStore {
 public:
  static constexpr size_t kMaxProcessEntries = 512;

  ProcessRuleStore();

  // Counts are the entries newly added; replace empties both sets first.
  ProcessMatchReport update(const std::vector<ProcessMatchEntry>& includes,
                            const std::vector<ProcessMatchEntry>& excludes, bool replace);
  ProcessMatchReport remove(const std::vector<ProcessMatchEntry>& includes,
                            const std::vector<ProcessMatchEntry>& excludes);
  ProcessMatchReport clear();
  // Both sets in order (kind, then value bytes).
  void snapshot(std::vector<ProcessMatchEntry>& includes, std::vector<ProcessMatchEntry>& excludes) const;
  uint64_t includeCount() const;
  uint64_t excludeCount() const;
  ProcessMatchView current() const;
  // Lock-free: read by the decision thread on every packet.
  uint64_t generation() const { return latest_.load(std::memory_order_acquire); }

 private:
  bool validate(const ProcessMatchEntry& e, const std::set<ProcessMatchEntry>& set, bool exclude,
                ProcessMatchReport& r) const;
  void publish();

  mutable std::mutex mu_;
  std::set<ProcessMatchEntry> include_, exclude_;
  std::shared_ptr<const ProcessMatchers> includeList_, excludeList_;
  uint64_t published_ = 0;
  std::atomic<uint64_t> latest_{0};
};

}  // namespace quor

#include "inbound/divert/process_rule_store.h"

#include "core/config_diagnostics.h"
#include "core/log.h"

namespace quor {
namespace {

std::shared_ptr<const ProcessMatchers> compileProcessMatchList(const std::set<ProcessMatchEntry>& set) {
  auto list = std::make_shared<ProcessMatchers>();
  for (const auto& e : set) list->add(e.kind, e.value);
  return list;
}

}  // namespace

ProcessRuleStore::ProcessRuleStore()
    : includeList_(std::make_shared<ProcessMatchers>()), excludeList_(std::make_shared<ProcessMatchers>()) {}

bool ProcessRuleStore::validate(const ProcessMatchEntry& e, const std::set<ProcessMatchEntry>& set, bool exclude,
                                ProcessMatchReport& r) const {
  const char* message = nullptr;
  if (e.value.empty()) {
    message = "empty value";
  } else if ((e.kind == ProcessMatchKind::NameRegex || e.kind == ProcessMatchKind::PathRegex)) {
    // Only whether it compiles matters here; its warning is not ours to log.
    ConfigDiagnostics quiet;
    if (!compileRegex(e.value)) message = "invalid regex";
  }
  if (!message && set.size() >= kMaxProcessEntries && !set.count(e)) message = "rule count limit reached";
  if (!message) return true;
  r.errors.push_back({e.kind, e.value, message, exclude});
  return false;
}

ProcessMatchReport ProcessRuleStore::update(const std::vector<ProcessMatchEntry>& includes,
                                            const std::vector<ProcessMatchEntry>& excludes, bool replace) {
  ProcessMatchReport r;
  std::lock_guard lock(mu_);
  bool changed = false;
  if (replace) {
    changed = !include_.empty() || !exclude_.empty();
    include_.clear();
    exclude_.clear();
  }
  for (const auto& e : includes) {
    if (validate(e, include_, false, r) && include_.insert(e).second) {
      ++r.includes;
      changed = true;
    }
  }
  for (const auto& e : excludes) {
    if (validate(e, exclude_, true, r) && exclude_.insert(e).second) {
      ++r.excludes;
      changed = true;
    }
  }
  if (changed) publish();
  return r;
}

ProcessMatchReport ProcessRuleStore::remove(const std::vector<ProcessMatchEntry>& includes,
                                            const std::vector<ProcessMatchEntry>& excludes) {
  ProcessMatchReport r;
  std::lock_guard lock(mu_);
  for (const auto& e : includes) r.includes += include_.erase(e);
  for (const auto& e : excludes) r.excludes += exclude_.erase(e);
  if (r.includes || r.excludes) publish();
  return r;
}

ProcessMatchReport ProcessRuleStore::clear() {
  ProcessMatchReport r;
  std::lock_guard lock(mu_);
  r.includes = include_.size();
  r.excludes = exclude_.size();
  if (r.includes || r.excludes) {
    include_.clear();
    exclude_.clear();
    publish();
  }
  return r;
}

void ProcessRuleStore::snapshot(std::vector<ProcessMatchEntry>& includes,
                                std::vector<ProcessMatchEntry>& excludes) const {
  std::lock_guard lock(mu_);
  includes.clear();
  excludes.clear();
  includes.reserve(include_.size());
  excludes.reserve(exclude_.size());
  includes.assign(include_.begin(), include_.end());
  excludes.assign(exclude_.begin(), exclude_.end());
}

uint64_t ProcessRuleStore::includeCount() const {
  std::lock_guard lock(mu_);
  return include_.size();
}

uint64_t ProcessRuleStore::excludeCount() const {
  std::lock_guard lock(mu_);
  return exclude_.size();
}

ProcessMatchView ProcessRuleStore::current() const {
  std::lock_guard lock(mu_);
  return {includeList_, excludeList_, published_};
}

void ProcessRuleStore::publish() {
  auto inc = compileProcessMatchList(include_);
  auto exc = compileProcessMatchList(exclude_);
  uint64_t gen = latest_.load(std::memory_order_relaxed) + 1;
  includeList_ = std::move(inc);
  excludeList_ = std::move(exc);
  published_ = gen;
  latest_.store(gen, std::memory_order_release);
  if (include_.empty()) {
    logWarn("[Divert] process include list is now empty — **no process will be hijacked** (generation {})", gen);
  } else {
    logInfo("[Divert] process rules updated: {} include / {} exclude (generation {})", include_.size(),
            exclude_.size(), gen);
  }
}

}  // namespace quor

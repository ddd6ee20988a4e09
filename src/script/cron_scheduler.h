// Runs every cron rule at the times its expression names, and any rule on
// demand. Timers are at most one day long; a clamped timer only re-arms.
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/event_loop.h"
#include "script/runner.h"
#include "script/script_rules.h"

namespace quor::script {

class CronScheduler {
 public:
  CronScheduler(EventLoop& loop, Runner& runner);
  ~CronScheduler();
  CronScheduler(const CronScheduler&) = delete;
  CronScheduler& operator=(const CronScheduler&) = delete;

  void setRules(std::shared_ptr<const Rules> rules);
  std::optional<int64_t> nextRun(const std::string& name) const;
  // False (callback dropped) when there is no rule of that name.
  bool runNow(const std::string& name, std::function<void(Outcome)> callback);

 private:
  void schedule(const Rule& rule);
  void fire(const std::string& name);

  EventLoop& loop_;
  Runner& runner_;
  std::shared_ptr<const Rules> rules_;
  std::unordered_map<std::string, uint64_t> timers_;
  std::unordered_map<std::string, int64_t> nextRuns_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::script

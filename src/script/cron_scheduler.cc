#include "script/cron_scheduler.h"

#include <algorithm>

#include "core/log.h"
#include "core/wall_clock.h"

namespace quor::script {

CronScheduler::CronScheduler(EventLoop& loop, Runner& runner) : loop_(loop), runner_(runner) {}

CronScheduler::~CronScheduler() {
  *alive_ = false;
  for (auto& [name, id] : timers_) loop_.cancelTimer(id);
}

void CronScheduler::setRules(std::shared_ptr<const Rules> rules) {
  for (auto& [name, id] : timers_) loop_.cancelTimer(id);
  timers_.clear();
  nextRuns_.clear();
  rules_ = std::move(rules);
  if (!rules_) return;
  for (const Rule& r : rules_->rules)
    if (r.type == Cron) schedule(r);
}

std::optional<int64_t> CronScheduler::nextRun(const std::string& name) const {
  auto it = nextRuns_.find(name);
  if (it == nextRuns_.end()) return std::nullopt;
  return it->second;
}

void CronScheduler::schedule(const Rule& rule) {
  if (!rule.cron) return;
  const int64_t now = static_cast<int64_t>(unixSeconds());
  auto next = nextCronFire(*rule.cron, now);
  if (!next) {
    logWarn("[Script] cron {}: '{}' never fires within a year, not scheduled", rule.name, rule.cronexp);
    return;
  }
  nextRuns_[rule.name] = *next;
  const int64_t delay = std::clamp<int64_t>(*next - now, 0, 86400);
  std::weak_ptr<bool> alive = alive_;
  const std::string name = rule.name;
  timers_[name] = loop_.addTimer(static_cast<uint32_t>(delay * 1000), [this, alive, name] {
    auto a = alive.lock();
    if (!a || !*a) return;
    timers_.erase(name);
    fire(name);
  });
}

void CronScheduler::fire(const std::string& name) {
  if (!rules_) return;
  const Rule* rule = rules_->findByName(name);
  if (!rule || rule->type != Cron) return;
  auto planned = nextRuns_.find(name);
  const bool due = planned == nextRuns_.end() || static_cast<int64_t>(unixSeconds()) + 1 >= planned->second;
  if (due) {
    logInfo("[Script] cron {} started", name);
    runNow(name, nullptr);
  }
  schedule(*rule);
}

bool CronScheduler::runNow(const std::string& name, std::function<void(Outcome)> callback) {
  if (!rules_) return false;
  const Rule* rule = rules_->findByName(name);
  if (!rule) return false;
  std::shared_ptr<const Rules> keep = rules_;
  runner_.run(*rule, HttpInput{}, [keep, name, callback = std::move(callback)](Outcome o) {
    if (o.kind == Outcome::Ok) logInfo("[Script] {} finished ({} ms)", name, o.durationMs);
    if (callback) callback(std::move(o));
  });
  return true;
}

}  // namespace quor::script

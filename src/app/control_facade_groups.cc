// Group latency tests and smart-group statistics of the control facade.
#include <algorithm>
#include <memory>

#include "app/control_facade_impl.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/subnet_outbound.h"
#include "outbound/outbound.h"

namespace quor::app {

namespace {

constexpr uint32_t kMaxGroupTimeoutMs = 30000;

std::string httpOnly(const std::string& url) {
  if (url.empty() || url.rfind("http://", 0) == 0) return url;
  logDebug("[latency] non-http test URL '{}' ignored (TLS not supported in latency test), using default", url);
  return {};
}

// Member tests of a subnet group, at most kMaxGroupTestsInFlight at a time;
// a test that answers inside the call only marks repump, so the stack stays flat.
struct BoundedRun {
  std::vector<std::string> names;
  AppControlFacade::GroupDelays delays;
  std::function<bool(const std::string&, std::function<void(int32_t)>)> start;
  std::function<void(const std::string&, int32_t)> onResult;
  std::function<void(AppControlFacade::GroupDelays)> onEnd;
  size_t next = 0;
  uint64_t inFlight = 0;
  uint64_t remaining = 0;
  bool pumping = false;
  bool repump = false;
};

void pumpRun(const std::shared_ptr<BoundedRun>& run) {
  if (run->pumping) {
    run->repump = true;
    return;
  }
  run->pumping = true;
  do {
    run->repump = false;
    while (run->inFlight < AppControlFacade::kMaxGroupTestsInFlight && run->next < run->names.size()) {
      const size_t i = run->next++;
      ++run->inFlight;
      auto finishOne = [run, i](bool tested, int32_t delay) {
        --run->inFlight;
        --run->remaining;
        if (tested) {
          run->delays[i].second = delay;
          if (run->onResult) run->onResult(run->names[i], delay);
        }
        if (run->remaining == 0) {
          auto end = std::move(run->onEnd);
          run->onEnd = nullptr;
          if (end) end(std::move(run->delays));
          return;
        }
        pumpRun(run);
      };
      if (!run->start(run->names[i], [finishOne](int32_t d) { finishOne(true, d); })) finishOne(false, -1);
    }
  } while (run->repump);
  run->pumping = false;
}

}  // namespace

void AppControlFacade::recordGroupDelay(const std::shared_ptr<GroupDelayJob>& job, const std::string& name,
                                     int32_t delay) {
  if (job->finished) return;
  job->results.emplace_back(name, delay);
  if (job->progress) job->progress(name, delay);
}

void AppControlFacade::finishGroupDelayJob(const std::shared_ptr<GroupDelayJob>& job, GroupDelays list,
                                        bool cancelled) {
  if (job->finished) return;
  job->finished = true;
  job->progress = nullptr;
  std::erase(groupDelayJobs, job);
  auto done = std::move(job->done);
  job->done = nullptr;
  if (done) done(std::move(list), cancelled);
}

bool AppControlFacade::testGroupDelays(std::string_view group, const std::string& rawUrl, uint32_t timeoutMs,
                                    GroupDelayDone done, GroupDelayProgress progress) {
  if (!ensureHttpClient()) return false;
  Outbound* o = findOutbound(group);
  auto* selector = dynamic_cast<SelectorOutbound*>(o);
  auto* smart = dynamic_cast<SmartOutbound*>(o);
  auto* subnet = dynamic_cast<SubnetOutbound*>(o);
  if (!selector && !smart && !subnet) return false;
  const uint32_t timeout = std::min(timeoutMs, kMaxGroupTimeoutMs);
  const std::string url = httpOnly(rawUrl);
  auto job = std::make_shared<GroupDelayJob>();
  job->group = std::string(group);
  job->done = std::move(done);
  job->progress = std::move(progress);
  groupDelayJobs.push_back(job);

  if (selector) {
    if (!selector->eventLoop()) selector->setEventLoop(loop);
    selector->testNow(
        [this, job, selector] {
          if (job->finished) return;
          GroupDelays list;
          const auto& names = selector->memberNames();
          const auto& delays = selector->delays();
          const uint64_t now = monotonicMs();
          for (size_t i = 0; i < std::min(names.size(), delays.size()); ++i) {
            delayCache[names[i]] = DelayRecord{std::max(delays[i], 0), now};
            list.emplace_back(names[i], delays[i]);
          }
          finishGroupDelayJob(job, std::move(list), false);
        },
        url, timeout, [this, job](const std::string& member, int32_t delay) { recordGroupDelay(job, member, delay); });
    return true;
  }

  auto test = [this, url, timeout](const std::string& member, std::function<void(int32_t)> cb) {
    return testProxyDelay(member, url, timeout, std::move(cb));
  };
  if (smart) {
    if (smart->members().empty()) {
      finishGroupDelayJob(job, {}, false);
      return true;
    }
    smart->testMembers(
        [this, job, test](const std::string& name, std::function<void(int32_t)> cb) {
          auto report = [this, job, name, cb](int32_t d) {
            recordGroupDelay(job, name, d);
            cb(d);
          };
          if (!test(name, report)) cb(-1);
        },
        nullptr, [this, job](GroupDelays list) { finishGroupDelayJob(job, std::move(list), false); });
    return true;
  }

  auto run = std::make_shared<BoundedRun>();
  run->names = subnet->boundNames();
  if (run->names.empty()) {
    finishGroupDelayJob(job, {}, false);
    return true;
  }
  for (const auto& n : run->names) run->delays.emplace_back(n, -1);
  run->remaining = run->names.size();
  run->start = test;
  run->onResult = [this, job](const std::string& name, int32_t d) { recordGroupDelay(job, name, d); };
  run->onEnd = [this, job](GroupDelays list) { finishGroupDelayJob(job, std::move(list), false); };
  pumpRun(run);
  return true;
}

bool AppControlFacade::cancelGroupDelay(std::string_view group) {
  std::vector<std::shared_ptr<GroupDelayJob>> hit;
  for (const auto& j : groupDelayJobs)
    if (j->group == group) hit.push_back(j);
  for (const auto& j : hit) finishGroupDelayJob(j, j->results, true);
  if (auto* selector = dynamic_cast<SelectorOutbound*>(findOutbound(group))) selector->cancelRound();
  return !hit.empty();
}

bool AppControlFacade::smartGroupStats(std::string_view name, std::vector<SmartMemberStat>& out,
                                    uint64_t& stickyCount) const {
  auto* smart = dynamic_cast<SmartOutbound*>(findOutbound(name));
  if (!smart) return false;
  const uint64_t now = monotonicMs();
  auto age = [now](uint64_t at) -> int64_t {
    if (at == 0) return -1;
    return at >= now ? 0 : static_cast<int64_t>(now - at);
  };
  out.clear();
  for (const auto& row : smart->memberStats()) {
    SmartMemberStat s;
    s.name = row.name;
    s.ewmaMs = row.ewmaMs;
    s.score = row.score;
    s.penalty = row.penalty;
    s.priority = row.priority;
    s.staleness = row.staleness;
    s.consecFail = row.consecFail;
    s.conns = row.conns;
    s.fails = row.fails;
    s.lastOkAgoMs = age(row.lastSuccess);
    s.lastFailAgoMs = age(row.lastFail);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SmartMemberStat& a, const SmartMemberStat& b) { return a.score < b.score; });
  stickyCount = smart->stickyCount();
  return true;
}

}  // namespace quor::app

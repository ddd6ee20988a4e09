// Latency rounds of the selector groups: at most 16 probes in flight, results
// committed once, the mode's rule applied, the next round armed from the end
// of this one. Every late callback checks the alive flag and the round.
#include <algorithm>
#include <unordered_map>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/groups/selector_outbound.h"
#include "transport/http/http_client.h"

namespace quor {

namespace {

bool httpSuccess(const Result<HttpClient::Response>& r) {
  return r.hasValue() && r.value().status >= 200 && r.value().status <= 399;
}

int32_t capDelay(uint64_t ms) {
  return ms > uint64_t(SelectorOutbound::kMaxDelay) ? SelectorOutbound::kMaxDelay : int32_t(ms);
}

}  // namespace

void SelectorOutbound::ensureClient() {
  if (!client_ && loop_) client_ = std::make_unique<HttpClient>(*loop_);
}

void SelectorOutbound::configure(EventLoop& loop, const SelectorSettings& settings) {
  loop_ = &loop;
  settings_ = settings;
  retired_ = false;
  if (settings_.mode == SelectorMode::Select) return;
  if (members_.empty()) {
    logWarn("[Proxy Group] '{}' no valid members, skipping auto-test", name_);
    return;
  }
  client_ = std::make_unique<HttpClient>(loop);
  if (settings_.mode == SelectorMode::LoadBalance) {
    if (settings_.strategy != balancer_.strategy) {
      balancer_.strategy = settings_.strategy;
      balancer_.rebuild(memberNames_);
    }
    logInfo("[Proxy Group] '{}' load-balance enabled: {}, health check interval {}s, url {}", name_,
            lbStrategyName(balancer_.strategy), settings_.intervalMs / 1000, settings_.testUrl);
  } else {
    logInfo("[Proxy Group] '{}' enabled {}: interval {}s, tolerance {}ms, timeout {}ms, {} consecutive failures to "
            "mark dead{}, url {}",
            name_, selectorModeName(settings_.mode), settings_.intervalMs / 1000, settings_.toleranceMs,
            settings_.timeoutMs, settings_.maxFailedTimes, settings_.lazy ? ", lazy" : "", settings_.testUrl);
  }
  if (!paused_) startRound({}, {}, 0, {});
}

void SelectorOutbound::testNow(DoneCallback done, std::string urlOverride, uint32_t timeoutMs,
                               ProgressCallback progress) {
  if (!client_) {
    if (!loop_) {
      if (done) done();
      return;
    }
    ensureClient();
  }
  startRound(std::move(done), std::move(urlOverride), timeoutMs, std::move(progress));
}

void SelectorOutbound::startRound(DoneCallback done, std::string urlOverride, uint32_t timeoutMs,
                                  ProgressCallback progress) {
  if (round_) {
    logDebug("[Proxy Group] '{}' previous test round still running, skipping", name_);
    if (done) done();
    scheduleNext();
    return;
  }
  if (retired_) {
    if (done) done();
    return;
  }
  if (members_.empty()) {
    if (done) done();
    scheduleNext();
    return;
  }
  // A group configured while it had no members got no client then; a reload
  // may have given it members since.
  ensureClient();
  if (!client_) {
    if (done) done();
    return;
  }
  auto round = std::make_shared<TestRound>();
  const size_t n = members_.size();
  round->memberNames = memberNames_;
  round->members = members_;
  round->delays.assign(n, -1);
  round->probeDialers.resize(n);
  round->tunnelMeasured.assign(n, false);
  round->verified.assign(n, false);
  round->done = std::move(done);
  round->progress = std::move(progress);
  round->urlOverride = std::move(urlOverride);
  round->timeoutMs = timeoutMs ? timeoutMs : settings_.timeoutMs;
  round->bestEstablishedAtStart = bestEstablished_;
  round_ = round;
  pump(round);
}

std::string SelectorOutbound::probeUrl(const TestRound& round, uint64_t i) const {
  if (settings_.mode != SelectorMode::UrlTest && round.memberNames[i] == "DIRECT") return settings_.internetTestUrl;
  return round.urlOverride.empty() ? settings_.testUrl : round.urlOverride;
}

void SelectorOutbound::pump(const std::shared_ptr<TestRound>& round) {
  if (round->pumping) {
    round->repump = true;
    return;
  }
  round->pumping = true;
  const uint64_t n = round->members.size();
  do {
    round->repump = false;
    if (retired_) round->nextIndex = n;
    while (round->inFlight < kMaxInFlight && round->nextIndex < n && !round->cancelled) {
      const uint64_t i = round->nextIndex++;
      Outbound* member = round->members[i];
      if (!member) continue;  // left the group in a reload: stays failed
      if (settings_.mode == SelectorMode::UrlTest && (!round->bestEstablishedAtStart || i != selected_)) {
        ++round->inFlight;
        std::weak_ptr<bool> alive = alive_;
        bool own = member->probe(round->timeoutMs, settings_.unifiedDelay, [this, alive, round, i](int ms) {
          auto a = alive.lock();
          if (!a || !*a || round->cancelled) return;
          onProbeResult(round, i, ms >= 0 ? ms : -1, ms >= 0);
        });
        if (own) continue;
        --round->inFlight;
      }
      round->probeDialers[i] = std::make_unique<OutboundDialer>(member);
      HttpClient::Options opts;
      opts.timeoutMs = round->timeoutMs;
      opts.probe = settings_.unifiedDelay;
      opts.followRedirects = false;
      const uint64_t start = monotonicMs();
      ++round->inFlight;
      std::weak_ptr<bool> alive = alive_;
      client_->get(
          *round->probeDialers[i], probeUrl(*round, i), {},
          [this, alive, round, i, start](Result<HttpClient::Response> r) {
            auto a = alive.lock();
            if (!a || !*a || round->cancelled) return;
            int32_t delay = -1;
            if (httpSuccess(r)) {
              delay = r.value().rttMs ? capDelay(*r.value().rttMs) : capDelay(monotonicMs() - start);
            }
            onProbeResult(round, i, delay, false);
          },
          opts);
    }
  } while (round->repump);
  round->pumping = false;
  if (round->inFlight == 0 && round->nextIndex >= n) finishRound(round);
}

void SelectorOutbound::onProbeResult(const std::shared_ptr<TestRound>& round, uint64_t i, int32_t delay,
                                     bool tunnel) {
  if (round->inFlight > 0) --round->inFlight;
  if (i < round->delays.size()) {
    round->delays[i] = delay;
    if (tunnel && delay >= 0) round->tunnelMeasured[i] = true;
  }
  if (round->progress && i < round->delays.size() && i < round->memberNames.size())
    round->progress(round->memberNames[i], round->delays[i]);
  if (round->nextIndex < round->members.size()) {
    pump(round);
  } else if (round->inFlight == 0 && !round->pumping) {
    finishRound(round);
  }
}

void SelectorOutbound::finishRound(const std::shared_ptr<TestRound>& round) {
  if (round->finished) return;
  round->finished = true;
  const size_t n = members_.size();
  delays_.resize(n, -1);
  failures_.resize(n, 0);
  lastGood_.resize(n, -1);
  // Results belong to the members by name: a reload may have re-bound them.
  const bool same = round->memberNames == memberNames_;
  std::unordered_map<std::string_view, size_t> at;
  if (!same)
    for (size_t k = 0; k < round->memberNames.size(); ++k) at.emplace(round->memberNames[k], k);
  for (size_t i = 0; i < n; ++i) {
    size_t k = i;
    if (!same) {
      auto it = at.find(memberNames_[i]);
      if (it == at.end()) continue;  // not part of this round: its state stays
      k = it->second;
    }
    if (k >= round->delays.size()) continue;
    delays_[i] = round->delays[k];
    if (delays_[i] == -1) {
      if (failures_[i] != UINT32_MAX) ++failures_[i];
    } else {
      failures_[i] = 0;
      lastGood_[i] = delays_[i];
    }
  }
  lastRound_ = monotonicMs();
  evaluateRound(round);
}

void SelectorOutbound::alignRound(TestRound& round) {
  const size_t n = members_.size();
  if (round.probeDialers.size() < n) round.probeDialers.resize(n);  // live dialers never move or go
  if (round.memberNames == memberNames_) return;
  std::unordered_map<std::string_view, size_t> at;
  for (size_t k = 0; k < round.memberNames.size(); ++k) at.emplace(round.memberNames[k], k);
  std::vector<bool> tunnel(n, false), verified(n, false);
  for (size_t i = 0; i < n; ++i) {
    auto it = at.find(memberNames_[i]);
    if (it == at.end()) continue;
    tunnel[i] = it->second < round.tunnelMeasured.size() && round.tunnelMeasured[it->second];
    verified[i] = it->second < round.verified.size() && round.verified[it->second];
  }
  round.tunnelMeasured = std::move(tunnel);
  round.verified = std::move(verified);
  round.memberNames = memberNames_;
  round.members = members_;
}

bool SelectorOutbound::holding(uint64_t i) const {
  return i < delays_.size() && delays_[i] == -1 && lastGood_[i] != -1 && failures_[i] < settings_.maxFailedTimes;
}

std::optional<int32_t> SelectorOutbound::effectiveDelay(uint64_t i) const {
  if (i >= delays_.size()) return std::nullopt;
  if (delays_[i] != -1) return delays_[i];
  if (holding(i)) return lastGood_[i];
  return std::nullopt;
}

std::string SelectorOutbound::formatDelay(uint64_t i) const {
  if (i >= delays_.size() || delays_[i] == -1) return "timeout";
  return std::to_string(delays_[i]) + "ms";
}

void SelectorOutbound::evaluateRound(const std::shared_ptr<TestRound>& round) {
  alignRound(*round);  // from here on the round speaks the group's indices
  const uint64_t n = members_.size();
  std::optional<uint64_t> candidate;
  if (settings_.mode == SelectorMode::UrlTest) {
    std::optional<uint64_t> best;
    for (uint64_t i = 0; i < n && i < delays_.size(); ++i) {
      if (delays_[i] == -1) continue;
      if (!best || uint32_t(delays_[i]) < uint32_t(delays_[*best])) best = i;
    }
    auto cur = effectiveDelay(selected_);
    if (best && (!cur || !bestEstablished_ || uint64_t(uint32_t(delays_[*best])) + settings_.toleranceMs < uint64_t(uint32_t(*cur)))) {
      candidate = best;
    } else if (selected_ < n) {
      candidate = selected_;
    }
    if (candidate && *candidate < round->tunnelMeasured.size() && round->tunnelMeasured[*candidate] &&
        !round->verified[*candidate] && !retired_ &&
        !(round->bestEstablishedAtStart && *candidate == selected_)) {
      if (round->verifications < kMaxVerifications) {
        ++round->verifications;
        verifyThenFinish(round, *candidate);
        return;
      }
      candidate = selected_ < n ? std::optional<uint64_t>(selected_) : std::nullopt;
    }
    if (best) bestEstablished_ = true;
  } else if (settings_.mode == SelectorMode::Fallback || settings_.mode == SelectorMode::LoadBalance) {
    for (uint64_t i = 0; i < n; ++i) {
      if (delays_[i] != -1 ||
          (holding(i) && (settings_.mode == SelectorMode::LoadBalance || i == selected_))) {
        candidate = i;
        break;
      }
    }
  }
  uint64_t available = 0;
  for (int32_t d : delays_) available += d != -1;
  const std::string current = selected_ < n ? memberNames_[selected_] : std::string("-");
  if (settings_.mode == SelectorMode::LoadBalance) {
    if (candidate) selected_ = *candidate;
    logInfo("[Proxy Group] '{}' health check done: {}/{} available, per-connection load-balanced via {}", name_,
            available, n, lbStrategyName(balancer_.strategy));
  } else if (settings_.mode == SelectorMode::Select || !candidate || *candidate == selected_) {
    if (holding(selected_)) {
      logInfo("[Proxy Group] '{}' latency round done: {}/{} available, '{}' timed out ({}/{} consecutive), holding",
              name_, available, n, current, failures_[selected_], settings_.maxFailedTimes);
    } else {
      logInfo("[Proxy Group] '{}' latency round done: {}/{} available, keeping '{}'({})", name_, available, n,
              current, formatDelay(selected_));
    }
  } else {
    logInfo("[Proxy Group] '{}' auto-switched '{}'({}) -> '{}'({})", name_, current, formatDelay(selected_),
            memberNames_[*candidate], formatDelay(*candidate));
    selected_ = *candidate;
  }
  DoneCallback done = std::move(round->done);
  round->done = nullptr;
  if (round_ == round) round_.reset();
  if (done) done();
  scheduleNext();
}

void SelectorOutbound::verifyThenFinish(const std::shared_ptr<TestRound>& round, uint64_t i) {
  round->probeDialers[i] = std::make_unique<OutboundDialer>(members_[i]);
  HttpClient::Options opts;
  opts.timeoutMs = round->timeoutMs;
  opts.probe = false;
  opts.followRedirects = false;
  std::weak_ptr<bool> alive = alive_;
  // By name: a reload while the test runs may move the members.
  client_->get(
      *round->probeDialers[i], round->urlOverride.empty() ? settings_.testUrl : round->urlOverride, {},
      [this, alive, round, member = memberNames_[i]](Result<HttpClient::Response> r) {
        auto a = alive.lock();
        if (!a || !*a || round->cancelled) return;
        for (size_t k = 0; k < round->memberNames.size() && k < round->verified.size(); ++k)
          if (round->memberNames[k] == member) round->verified[k] = true;
        if (!httpSuccess(r)) {
          logInfo("[Proxy Group] '{}' candidate '{}' tunnel established but full test failed, skipping", name_,
                  member);
          for (size_t k = 0; k < memberNames_.size() && k < delays_.size(); ++k)
            if (memberNames_[k] == member) delays_[k] = -1;
        }
        evaluateRound(round);
      },
      opts);
}

void SelectorOutbound::scheduleNext() {
  if (!loop_ || settings_.mode == SelectorMode::Select || paused_ || retired_) return;
  if (timer_) loop_->cancelTimer(timer_);
  std::weak_ptr<bool> alive = alive_;
  timer_ = loop_->addTimer(settings_.intervalMs, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    onTimer();
  });
}

void SelectorOutbound::onTimer() {
  timer_ = 0;
  if (settings_.lazy && lastRound_ != 0 && lastRound_ > lastUse_) {
    logDebug("[Proxy Group] '{}' lazy: not used since last round, skipping this test", name_);
    scheduleNext();
    return;
  }
  startRound({}, {}, 0, {});
}

void SelectorOutbound::noteUse() {
  const uint64_t now = monotonicMs();
  lastUse_ = now;
  if (!settings_.lazy || paused_ || !loop_ || round_ || lastRound_ == 0 || now - lastRound_ < settings_.intervalMs) {
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  loop_->addTimer(0, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a || round_ || monotonicMs() - lastRound_ < settings_.intervalMs) return;
    logDebug("[Proxy Group] '{}' lazy: in use again after idle, running a catch-up round", name_);
    startRound({}, {}, 0, {});
  });
}

bool SelectorOutbound::cancelRound() {
  if (!round_ || !round_->progress) return false;
  std::shared_ptr<TestRound> round = std::move(round_);
  round_.reset();
  const uint64_t dispatched = round->nextIndex;
  round->cancelled = true;
  round->nextIndex = round->members.size();
  round->progress = nullptr;
  logInfo("[Proxy Group] '{}' manual latency round cancelled ({}/{} dispatched)", name_, dispatched,
          round->members.size());
  DoneCallback done = std::move(round->done);
  round->done = nullptr;
  if (done) done();
  if (!retired_) scheduleNext();
  return true;
}

void SelectorOutbound::pause() {
  paused_ = true;
  if (timer_ && loop_) loop_->cancelTimer(timer_);
  timer_ = 0;
}

void SelectorOutbound::resume() {
  if (!paused_) return;
  paused_ = false;
  if (!loop_ || settings_.mode == SelectorMode::Select || retired_ || members_.empty()) return;
  const uint64_t now = monotonicMs();
  const bool expired = lastRound_ == 0 || now - lastRound_ >= settings_.intervalMs;
  const bool wanted = !settings_.lazy || lastRound_ == 0 || lastUse_ > lastRound_;
  if (expired && wanted) {
    std::weak_ptr<bool> alive = alive_;
    loop_->addTimer(0, [this, alive] {
      auto a = alive.lock();
      if (!a || !*a || paused_ || round_) return;
      logInfo("[Proxy Group] '{}' running a latency round after wake (last round expired)", name_);
      startRound({}, {}, 0, {});
    });
  } else {
    scheduleNext();
  }
}

void SelectorOutbound::startFirstRound() {
  if (!loop_ || settings_.mode == SelectorMode::Select || paused_ || retired_ || round_ || timer_) return;
  std::weak_ptr<bool> alive = alive_;
  loop_->addTimer(0, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a || paused_ || retired_ || round_) return;
    startRound({}, {}, 0, {});
  });
}

void SelectorOutbound::stopTesting() {
  if (timer_ && loop_) loop_->cancelTimer(timer_);
  timer_ = 0;
  retired_ = true;
}

}  // namespace quor

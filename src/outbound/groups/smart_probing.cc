// The background side of a smart group: a round every interval that probes
// only stale or penalised members, at most 16 probes in flight, and pause,
// resume and stop of its timer.
#include <algorithm>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/dialer_adapters.h"
#include "outbound/groups/smart_outbound.h"
#include "transport/http/http_client.h"

namespace quor {

void SmartOutbound::startProfiling(EventLoop& loop, SmartSlotSettings settings) {
  loop_ = &loop;
  priorities_ = std::move(settings.policyPriority);
  probeHost_ = std::move(settings.probeHost);
  probePort_ = settings.probePort;
  probeUrl_ = std::move(settings.testUrl);
  intervalMs_ = settings.intervalMs;
  computeFactors();
  if (members_.empty() || probeHost_.empty()) return;
  if (probeUrl_.empty()) probeUrl_ = fmt::format("http://{}:{}/", probeHost_, probePort_);
  if (!client_) client_ = std::make_unique<HttpClient>(loop);
  logInfo("[Proxy Group] '{}' (smart) passive profiling enabled: {} members, re-probe stale/penalized every {}s "
          "(<={}  per round), all others driven by real traffic. probe target {}:{}",
          name_, members_.size(), intervalMs_ / 1000, kProbesPerRound, probeHost_, probePort_);
  if (paused_) return;
  reprobeRound();
  scheduleProbe();
}

void SmartOutbound::scheduleProbe() {
  if (!loop_ || probeHost_.empty() || paused_) return;
  std::shared_ptr<bool> alive = alive_;
  probeTimer_ = loop_->addTimer(intervalMs_, [this, alive] {
    if (!*alive) return;
    probeTimer_ = 0;
    reprobeRound();
    scheduleProbe();
  });
}

void SmartOutbound::reprobeRound() {
  const uint64_t n = std::min(members_.size(), states_.size());
  if (n == 0) return;
  const uint64_t c = reprobeCursor_;
  const uint64_t now = monotonicMs();
  std::vector<uint64_t> chosen;
  for (uint64_t k = 0; k < n && chosen.size() < kProbesPerRound; ++k) {
    const uint64_t i = (c + k) % n;
    const MemberState& s = states_[i];
    if (s.lastSuccess == 0 || now - s.lastSuccess > kStaleMs || penalty(i, now) > 1.0) chosen.push_back(i);
  }
  reprobeCursor_ = (c + kProbesPerRound) % n;
  if (chosen.empty()) return;
  logDebug("[Proxy Group] '{}' (smart) this round re-probing {} members", name_, chosen.size());
  for (uint64_t i : chosen)
    if (std::find(probeQueue_.begin(), probeQueue_.end(), i) == probeQueue_.end()) probeQueue_.push_back(i);
  pumpProbes();
}

void SmartOutbound::pumpProbes() {
  if (pumping_) {
    repump_ = true;
    return;
  }
  pumping_ = true;
  do {
    repump_ = false;
    while (probesInFlight_ < kMaxProbesInFlight && !probeQueue_.empty()) {
      const uint64_t k = probeQueue_.front();
      probeQueue_.pop_front();
      probeOne(k);
    }
  } while (repump_);
  pumping_ = false;
}

void SmartOutbound::probeOne(uint64_t k) {
  if (!client_) return;
  ++probesInFlight_;
  auto probe = std::make_shared<Probe>();
  auto dialer = std::make_shared<DeferredDialer>();
  std::shared_ptr<bool> alive = alive_;
  dialer->dialFn = [this, alive, k, probe](const Endpoint& target, Dialer::Completion done) {
    if (!*alive) {
      done(Error::Closed);
      return;
    }
    const bool first = probe->start == 0;
    if (first) probe->start = monotonicMs();
    dialMember(k, target, [probe, first, done = std::move(done)](Result<StreamPtr> r, bool inside) mutable {
      if (first && r) {
        probe->dialMs = monotonicMs() - probe->start;
        probe->inside = inside;
        probe->dialed = true;
      }
      Dialer::Completion fn = std::move(done);
      fn(std::move(r));
    });
  };
  HttpClient::Options opts;
  opts.timeoutMs = kProbeTimeoutMs;
  opts.followRedirects = false;
  client_->get(
      *dialer, probeUrl_, {},
      [this, alive, k, probe, dialer](Result<HttpClient::Response> r) {
        if (!*alive) return;
        onProbeDone(k, probe, std::move(r));
      },
      opts);
}

void SmartOutbound::onProbeDone(uint64_t k, const std::shared_ptr<Probe>& probe, Result<HttpClientResponse> r) {
  if (probesInFlight_ > 0) --probesInFlight_;
  if (r && r.value().status >= 200 && r.value().status <= 399) {
    // The tunnel set-up time, not the request, is the member's latency.
    recordSuccess(k, probe->dialMs, probe->inside);
  } else {
    recordFailure(k);
    if (probe->dialed && allowLog(k)) {
      const std::string detail = r ? fmt::format("returned {}", r.value().status)
                                   : fmt::format("failed ({})", errorName(r.error()));
      logInfo("[Proxy Group] '{}' on-demand probe: member '{}' dialed OK ({}ms) but request {} — recorded as failure",
              name_, memberName(k), probe->dialMs, detail);
    }
  }
  pumpProbes();
}

void SmartOutbound::pause() {
  paused_ = true;
  if (loop_ && probeTimer_) loop_->cancelTimer(probeTimer_);
  probeTimer_ = 0;
}

void SmartOutbound::resume() {
  if (!paused_) return;
  paused_ = false;
  if (probeTimer_ == 0 && !members_.empty()) scheduleProbe();
}

void SmartOutbound::stopProbing() {
  if (loop_ && probeTimer_) loop_->cancelTimer(probeTimer_);
  probeTimer_ = 0;
}

void SmartOutbound::testMembers(MemberTest test, std::function<void(const std::string&, int32_t)> progress,
                                std::function<void(std::vector<std::pair<std::string, int32_t>>)> done) {
  auto job = std::make_shared<TestJob>();
  job->test = std::move(test);
  job->progress = std::move(progress);
  job->done = std::move(done);
  job->names = memberNames_;
  job->delays.assign(job->names.size(), -1);
  job->remaining = job->names.size();
  if (job->remaining == 0) {
    auto fn = std::move(job->done);
    if (fn) fn({});
    return;
  }
  pumpTests(job);
}

// Runs queued member tests up to the in-flight bound; a test that answers
// inside the call only marks repump, so the stack stays flat.
void SmartOutbound::pumpTests(const std::shared_ptr<TestJob>& job) {
  if (job->pumping) {
    job->repump = true;
    return;
  }
  job->pumping = true;
  do {
    job->repump = false;
    while (job->inFlight < kMaxProbesInFlight && job->next < job->names.size()) {
      const uint64_t i = job->next++;
      ++job->inFlight;
      job->test(job->names[i], [job, i](int32_t delay) {
        job->delays[i] = delay < 0 ? -1 : delay;
        --job->inFlight;
        --job->remaining;
        if (job->progress) job->progress(job->names[i], job->delays[i]);
        if (job->remaining == 0) {
          std::vector<std::pair<std::string, int32_t>> out;
          for (size_t m = 0; m < job->names.size(); ++m) out.emplace_back(job->names[m], job->delays[m]);
          auto fn = std::move(job->done);
          if (fn) fn(std::move(out));
          return;
        }
        pumpTests(job);
      });
    }
  } while (job->repump);
  job->pumping = false;
}

}  // namespace quor

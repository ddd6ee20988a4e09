// Dialing through a smart group: primary choice, the race timer, immediate
// fallback, and the first-byte check of the handed-out stream.
#include <algorithm>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/verify_stream.h"
#include "transport/http/http_client.h"

namespace quor {

SmartOutbound::~SmartOutbound() {
  *alive_ = false;
  if (loop_ && probeTimer_) loop_->cancelTimer(probeTimer_);
  probeTimer_ = 0;
  // A caller still waiting on a raced dial hears Closed now instead of never:
  // the late member results find the group gone and only close their streams.
  auto open = std::move(openDials_);
  for (auto& [id, weak] : open) {
    auto ctx = weak.lock();
    if (!ctx || ctx->done) continue;
    ctx->done = true;
    if (loop_ && ctx->raceTimer) loop_->cancelTimer(ctx->raceTimer);
    ctx->raceTimer = 0;
    Completion done = std::move(ctx->completion);
    if (done) done(Error::Closed);
  }
}

void SmartOutbound::dialMember(uint64_t k, const Endpoint& target, MemberDone fn, std::vector<std::string>* path) {
  if (k >= members_.size() || !members_[k]) {
    fn(Error::Route, true);
    return;
  }
  auto inside = std::make_shared<bool>(true);
  members_[k]->dialTraced(
      target, [inside, fn = std::move(fn)](Result<StreamPtr> r) mutable { fn(std::move(r), *inside); }, path);
  *inside = false;
}

void SmartOutbound::dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) {
  if (members_.empty() || states_.empty()) {
    done(Error::Route);
    return;
  }
  if (singlePoint) {
    const uint64_t m = bestIndex().value_or(0);
    const uint64_t start = monotonicMs();
    std::shared_ptr<bool> alive = alive_;
    if (path && m < memberNames_.size()) path->push_back(memberNames_[m]);
    dialMember(m, target,
               [this, alive, m, start, key = stickyKey(target), done = std::move(done)](Result<StreamPtr> r,
                                                                                      bool inside) mutable {
                 if (*alive) {
                   if (r) {
                     OkMark mark = makeOkMark(m, key);
                     recordSuccess(m, monotonicMs() - start, inside);
                     r = verifyWrap(r.take(), std::move(mark));
                   } else {
                     recordFailure(m);
                   }
                 }
                 Completion fn = std::move(done);
                 fn(std::move(r));
               },
               path);
    return;
  }
  auto ctx = std::make_shared<DialCtx>();
  ctx->path = path;
  ctx->target = target;
  ctx->key = stickyKey(target);
  ctx->completion = std::move(done);
  ctx->candidates = rankMembers();
  noteBest(ctx->candidates.front());
  const char* tag = "best score";
  if (auto s = stickyLookup(ctx->key)) {
    ctx->primary = *s;
    ctx->candidates.erase(std::remove(ctx->candidates.begin(), ctx->candidates.end(), *s), ctx->candidates.end());
    ctx->cursor = 0;
    tag = "sticky hit";
  } else {
    ctx->primary = ctx->candidates.front();
    ctx->cursor = 1;
  }
  logDebug("[Proxy Group] '{}' -> '{}'({}, score={:.0f}) target {}", name_, memberName(ctx->primary), tag,
           score(ctx->primary, monotonicMs()), target.toString());
  ctx->id = ++nextDialId_;
  openDials_.emplace(ctx->id, ctx);
  startAttempt(ctx, ctx->primary);
  armRace(ctx, ctx->primary);
}

void SmartOutbound::startAttempt(const std::shared_ptr<DialCtx>& ctx, uint64_t k) {
  ++ctx->attempts;
  const uint64_t start = monotonicMs();
  ctx->pending.emplace_back(k, start);
  std::shared_ptr<bool> alive = alive_;
  Trail trail = ctx->path ? std::make_shared<std::vector<std::string>>() : nullptr;
  dialMember(
      k, ctx->target,
      [this, alive, ctx, k, start, trail](Result<StreamPtr> r, bool inside) {
        if (!*alive) return;  // the stream in r closes here
        onAttemptDone(ctx, k, start, std::move(r), inside, trail);
      },
      trail.get());
}

void SmartOutbound::armRace(const std::shared_ptr<DialCtx>& ctx, uint64_t primary) {
  if (!loop_ || ctx->done || ctx->cursor >= ctx->candidates.size()) return;
  const uint32_t ewma = primary < states_.size() ? states_[primary].ewma : 0;
  const uint32_t delay = std::max<uint32_t>(kMinRaceDelayMs, static_cast<uint32_t>(1.5 * ewma));
  std::shared_ptr<bool> alive = alive_;
  ctx->raceTimer = loop_->addTimer(delay, [this, alive, ctx] {
    if (!*alive) return;
    ctx->raceTimer = 0;
    if (ctx->done || ctx->pending.empty() || ctx->cursor >= ctx->candidates.size() ||
        ctx->attempts >= kMaxAttempts)
      return;
    const uint64_t next = ctx->candidates[ctx->cursor++];
    logDebug("[Proxy Group] '{}' primary dial slow, racing against '{}'", name_, memberName(next));
    startAttempt(ctx, next);
  });
}

void SmartOutbound::onAttemptDone(const std::shared_ptr<DialCtx>& ctx, uint64_t k, uint64_t start,
                                  Result<StreamPtr> r, bool inside, const Trail& trail) {
  std::erase_if(ctx->pending, [k](const auto& p) { return p.first == k; });
  if (ctx->done) return;  // lost the race or the dial already failed: the stream closes here
  const uint64_t now = monotonicMs();
  const uint64_t took = now > start ? now - start : 0;
  if (r) {
    OkMark mark = makeOkMark(k, ctx->key);
    recordSuccess(k, took, inside);
    if (k != ctx->primary && allowLog(ctx->primary)) {
      if (ctx->pending.empty()) {
        logInfo("[Proxy Group] '{}' fallback: primary '{}' failed ({}) -> switched to '{}' ({}ms), target {}", name_,
                memberName(ctx->primary), errorName(ctx->lastError), memberName(k), took, ctx->target.toString());
      } else {
        logInfo("[Proxy Group] '{}' race: '{}' connected before primary '{}' ({}ms, primary still pending), target {}",
                name_, memberName(k), memberName(ctx->primary), took, ctx->target.toString());
      }
    }
    // Whoever is still connecting has lost: it took at least this long.
    for (const auto& [j, tj] : ctx->pending) {
      if (j >= states_.size()) continue;
      MemberState& s = states_[j];
      const uint32_t sample = static_cast<uint32_t>(std::clamp<uint64_t>(now > tj ? now - tj : 0, 1, 60000));
      s.ewma = s.ewma == 0 ? sample : smoothEwma(s.ewma, sample);
      ++s.attempts;
    }
    stickyRemember(ctx->key, k);
    if (ctx->path && k < memberNames_.size()) {
      ctx->path->push_back(memberNames_[k]);
      if (trail) ctx->path->insert(ctx->path->end(), trail->begin(), trail->end());
    }
    finishDial(ctx, verifyWrap(r.take(), std::move(mark)));
    return;
  }
  const Error e = r.error();
  recordFailure(k);
  stickyFail(ctx->key, k);
  ctx->lastError = e;
  if (k < states_.size() && allowLog(k)) {
    const MemberState& s = states_[k];
    logInfo("[Proxy Group] '{}' member '{}' dial failed: {} (consecutive fails {}, total {}/{}), target {}", name_,
            memberName(k), errorName(e), s.fails, s.failures, s.attempts, ctx->target.toString());
  }
  if (!ctx->pending.empty()) return;
  if (ctx->cursor < ctx->candidates.size() && ctx->attempts < kMaxAttempts) {
    startAttempt(ctx, ctx->candidates[ctx->cursor++]);
  } else {
    finishDial(ctx, ctx->lastError);
  }
}

void SmartOutbound::finishDial(const std::shared_ptr<DialCtx>& ctx, Result<StreamPtr> r) {
  if (ctx->done) return;
  ctx->done = true;
  openDials_.erase(ctx->id);
  if (loop_ && ctx->raceTimer) loop_->cancelTimer(ctx->raceTimer);
  ctx->raceTimer = 0;
  Completion done = std::move(ctx->completion);
  if (done) done(std::move(r));
}

SmartOutbound::OkMark SmartOutbound::makeOkMark(uint64_t k, const std::string& key) const {
  if (k >= states_.size() || k >= memberNames_.size()) return {};
  return {memberNames_[k], states_[k].fails, states_[k].lastSuccess, 0, key};
}

StreamPtr SmartOutbound::verifyWrap(StreamPtr stream, OkMark mark) {
  if (!stream || mark.member.empty()) return stream;
  for (size_t i = 0; i < memberNames_.size() && i < states_.size(); ++i) {
    if (memberNames_[i] != mark.member) continue;
    if (states_[i].lastSuccess != mark.lastSuccessBefore) mark.lastSuccessSet = states_[i].lastSuccess;
    break;
  }
  std::shared_ptr<bool> alive = alive_;
  return std::make_unique<VerifyStream>(std::move(stream), [this, alive, mark = std::move(mark)](Error e) {
    if (*alive) onVerifyFailed(mark, e);
  });
}

void SmartOutbound::onVerifyFailed(const OkMark& mark, Error e) {
  std::optional<uint64_t> found;
  for (size_t i = 0; i < memberNames_.size() && i < states_.size(); ++i)
    if (memberNames_[i] == mark.member) found = i;
  if (!found) return;
  const uint64_t k = *found;
  MemberState& s = states_[k];
  s.fails = std::max(s.fails, mark.failsBefore) + 1;
  ++s.failures;
  s.lastFail = monotonicMs();
  if (mark.lastSuccessSet != 0 && mark.lastSuccessSet == s.lastSuccess) s.lastSuccess = mark.lastSuccessBefore;
  if (!mark.key.empty()) stickyFail(mark.key, k);
  if (allowLog(k))
    logInfo("[Proxy Group] '{}' member '{}' dialed OK but failed before first byte: {} (consecutive fails {}, total "
            "{}/{}) — pooled/lazy dial success does not mean usable; recorded as failure",
            name_, mark.member, errorName(e), s.fails, s.failures, s.attempts);
}

}  // namespace quor

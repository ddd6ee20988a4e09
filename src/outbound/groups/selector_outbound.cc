#include "outbound/groups/selector_outbound.h"

#include <unordered_map>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "outbound/groups/group_members.h"
#include "transport/http/http_client.h"

namespace quor {

SelectorOutbound::SelectorOutbound(std::string name, std::vector<std::string> configured, SelectorMode mode,
                                   LbStrategy strategy)
    : name_(std::move(name)), configured_(std::move(configured)), balancer_(strategy) {
  settings_.mode = mode;
  settings_.strategy = strategy;
}

SelectorOutbound::~SelectorOutbound() {
  *alive_ = false;
  if (timer_ && loop_) loop_->cancelTimer(timer_);
  client_.reset();
  round_.reset();
}

void SelectorOutbound::resetMemberState() {
  delays_.assign(members_.size(), -1);
  failures_.assign(members_.size(), 0);
  lastGood_.assign(members_.size(), -1);
}

void SelectorOutbound::buildMembers(const OutboundIndex& index) {
  resolveGroupMembers(name_, configured_, index, this, memberNames_, members_);
  selected_ = 0;
  bestEstablished_ = false;
  resetMemberState();
  balancer_.rebuild(memberNames_);
  if (members_.empty()) {
    logWarn("[Proxy Group] '{}' has no valid members, traffic routed here will fail", name_);
  } else if (settings_.mode == SelectorMode::LoadBalance) {
    logInfo("[Proxy Group] '{}' ready, {} members, per-connection load-balanced via {}", name_, members_.size(),
            lbStrategyName(balancer_.strategy));
  } else {
    logInfo("[Proxy Group] '{}' ready, {} members, current selection '{}'", name_, members_.size(),
            memberNames_.front());
  }
}

void SelectorOutbound::rebuildMembers(const OutboundIndex& index) {
  const std::string remembered(selectedName());
  struct Saved {
    int32_t delay;
    uint32_t failures;
    int32_t lastGood;
  };
  std::unordered_map<std::string, Saved> snapshot;
  for (size_t i = 0; i < delays_.size() && i < memberNames_.size(); ++i) {
    snapshot.emplace(memberNames_[i], Saved{delays_[i], i < failures_.size() ? failures_[i] : 0,
                                            i < lastGood_.size() ? lastGood_[i] : -1});
  }
  const bool hadMembers = !members_.empty();
  resolveGroupMembers(name_, configured_, index, this, memberNames_, members_);
  if (round_) repointRound(*round_);
  resetMemberState();
  for (size_t i = 0; i < memberNames_.size(); ++i) {
    auto it = snapshot.find(memberNames_[i]);
    if (it == snapshot.end()) continue;
    delays_[i] = it->second.delay;
    failures_[i] = it->second.failures;
    lastGood_[i] = it->second.lastGood;
  }
  balancer_.rebuild(memberNames_);
  selected_ = 0;
  bool found = false;
  if (!remembered.empty()) {
    for (size_t i = 0; i < memberNames_.size(); ++i) {
      if (memberNames_[i] == remembered) {
        selected_ = i;
        found = true;
        break;
      }
    }
  }
  bestEstablished_ = bestEstablished_ && found;
  if (members_.empty()) logWarn("[Proxy Group] '{}' has no valid members, traffic routed here will fail", name_);
  // Configured while it had none, the group armed no timer: test the members
  // it has now, as configuring would have.
  if (!hadMembers && !members_.empty()) startFirstRound();
}

void SelectorOutbound::repointRound(TestRound& round) {
  std::unordered_map<std::string_view, Outbound*> now;
  for (size_t i = 0; i < memberNames_.size(); ++i) now.emplace(memberNames_[i], members_[i]);
  for (size_t k = 0; k < round.memberNames.size(); ++k) {
    auto it = now.find(round.memberNames[k]);
    round.members[k] = it == now.end() ? nullptr : it->second;
  }
}

std::string_view SelectorOutbound::selectedName() const {
  return selected_ < memberNames_.size() ? std::string_view(memberNames_[selected_]) : std::string_view();
}

std::string_view SelectorOutbound::current() const {
  return settings_.mode == SelectorMode::LoadBalance ? std::string_view() : selectedName();
}

std::string_view SelectorOutbound::savedSelection() const {
  return settings_.mode == SelectorMode::Select ? selectedName() : std::string_view();
}

bool SelectorOutbound::restoreSelection(std::string_view member) {
  if (settings_.mode != SelectorMode::Select || member.empty()) return false;
  for (size_t i = 0; i < memberNames_.size(); ++i) {
    if (memberNames_[i] == member) {
      selected_ = i;
      logInfo("[Proxy Group] '{}' restored selection '{}'", name_, member);
      return true;
    }
  }
  logWarn("[Proxy Group] '{}' saved selection '{}' is no longer in member list, keeping default '{}'", name_, member,
          selectedName());
  return false;
}

bool SelectorOutbound::select(std::string_view member) {
  switch (settings_.mode) {
    case SelectorMode::LoadBalance:
      logWarn("[Proxy Group] '{}' is a load-balance group, member selected per connection, manual switch not accepted",
              name_);
      return false;
    case SelectorMode::UrlTest:
    case SelectorMode::Fallback:
      logWarn("[Proxy Group] '{}' is a {} group, selection determined by latency test, manual switch not accepted",
              name_, selectorModeName(settings_.mode));
      return false;
    default: break;
  }
  for (size_t i = 0; i < memberNames_.size(); ++i) {
    if (memberNames_[i] == member) {
      selected_ = i;
      logInfo("[Proxy Group] '{}' switched to '{}'", name_, member);
      return true;
    }
  }
  return false;
}

bool SelectorOutbound::isAlive(uint64_t i) const {
  if (i >= delays_.size()) return false;
  if (delays_[i] != -1) return true;
  return i < lastGood_.size() && lastGood_[i] != -1 && i < failures_.size() &&
         failures_[i] < settings_.maxFailedTimes;
}

void SelectorOutbound::dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) {
  if (selected_ >= members_.size()) {
    done(Error::Route);
    return;
  }
  noteUse();
  uint64_t index = selected_;
  if (settings_.mode == SelectorMode::LoadBalance) {
    const bool noRoundYet = lastRound_ == 0;
    auto pick = balancer_.pick(target, [this, noRoundYet](uint64_t i) { return noRoundYet || isAlive(i); });
    if (!pick || *pick >= members_.size()) {
      done(Error::Route);
      return;
    }
    index = *pick;
    if (logEnabled(LogLevel::Debug)) {  // the target text costs more than the pick
      logDebug("[Proxy Group] '{}' {} → '{}'（{}）", name_, target.toString(), memberNames_[index],
               lbStrategyName(balancer_.strategy));
    }
  }
  if (path) path->push_back(memberNames_[index]);
  members_[index]->dialTraced(target, std::move(done), path);
}

PacketDialer* SelectorOutbound::packetDialer() {
  if (selected_ >= members_.size()) return nullptr;
  noteUse();
  return members_[selected_]->packetDialer();
}

}  // namespace quor

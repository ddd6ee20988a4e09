#include "outbound/groups/subnet_outbound.h"

#include <algorithm>

#include "core/log.h"
#include "outbound/groups/group_members.h"

namespace quor {

SubnetOutbound::SubnetOutbound(std::string name, std::string defaultPolicy, std::vector<Branch> branches,
                               const NetworkState* network)
    : name_(std::move(name)), defaultPolicy_(std::move(defaultPolicy)), branches_(std::move(branches)),
      network_(network) {}

size_t SubnetOutbound::resolveBranches(const OutboundIndex& index) {
  std::vector<std::string> wanted;
  auto add = [&wanted](const std::string& n) {
    if (!n.empty() && std::find(wanted.begin(), wanted.end(), n) == wanted.end()) wanted.push_back(n);
  };
  add(defaultPolicy_);
  for (const Branch& b : branches_) add(b.policy);
  resolveGroupMembers(name_, wanted, index, this, boundNames_, bound_);
  if (!defaultPolicy_.empty() && findPolicy(defaultPolicy_)) {
    std::string chosen;
    chooseBranch(&chosen);
    logInfo("[Proxy Group] '{}' ready, {} network branches, current '{}'", name_, branches_.size(), chosen);
  } else {
    logWarn("[Proxy Group] '{}' default{}, traffic that matches no branch will fail", name_,
            defaultPolicy_.empty() ? std::string(" not set") : " '" + defaultPolicy_ + "' unavailable");
  }
  return bound_.size();
}

Outbound* SubnetOutbound::findPolicy(std::string_view policy) const {
  for (size_t i = 0; i < boundNames_.size(); ++i)
    if (boundNames_[i] == policy) return bound_[i];
  return nullptr;
}

std::string_view SubnetOutbound::currentBranch() const {
  std::string_view chosen = defaultPolicy_;
  if (network_) {
    for (const Branch& b : branches_) {
      if (!NetCondition::matchesPattern(b.condition, *network_)) continue;
      if (findPolicy(b.policy)) chosen = b.policy;
      break;  // only the first matching branch counts
    }
  }
  return !chosen.empty() && findPolicy(chosen) ? chosen : std::string_view();
}

Outbound* SubnetOutbound::chooseBranch(std::string* chosenName) const {
  std::string_view chosen = currentBranch();
  if (chosen.empty()) return nullptr;
  if (chosenName) *chosenName = std::string(chosen);
  return findPolicy(chosen);
}

void SubnetOutbound::dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) {
  std::string chosen;
  Outbound* p = chooseBranch(&chosen);
  if (!p) {
    done(Error::Route);
    return;
  }
  if (path) path->push_back(chosen);
  p->dialTraced(target, std::move(done), path);
}

PacketDialer* SubnetOutbound::packetDialer() {
  Outbound* p = chooseBranch();
  return p ? p->packetDialer() : nullptr;
}

}  // namespace quor

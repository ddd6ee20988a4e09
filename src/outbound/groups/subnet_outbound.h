// A group that picks its policy by the network the machine is on: the first
// branch whose condition matches the current network, else the default. The
// choice is made at every dial, so a network change needs no notification.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "outbound/outbound.h"
#include "outbound/outbound_index.h"
#include "rules/net_condition.h"

namespace quor {

class SubnetOutbound final : public Outbound {
 public:
  struct Branch {
    NetCondition condition;
    std::string policy;
  };

  SubnetOutbound(std::string name, std::string defaultPolicy, std::vector<Branch> branches,
                 const NetworkState* network);

  void dial(const Endpoint& target, Completion done) override { dialTraced(target, std::move(done), nullptr); }
  std::string_view name() const override { return name_; }
  PacketDialer* packetDialer() override;
  void dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) override;
  std::string_view current() const override { return currentBranch(); }

  // Answers the number of bound policies.
  size_t resolveBranches(const OutboundIndex& index);
  Outbound* chooseBranch(std::string* chosenName = nullptr) const;
  Outbound* findPolicy(std::string_view policy) const;
  std::string_view currentBranch() const;

  const std::vector<std::string>& boundNames() const { return boundNames_; }
  const std::vector<Branch>& branches() const { return branches_; }
  const std::string& defaultPolicy() const { return defaultPolicy_; }

 private:
  std::string name_;
  std::string defaultPolicy_;
  std::vector<Branch> branches_;
  const NetworkState* network_;
  std::vector<std::string> boundNames_;
  std::vector<Outbound*> bound_;
};

}  // namespace quor

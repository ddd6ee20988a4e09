// One policy a rule, a group or the control plane can name: a proxy, a
// group, "DIRECT" or "REJECT".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dialer.h"

namespace quor {

class Outbound {
 public:
  using Completion = Dialer::Completion;

  virtual ~Outbound() = default;
  // Connects to target through this policy; done runs exactly once, maybe
  // before dial returns.
  virtual void dial(const Endpoint& target, Completion done) = 0;
  virtual std::string_view name() const = 0;
  // Null: the policy carries no UDP.
  virtual PacketDialer* packetDialer() { return nullptr; }
  // Selector and subnet groups append the member they chose to path.
  virtual void dialTraced(const Endpoint& target, Completion done, std::vector<std::string>* path) {
    dial(target, std::move(done));
  }
  // Drops pooled and shared sessions to the server.
  virtual void dropSessions() {}
  // True when the outbound measures its own latency and will call done once
  // (ms, negative on failure); false tells the caller to run its HTTP test.
  virtual bool probe(uint32_t timeoutMs, bool unifiedDelay, std::function<void(int)> done) { return false; }
  // Replaced by a reload, or the device went to sleep: close idle pooled
  // sessions; connections in use keep running. May run more than once.
  virtual void retire() {}
  // A group's member in use; empty for everything else.
  virtual std::string_view current() const { return {}; }
};

}  // namespace quor

#include "app/reply_source_map.h"

#include <algorithm>

#include "core/ip_addr.h"
#include "core/monotonic_clock.h"

namespace quor::app {
namespace {

std::string endpointKey(const Endpoint& e) { return e.ip + ":" + std::to_string(e.port); }

}  // namespace

void ReplySourceMap::clear() {
  sentTo_.clear();
  if (timer_ && loop_) loop_->cancelTimer(timer_);
  timer_ = 0;
}

void ReplySourceMap::armSweep() {
  if (timer_ || sentTo_.empty() || !loop_) return;
  timer_ = loop_->addTimer(60000, [this] {
    timer_ = 0;
    uint64_t at = monotonicMs();
    for (auto it = sentTo_.begin(); it != sentTo_.end();) {
      auto& l = it->second;
      l.erase(std::remove_if(l.begin(), l.end(), [at](const auto& s) { return at - s.lastMs >= kIdleMs; }), l.end());
      it = l.empty() ? sentTo_.erase(it) : std::next(it);
    }
    armSweep();
  });
}

void ReplySourceMap::remember(const Endpoint& client, const Endpoint& original, const Endpoint& target) {
  uint64_t now = monotonicMs();
  const bool fake = !(target == original);
  std::string key = endpointKey(client);
  if (sentTo_.size() >= kClients && !sentTo_.count(key)) sentTo_.clear();
  auto& list = sentTo_[key];
  for (auto& s : list) {
    if (s.original == original) {
      s.lastMs = now;
      s.fake = fake;
      if (s.host != target.host) s.realIp.clear();
      s.host = fake ? target.host : std::string();
      return;
    }
  }
  if (list.size() >= kPerClient) {
    list.erase(std::min_element(list.begin(), list.end(),
                                [](const auto& a, const auto& b) { return a.lastMs < b.lastMs; }));
  }
  list.push_back({original, fake, now, fake ? target.host : std::string(), {}});
  armSweep();
}

void ReplySourceMap::rememberResolved(const Endpoint& client, const Endpoint& resolved) {
  auto it = sentTo_.find(endpointKey(client));
  if (it == sentTo_.end()) return;
  for (auto& s : it->second)
    if (s.fake && s.host == resolved.host && s.original.port == resolved.port) s.realIp = resolved.ip;
}

Endpoint ReplySourceMap::replySource(const Endpoint& client, const Endpoint& sender) const {
  auto it = sentTo_.find(endpointKey(client));
  if (it == sentTo_.end()) return sender;
  const SentTo* byAddress = nullptr;
  const SentTo* byPort = nullptr;
  for (const auto& s : it->second) {
    if (!s.fake && sameAddressAndPort(s.original, sender)) return sender;
    if (!s.fake || s.original.port != sender.port) continue;
    // A reply names the real host (or, through some proxies, the name).
    bool same = (!s.realIp.empty() && sameIpAddress(s.realIp, sender.ip)) ||
                (!sender.host.empty() && s.host == sender.host);
    // On equal times the later entry is the later send.
    if (same && (!byAddress || s.lastMs >= byAddress->lastMs)) byAddress = &s;
    if (!byPort || s.lastMs >= byPort->lastMs) byPort = &s;
  }
  if (byAddress) return byAddress->original;
  return byPort ? byPort->original : sender;
}

}  // namespace quor::app

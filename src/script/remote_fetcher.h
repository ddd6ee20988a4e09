// Keeps the disk cache of remote scripts filled and fresh: a due check now
// and every hour, at most one download per URL a minute, and one report
// (onChanged) when a batch of downloads changed a cached script.
// Event-loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/event_loop.h"
#include "script/script_rules.h"
#include "script/services.h"

namespace quor::script {

constexpr uint64_t kRemoteRecheckMs = 3600000;
constexpr uint64_t kRemoteRetryMs = 60000;
constexpr uint32_t kRemoteFetchTimeoutMs = 30000;

class RemoteFetcher {
 public:
  RemoteFetcher(EventLoop& loop, Services& services);
  ~RemoteFetcher();
  RemoteFetcher(const RemoteFetcher&) = delete;
  RemoteFetcher& operator=(const RemoteFetcher&) = delete;

  void sync(std::vector<Remote> remotes, std::function<void()> onChanged);
  // No download in flight.
  bool idle() const { return inFlight_.empty(); }

 private:
  void dueCheck();
  void fetch(const Remote& remote);
  void doneOne();

  EventLoop& loop_;
  Services& services_;
  std::vector<Remote> remotes_;
  std::function<void()> onChanged_;
  std::unordered_set<std::string> inFlight_;
  std::unordered_map<std::string, uint64_t> lastAttempt_;
  bool changed_ = false;
  uint64_t hourlyTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor::script

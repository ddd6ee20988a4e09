// The "underlying-proxy" chain of one proxy: missing, built-in, self and
// cyclic targets, and chains deeper than any real one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"

namespace quor {

// Proxies dialed beneath one proxy, at most. Real chains are two or three
// deep; each hop is a live connection and a frame of every dial.
constexpr uint32_t kMaxUnderlyingHops = 16;

struct ChainIssue {
  std::string name;     // the checked proxy
  std::string message;
  bool fatal = false;   // the proxy must not be built
};

std::string_view underlyingProxyOf(const OutboundCfg& proxy);
bool isBuiltinPolicy(std::string_view name);

// Every chain of one configuration, worked out at once in time linear in
// its proxies, groups and members (no recursion, so any depth is safe).
// Holds pointers into `config`, which must outlive it unchanged.
class UnderlyingChains {
 public:
  explicit UnderlyingChains(const Config& config);
  std::optional<ChainIssue> check(const OutboundCfg& proxy) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  uint32_t nodeOf(std::string_view name) const;
  bool reaches(uint32_t from, uint32_t to) const;
  std::string cyclePath(uint32_t self, uint32_t target) const;

  uint32_t proxyCount_ = 0;  // nodes [0, proxyCount_) are proxies, the rest groups
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, uint32_t> byName_;
  std::vector<const OutboundCfg*> proxies_;
  std::vector<uint32_t> edgeStart_, edges_;  // out-edges of node n: [edgeStart_[n], edgeStart_[n + 1])
  std::vector<uint32_t> comp_;               // strongly connected component of each node
  std::vector<uint8_t> cyclic_;              // the node lies on a cycle
  std::vector<uint32_t> hops_;               // deepest chain beneath, capped at kMaxUnderlyingHops + 1
  // Per node of a cycle: the next node of a shortest way to its component's
  // root, and the node before it on a shortest way from the root.
  std::vector<uint32_t> root_, toRoot_, fromRoot_, fromRootDepth_;
};

// While one lives, checkUnderlying(config, ...) on this thread answers from
// it instead of working the whole configuration out again for every proxy.
class UnderlyingChainScope {
 public:
  explicit UnderlyingChainScope(const Config& config);
  ~UnderlyingChainScope();
  UnderlyingChainScope(const UnderlyingChainScope&) = delete;
  UnderlyingChainScope& operator=(const UnderlyingChainScope&) = delete;

 private:
  const Config* config_;
  UnderlyingChains chains_;
  const Config* prevConfig_;
  const UnderlyingChains* prevChains_;
};

// One proxy's chain. Inside an UnderlyingChainScope of `config` this is a
// look-up; outside it works the configuration out for this one call.
std::optional<ChainIssue> checkUnderlying(const Config& config, const OutboundCfg& proxy);

}  // namespace quor

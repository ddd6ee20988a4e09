// The shell's side of fake IP: creating the pool from the profile, mapping a
// fake destination back to its domain before routing, and keeping the
// mapping table in the state table "fakeip" across runs.
#pragma once

#include <string_view>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "config/config.h"
#include "core/endpoint.h"
#include "dns/fake_ip_pool.h"

namespace quor::app {

class StateStore;

// Shared by the TUN, diversion and Shadowsocks handlers.
struct FakeIpContext {
  FakeIpPool* pool = nullptr;
  std::unordered_set<std::string> reportedStale;  // at most 256
};

struct FakeIpSaveContext {
  FakeIpPool* pool = nullptr;
  StateStore* store = nullptr;
  std::string cacheId;
};

// False when the TUN address prefix and the fake-IP range overlap (either
// containing the other's network address); unparsable texts count as separate.
bool fakeIpRangeSeparate(std::string_view tunAddress, std::string_view fakeIpRange);

// Whether the DNS side hands out fake IPs: [Tun] fake-ip, or [Divert]
// hijack-dns while diversion is on (hijack-dns alone, with diversion off,
// must not override fake-ip = false).
bool fakeIpEnabled(const Config& config);

// The pool for [Tun] fake-ip-range (limit 65,536) with always-real-ip set;
// none, with the error logged, when the range is invalid (start-up ends).
std::unique_ptr<FakeIpPool> createFakeIpPool(const Config& config);

// Loads table "fakeip" into the pool; the number of mappings restored.
size_t restoreFakeIpTable(FakeIpPool& pool, StateStore& store, const std::string& cacheId);

// The target to route; none for a stale fake IP (in the range, unmapped).
std::optional<Endpoint> resolveFakeTarget(FakeIpContext& ctx, const Endpoint& target);

// Writes table "fakeip" when the mappings changed; false when a write failed
// (the pool stays dirty so the next timer or the shutdown retries).
bool saveFakeIpTable(FakeIpSaveContext& ctx);

// The control plane's flush: empties the pool, saves, returns the count.
size_t flushFakeIpTable(FakeIpSaveContext& ctx);

}  // namespace quor::app

#include "app/fakeip_wiring.h"

#include <nlohmann/json.hpp>

#include "app/state_store.h"
#include "core/ip_prefix.h"
#include "core/log.h"

namespace quor::app {

bool fakeIpRangeSeparate(std::string_view tunAddress, std::string_view fakeIpRange) {
  IpPrefix a, r;
  if (!IpPrefix::parse(tunAddress, a) || !IpPrefix::parse(fakeIpRange, r)) return true;
  if (a.ipv6 != r.ipv6) return true;
  return !a.contains(r.addr, r.ipv6) && !r.contains(a.addr, a.ipv6);
}

bool fakeIpEnabled(const Config& config) {
  return config.tun.fakeIp || (config.divert.enable && config.divert.hijackDns);
}

std::unique_ptr<FakeIpPool> createFakeIpPool(const Config& config) {
  const std::string& range = config.tun.fakeIpRange;
  if (!fakeIpRangeSeparate(config.tun.address, range)) {
    logError("[Tun] address '{}' and fake-ip-range '{}' overlap \xE2\x80\x94 fake IPs will collide with the "
             "interface/DNS addresses; separate them (defaults: 172.19.0.1/24 + 198.18.0.0/15)",
             config.tun.address, range);
    return nullptr;
  }
  auto pool = std::make_unique<FakeIpPool>(range, 65536);
  if (!pool->valid()) {
    logError("Fake-IP range '{}' is invalid", range);
    return nullptr;
  }
  if (fakeIpEnabled(config))
    logInfo("Fake-IP enabled (range {})", range);
  else
    logDebug("Fake-IP pool ready (range {}) \xE2\x80\x94 not enabled in config, reserved for runtime TUN hot-start", range);
  if (!config.general.alwaysRealIp.empty()) {
    pool->setAlwaysRealIp(config.general.alwaysRealIp);
    logInfo("[fake-ip] always-real-ip: {} rule(s) \xE2\x80\x94 matching domains get a real DNS response, no fake IP",
            config.general.alwaysRealIp.size());
  }
  return pool;
}

size_t restoreFakeIpTable(FakeIpPool& pool, StateStore& store, const std::string& cacheId) {
  auto text = store.load("fakeip");
  if (!text) return 0;
  StateTables tables;
  if (!parseStateFile(*text, cacheId, tables)) return 0;
  const StateTables::Table* map = tables.find("map");
  if (!map) return 0;
  std::vector<std::pair<uint64_t, std::string>> entries;
  for (const auto& [key, domain] : *map) {
    if (key.empty() || key.size() > 19) continue;
    uint64_t index = 0;
    bool digits = true;
    for (char c : key) {
      if (c < '0' || c > '9') digits = false;
      else index = index * 10 + uint64_t(c - '0');
    }
    if (digits) entries.emplace_back(index, domain);
  }
  size_t n = pool.restore(std::move(entries));
  if (n) logInfo("[fake-ip] restored {} mapping(s)", n);
  return n;
}

std::optional<Endpoint> resolveFakeTarget(FakeIpContext& ctx, const Endpoint& target) {
  if (!ctx.pool || target.ip.empty()) return target;
  if (auto domain = ctx.pool->domainOf(target.ip)) return Endpoint::fromHost(std::move(*domain), target.port);
  if (ctx.pool->contains(target.ip)) {
    if (ctx.reportedStale.size() < 256 && ctx.reportedStale.insert(target.ip).second)
      logInfo("[fake-ip] {} is a stale fake IP (no mapping; client cached it from an earlier session), rejected "
              "so the client re-resolves",
              target.toString());
    return std::nullopt;
  }
  return target;
}

bool saveFakeIpTable(FakeIpSaveContext& ctx) {
  if (!ctx.pool || !ctx.store || !ctx.pool->takeDirty()) return true;
  StateTables::Table map;
  for (auto& [index, domain] : ctx.pool->snapshot()) map.emplace(std::to_string(index), domain);
  StateTables tables;
  tables.set("map", std::move(map));
  if (ctx.store->save("fakeip", buildStateFile(tables, ctx.cacheId))) return true;
  logWarn("[fake-ip] mapping table could not be saved to disk");
  // Keep the change pending: the next timer or the shutdown writes it again.
  ctx.pool->markDirty();
  return false;
}

size_t flushFakeIpTable(FakeIpSaveContext& ctx) {
  if (!ctx.pool) return 0;
  size_t n = ctx.pool->flush();
  saveFakeIpTable(ctx);
  logInfo("[fake-ip] mapping table flushed: {} entr(ies)", n);
  return n;
}

}  // namespace quor::app

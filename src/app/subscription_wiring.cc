#include "app/subscription_wiring.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/rule_set_wiring.h"
#include "config/config.h"
#include "config/config_diff.h"
#include "config/proxy_group_section.h"
#include "core/event_loop.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/url_util.h"
#include "core/wall_clock.h"
#include "subscription/subscription_import.h"
#include "transport/http/http_client.h"

namespace quor::app {

namespace {

const ProxyGroupCfg* groupNamed(const Config& cfg, std::string_view name) {
  for (const ProxyGroupCfg& g : cfg.proxyGroups)
    if (g.name == name) return &g;
  return nullptr;
}

std::string param(const ProxyGroupCfg& g, const char* key) {
  auto it = g.params.find(key);
  return it == g.params.end() ? std::string() : it->second;
}

uint64_t lastWriteMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return uint64_t(st.st_mtim.tv_sec) * 1000 + uint64_t(st.st_mtim.tv_nsec) / 1000000;
}

void dropInFlight(std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it != list.end()) list.erase(it);
}

}  // namespace

std::string subscriptionSourceOf(const Config& cfg, std::string_view name) {
  const ProxyGroupCfg* g = groupNamed(cfg, name);
  return g ? param(*g, "external") : std::string();
}

std::vector<control::ControlFacade::ProxyProviderInfo> listSubscriptionProviders(const SubscriptionContext& ctx) {
  std::vector<control::ControlFacade::ProxyProviderInfo> out;
  if (!ctx.config) return out;
  for (const ProxyGroupCfg& g : ctx.config->proxyGroups) {
    std::string source = param(g, "external");
    if (source.empty()) continue;
    control::ControlFacade::ProxyProviderInfo info;
    info.name = g.name;
    info.url = redactUrl(source);
    info.cachePath = subscription::subCachePath(source);
    for (const OutboundCfg& p : ctx.config->proxies)
      if (p.provider == source) info.proxies.push_back(p);
    info.updatedAt = lastWriteMs(info.cachePath);
    info.updating = std::find(ctx.inFlight->begin(), ctx.inFlight->end(), g.name) != ctx.inFlight->end();
    if (ctx.infos) {
      if (auto it = ctx.infos->find(source); it != ctx.infos->end() && it->second.valid) {
        info.upload = it->second.upload;
        info.download = it->second.download;
        info.total = it->second.total;
        info.expire = it->second.expire;
        info.hasUsage = true;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

bool refreshSubscription(SubscriptionContext& ctx, const std::string& name, std::function<void(bool)> done) {
  if (!ctx.config || !ctx.loop) return false;
  std::string source = subscriptionSourceOf(*ctx.config, name);
  if (source.empty()) return false;
  if (std::find(ctx.inFlight->begin(), ctx.inFlight->end(), name) != ctx.inFlight->end()) return false;

  if (!subscription::isHttpSource(source)) {
    std::string body;
    // Usable means it imports at least one entry, as for a fetched body.
    const subscription::SubFileRead got = subscription::readSubscriptionFile(source, body);
    bool read = got == subscription::SubFileRead::Ok;
    std::string why;
    bool usable = read && subscription::bodyIsUsable(body, &why);
    logInfo("[subscription] re-reading local source '{}' <- {}", name, subscription::subscriptionLogName(source));
    if (got == subscription::SubFileRead::TooLarge)
      logWarn("[subscription] '{}' update failed: local source is over the {} byte limit", name,
              subscription::kMaxSubscriptionBodyBytes);
    else if (got == subscription::SubFileRead::NotRegular)
      logWarn("[subscription] '{}' update failed: local source is not a regular file", name);
    else if (!read) logWarn("[subscription] '{}' update failed: local source could not be read", name);
    else if (!usable) logWarn("[subscription] '{}' update failed: {}", name, why);
    ctx.loop->addTimer(0, [done = std::move(done), usable] {
      if (done) done(usable);
    });
    return true;
  }

  Dialer* dialer = source.rfind("https://", 0) == 0 ? ctx.tls : ctx.plain;
  if (!dialer || !ctx.client) return false;
  const ProxyGroupCfg* g = groupNamed(*ctx.config, name);
  const std::string managed = ctx.config->general.managedConfig;
  ctx.inFlight->push_back(name);
  HttpClient::Options options;
  options.userAgent = param(*g, "ua");
  options.captureHeaders = {"subscription-userinfo"};
  options.maxBodyBytes = subscription::kMaxSubscriptionBodyBytes;
  const std::string url = subscription::splitSubUrlCredentials(source, g->params, managed);
  logInfo("[subscription] re-fetching '{}' <- {}", name, subscription::subscriptionLogName(source));
  auto buffer = std::make_shared<std::string>();
  std::weak_ptr<std::vector<std::string>> inFlight = ctx.inFlight;
  subscription::SubInfoTable* infos = ctx.infos;
  ctx.client->get(
      *dialer, url, [buffer](std::span<const uint8_t> chunk) { buffer->append(chunk.begin(), chunk.end()); },
      [inFlight, infos, buffer, source, name, done = std::move(done)](Result<HttpClient::Response> r) {
        if (auto list = inFlight.lock()) dropInFlight(*list, name);
        bool ok = false;
        if (!r) {
          logWarn("[subscription] '{}' update failed: {}", name, errorName(r.error()));
        } else if (r.value().status != 200) {
          std::string hint = subscription::subFetchHint(r.value().status);
          logWarn("[subscription] '{}' update failed: HTTP {}{}", name, r.value().status,
                  hint.empty() ? "" : ": " + hint);
        } else if (std::string why; !subscription::bodyIsUsable(*buffer, &why)) {
          // A login page or an error document never replaces the last good copy.
          logWarn("[subscription] '{}' update failed: {}", name, why);
        } else {
          const auto& headers = r.value().headers;
          if (auto h = headers.find("subscription-userinfo"); h != headers.end() && infos) {
            subscription::SubInfo info;
            if (subscription::parseSubscriptionUserinfo(h->second, info)) (*infos)[source] = info;
          }
          if (writeFileAtomic(subscription::subCachePath(source), *buffer)) {
            logInfo("[subscription] '{}' updated ({} bytes written to cache)", name, buffer->size());
            ok = true;
          } else {
            logWarn("[subscription] '{}' update failed: cache file could not be written", name);
          }
        }
        if (done) done(ok);
      },
      std::move(options));
  return true;
}

void installSubscriptionHandlers(AppControlFacade& facade, SubscriptionContext& ctx) {
  facade.proxyProvidersHandler = [&ctx] { return listSubscriptionProviders(ctx); };
  facade.proxyProviderRefreshHandler = [&ctx](const std::string& name, std::function<void(bool)> done) {
    return refreshSubscription(ctx, name, std::move(done));
  };
}

void installRuleSetProviderHandlers(AppControlFacade& facade, RuleSetContext& ctx) {
  facade.ruleProvidersHandler = [&ctx] {
    std::vector<control::ControlFacade::RuleProviderInfo> out;
    if (!ctx.downloader) return out;
    for (const RuleProviderInfo& r : ctx.downloader->providerInfo()) {
      control::ControlFacade::RuleProviderInfo info;
      info.name = r.name;
      info.url = r.url;
      info.cachePath = r.path;
      info.bytes = r.bytes;
      info.rules = r.rules;
      info.updatedAt = r.updatedAtMs > 0 ? uint64_t(r.updatedAtMs) : 0;
      info.loaded = r.loaded;
      info.updating = r.updating;
      out.push_back(std::move(info));
    }
    return out;
  };
  facade.ruleProviderRefreshHandler = [&ctx](const std::string& name, std::function<void(bool)> done) {
    return ctx.downloader ? ctx.downloader->update(name, std::move(done)) : false;
  };
}

void checkDueUpdates(DueCheckContext& ctx) {
  if (!ctx.config || !ctx.facade) return;
  if (ctx.asleep && *ctx.asleep) return;
  const uint64_t now = ctx.now ? ctx.now() : uint64_t(std::max<int64_t>(wallClockMs(), 0));
  std::vector<std::string> seen;
  auto lastOf = [&ctx](const std::string& url) {
    auto it = ctx.lastAttempt.find(url);
    return it == ctx.lastAttempt.end() ? uint64_t(0) : it->second;
  };

  std::vector<control::ControlFacade::ProxyProviderInfo> providers = ctx.facade->listProxyProviders();
  for (const ProxyGroupCfg& g : ctx.config->proxyGroups) {
    uint32_t interval = updateIntervalOf(g);
    if (interval == 0) continue;
    auto p = std::find_if(providers.begin(), providers.end(),
                          [&g](const control::ControlFacade::ProxyProviderInfo& i) { return i.name == g.name; });
    if (p == providers.end()) continue;
    seen.push_back(p->url);
    if (p->updating) continue;
    if (!isRefreshDue(interval, p->updatedAt, lastOf(p->url), now)) continue;
    ctx.lastAttempt[p->url] = now;
    logInfo("[subscription] '{}' is due for auto-update (interval {} s)", g.name, interval);
    ctx.facade->refreshProviderAndReload("proxies", g.name, true, nullptr);
  }

  if (const uint32_t interval = ctx.config->general.rulesetUpdateInterval; interval != 0) {
    for (const control::ControlFacade::RuleProviderInfo& r : ctx.facade->listRuleProviders()) {
      if (r.url.empty()) continue;
      seen.push_back(r.url);
      if (r.updating) continue;
      if (!isRefreshDue(interval, r.updatedAt, lastOf(r.url), now)) continue;
      ctx.lastAttempt[r.url] = now;
      logInfo("[ruleset] '{}' is due for auto-update (interval {} s)", r.name, interval);
      ctx.facade->refreshProviderAndReload("rules", r.name, false, nullptr);
    }
  }

  for (auto it = ctx.lastAttempt.begin(); it != ctx.lastAttempt.end();) {
    if (std::find(seen.begin(), seen.end(), it->first) == seen.end()) it = ctx.lastAttempt.erase(it);
    else ++it;
  }
}

}  // namespace quor::app

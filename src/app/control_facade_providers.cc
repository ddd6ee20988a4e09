#include "app/control_facade_impl.h"

namespace quor::app {

std::vector<AppControlFacade::ProxyProviderInfo> AppControlFacade::listProxyProviders() const {
  return proxyProvidersHandler ? proxyProvidersHandler() : std::vector<ProxyProviderInfo>{};
}

std::vector<AppControlFacade::RuleProviderInfo> AppControlFacade::listRuleProviders() const {
  return ruleProvidersHandler ? ruleProvidersHandler() : std::vector<RuleProviderInfo>{};
}

bool AppControlFacade::refreshProviderAndReload(const std::string& kind, const std::string& name, bool reload,
                                             std::function<void(bool ok, bool reloaded)> done) {
  const bool rules = kind == "rules";
  const bool reloadAfter = reload && !rules;
  const ProviderRefresh& handler = rules ? ruleProviderRefreshHandler : proxyProviderRefreshHandler;
  if (!handler) return false;
  auto finished = [this, kind, name, reloadAfter, done = std::move(done)](bool ok) {
    bool reloaded = false;
    if (ok && reloadAfter && reloadHandler) {
      ReloadReport report = reloadHandler("");
      reloaded = report.ok && !report.unchanged;
    }
    if (providerUpdatedHook) providerUpdatedHook(kind, name, ok, reloaded);
    if (done) done(ok, reloaded);
  };
  return handler(name, std::move(finished));
}

}  // namespace quor::app

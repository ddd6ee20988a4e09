// Profile text and module lines: the whole profile parser, then the same
// bytes applied as a module over a small profile, the merge's final pass and
// the router built from the result.
#include <cstdint>
#include <memory>
#include <string_view>

#include "config/group_expansion.h"
#include "config/module_merge.h"
#include "config/profile_loader.h"
#include "config/proxy_override.h"
#include "core/config_diagnostics.h"
#include "rules/build_rule_router.h"
#include "rules/mmdb_reader.h"
#include "rules/net_condition.h"

namespace {

constexpr std::string_view kBase =
    "[General]\nsocks-listen = 127.0.0.1:1080\ndns-server = 127.0.0.1\n"
    "[Proxy]\nhk = socks5, 127.0.0.1, 1081\n"
    "[Proxy Group]\nProxy = select, hk, DIRECT\n"
    "[Rule]\nDOMAIN-SUFFIX,a.test,Proxy\nFINAL,DIRECT\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quor::ConfigDiagnostics quiet;  // warnings are collected, not printed
  auto parsed = parseProfile(text);
  if (parsed.hasValue()) {
    Config cfg = parsed.take();
    applyProxyOverrides(cfg);
    std::shared_ptr<RuleRouter> router;
    MmdbReader noDb;
    NetworkState net;
    buildRuleRouter({&noDb, &noDb, &net}, router, cfg);
  }
  ModuleProfile profile;
  auto base = parseProfile(kBase);
  if (!base.hasValue()) return 0;
  static_cast<Config&>(profile) = base.take();
  if (applyModule(profile, "/m/fuzz.module", text).empty()) {
    profile.computeFinalValues();
    expandProxyGroups(profile.proxyGroups, profile.proxies);
  }
  return 0;
}

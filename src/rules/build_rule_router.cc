#include "rules/build_rule_router.h"

#include "config/profile_syntax.h"
#include "core/config_diagnostics.h"
#include "core/log.h"
#include "rules/mmdb_reader.h"
#include "core/printable_text.h"

namespace quor {

void buildRuleRouter(const RouterReaders& readers, std::shared_ptr<RuleRouter>& out, const Config& profile) {
  auto router = std::make_shared<RuleRouter>();
  bool geo = readers.geoIp && readers.geoIp->isOpen();
  if (geo) router->setCountryDb(readers.geoIp);
  if (readers.asn && readers.asn->isOpen()) router->setAsnDb(readers.asn);
  router->setNetwork(readers.network);

  const GeneralCfg& g = profile.general;
  const std::pair<const char*, const std::string*> listeners[] = {
      {"socks-in", &g.socksListen}, {"http-in", &g.httpListen},     {"mixed-in", &g.mixedListen},
      {"ss-in", &g.ssListen},       {"tproxy-in", &g.tproxyListen},
  };
  for (const auto& [name, listen] : listeners) {
    std::string host;
    uint16_t port = 0;
    if (!listen->empty() && parseHostPort(*listen, host, port)) router->setInboundPort(name, port);
  }

  for (const RuleCfg& r : profile.rules) {
    auto kind = parseRuleKind(r.kind);
    if (!kind) {
      logWarn("rule type '{}' is not yet supported, skipped", shownValue(r.kind));
      continue;
    }
    router->addRule(*kind, r.value, r.policy, r.noResolve);
  }
  // A path that failed to load is warned about where it is opened.
  if (!geo && g.geoipDb.empty() && router->geoIpRuleCount() > 0)
    logWarn("{} GEOIP rule(s) will never match: no geoip-db is set in [General]", router->geoIpRuleCount());
  logInfo("routing ready: {} rule(s){}", router->ruleCount(), geo ? " (GeoIP loaded)" : "");
  out = std::move(router);
}

std::shared_ptr<RuleRouter> buildRuleSetRouter(const Config& profile) {
  ConfigDiagnostics quiet;
  auto router = std::make_shared<RuleRouter>();
  for (const RuleCfg& r : profile.rules) {
    auto kind = parseRuleKind(r.kind);
    if (!kind || (*kind != RuleKind::RuleSet && *kind != RuleKind::And && *kind != RuleKind::Or &&
                  *kind != RuleKind::Not))
      continue;
    router->addRule(*kind, r.value, r.policy, r.noResolve);
  }
  return router;
}

std::string RuleLineCheck::check(const RuleCfg& rule) {
  size_t before = scratch_.ruleCount();
  auto kind = parseRuleKind(rule.kind);
  if (kind && !rule.value.empty()) {
    ConfigDiagnostics quiet;
    scratch_.addRule(*kind, rule.value, rule.policy, rule.noResolve);
  }
  return scratch_.ruleCount() > before ? std::string() : std::string("invalid or unsupported routing rule");
}

}  // namespace quor

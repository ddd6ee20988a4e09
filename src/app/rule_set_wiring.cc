#include "app/rule_set_wiring.h"

#include "config/config.h"
#include "core/log.h"
#include "dns/policy_resolver.h"
#include "rules/hot_router.h"
#include "rules/rule_router.h"
#include "transport/tls/tls_dialer.h"
#include "core/printable_text.h"

namespace quor::app {

void startRuleSetDownloads(RuleSetContext& ctx) {
  std::vector<RuleSetDownloader::LoadedSet> kept;
  if (ctx.downloader) kept = ctx.downloader->loadedSets();
  ctx.downloader.reset();
  ctx.tlsDialer.reset();
  ctx.outboundDialer.reset();
  ctx.downloadDialer = ctx.internalTcp;
  ctx.tlsReady = nullptr;
  std::shared_ptr<RuleRouter> router = ctx.router->current();
  if (!router || router->remoteSets().empty()) {
    ctx.policyResolver->releaseHeld();
    return;
  }
  std::string policy = ctx.config->general.rulesetProxy;
  const bool explicitPolicy = !policy.empty();
  if (!explicitPolicy) {
    for (const auto& rule : router->rules()) {
      if (rule.kind == RuleKind::Match) {
        policy = rule.policy;
        break;
      }
    }
  }
  if (!policy.empty()) {
    auto it = ctx.outbounds->find(policy);
    Outbound* ob = it == ctx.outbounds->end() ? nullptr : it->second;
    if (ob && ob->name() == "REJECT") {
      logWarn("rule set outbound '{}' is REJECT, which means they can never be downloaded; falling back to direct",
              policy);
    } else if (ob && policy == "DIRECT") {
      logDebug("remote RULE-SET downloading direct");
    } else if (ob) {
      ctx.outboundDialer = std::make_unique<OutboundDialer>(ob);
      ctx.downloadDialer = ctx.outboundDialer.get();
      logDebug("remote RULE-SET downloading via outbound '{}'{}", policy,
               explicitPolicy ? "" : " (following FINAL; write ruleset-proxy = DIRECT to force direct)");
    } else if (explicitPolicy) {
      logWarn("ruleset-proxy = '{}' not found in [Proxy]/[Proxy Group]; rule sets fall back to direct",
              shownValue(policy));
    }
  }
  // https sets take TLS over the same path, trusting what DoH trusts.
  ctx.tlsDialer = TlsDialer::overTrustStore(*ctx.loop, *ctx.downloadDialer);
  if (ctx.tlsDialer) {
    ctx.tlsReady = ctx.tlsDialer.get();
  } else {
    logWarn("[ruleset] TLS dialer creation failed, https rule sets cannot be downloaded");
  }
  ctx.downloader = std::make_unique<RuleSetDownloader>(*ctx.loop, *router, ctx.downloadDialer, ctx.tlsReady,
                                                       ctx.folder);
  ctx.downloader->takeOver(std::move(kept));
  PolicyResolver* resolver = ctx.policyResolver;
  ctx.downloader->start([resolver] { resolver->releaseHeld(); });
}

}  // namespace quor::app

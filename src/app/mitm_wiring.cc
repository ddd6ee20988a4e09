#include "app/mitm_wiring.h"

#include "core/log.h"
#include "dispatch/dispatcher.h"
#include "mitm/ca_store.h"
#include "mitm/engine.h"
#include "mitm/rules.h"
#include "rules/hot_router.h"
#include "core/printable_text.h"

namespace quor::app {

namespace {

constexpr uint64_t kMaxSessions = 512;
constexpr uint64_t kBodyBudget = 134217728;

template <typename Add>
void addLines(const std::vector<std::string>& lines, const char* section, Add add) {
  for (const auto& line : lines) {
    std::string error;
    if (!add(line, error)) logWarn("[{}] '{}' ignored: {}", section, shownValue(line), shownValue(error));
  }
}

}  // namespace

std::shared_ptr<const mitm::Rules> buildMitmRules(const MitmScriptContext& ctx, const Config& config) {
  auto rules = std::make_shared<mitm::Rules>();
  const MitmCfg& m = config.mitm;
  std::string hosts = m.hostname;
  for (const auto& h : ctx.captureHosts) hosts += ", " + h;
  for (const auto& bad : rules->setHostnames(hosts)) logWarn("[MITM] hostname entry '{}' is invalid, ignored", shownValue(bad));
  addLines(m.urlRewriteLines, "URL Rewrite",
           [&](const std::string& l, std::string& e) { return rules->urlRewriter.add(l, e); });
  addLines(m.headerRewriteLines, "Header Rewrite",
           [&](const std::string& l, std::string& e) { return rules->headerRewriter.add(l, e); });
  addLines(m.mapLocalLines, "Map Local",
           [&](const std::string& l, std::string& e) { return rules->localMapper.add(l, e); });
  addLines(m.bodyRewriteLines, "Body Rewrite",
           [&](const std::string& l, std::string& e) { return rules->bodyRewriter.add(l, e); });
  rules->skipServerCertVerify = m.skipServerCertVerify;
  rules->autoSkipPinned = m.autoSkipPinned;
  bool urlRules = ctx.hotRouter && ctx.hotRouter->current() && ctx.hotRouter->current()->hasHttpRules();
  rules->plainHttp = rules->hasRewrites() || urlRules || ctx.httpScripts;
  return rules;
}

void applyMitmAndScripts(MitmScriptContext& ctx, const Config& config, bool caChanged) {
  std::shared_ptr<const mitm::Rules> rules = buildMitmRules(ctx, config);
  const MitmCfg& m = config.mitm;
  const bool on = (m.present || !ctx.captureHosts.empty()) && !rules->includes.empty();
  if (!on && !rules->plainHttp) {
    if (ctx.engine) logInfo("[MITM] off");
    ctx.dispatcher->setMitm(nullptr, nullptr);
    return;
  }
  if (ctx.scriptCount) logInfo("[Script] {} script(s)", ctx.scriptCount);
  if (ctx.engine) {
    ctx.engine->configure(m.autoSkipPinned, m.skipServerCertVerify);
  } else {
    mitm::Engine::Options o;
    o.autoSkipPinned = m.autoSkipPinned;
    o.skipServerCertVerify = m.skipServerCertVerify;
    o.maxSessions = kMaxSessions;
    o.bodyBudgetBytes = kBodyBudget;
    ctx.engine = std::make_unique<mitm::Engine>(*ctx.loop, std::move(o));
  }
  if (m.skipServerCertVerify)
    logWarn("[MITM] skip-server-cert-verify = true: origin certificates are NOT verified for decrypted hosts");
  if (on && (caChanged || !ctx.engine->ca())) {
    mitm::CaLoadResult r = mitm::loadCa(ctx.stateFolder, m.caP12, m.caPassphrase);
    ctx.caSource = static_cast<int32_t>(r.source);
    ctx.caError = r.error;
    if (r.ca) {
      ctx.engine->installCa(r.ca);
      logInfo("[MITM] CA from {}{}", r.source == mitm::CaSource::Config ? "config (ca-p12)" : "state directory",
              r.generated ? " (newly generated; install and trust it on each device)" : "");
    } else {
      logWarn("[MITM] CA unavailable ({}); HTTPS decryption disabled", r.error);
      ctx.engine->installCa(nullptr);
    }
  }
  logInfo("[MITM] {} hostname pattern(s), {} URL rewrite(s), {} header rewrite(s), {} map local(s), {} body "
          "rewrite(s){}",
          rules->includes.size() + rules->excludes.size(), rules->urlRewriter.size(), rules->headerRewriter.size(),
          rules->localMapper.size(), rules->bodyRewriter.size(),
          rules->plainHttp ? "; plain HTTP (port 80) is parsed per request" : "");
  ctx.dispatcher->setMitm(ctx.engine.get(), std::move(rules));
}

}  // namespace quor::app

#include "app/script_wiring.h"

#include <strings.h>

#include <cstdlib>
#include <filesystem>

#include "core/log.h"
#include "core/wall_clock.h"
#include "dispatch/dispatcher.h"
#include "script/mitm_scripts.h"
#include "script/quickjs_host.h"
#include "core/printable_text.h"

namespace quor::app {

namespace {

std::string scriptName(const std::string& line) {
  std::string name = line.substr(0, line.find('='));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  size_t b = name.find_first_not_of(" \t");
  return b == std::string::npos ? std::string() : name.substr(b);
}

}  // namespace

std::shared_ptr<script::Rules> applyScripts(ScriptRuntime& rt, const MitmCfg& mitm) {
  auto rules = std::make_shared<script::Rules>();
  rules->cacheDir = (std::filesystem::path(rt.stateFolder) / "script-cache").string();
  for (const std::string& line : mitm.scriptLines) {
    const std::string name = scriptName(line);
    auto base = mitm.scriptBaseDirs.find(name);
    std::string error;
    if (rules->add(line, base != mitm.scriptBaseDirs.end() ? base->second : rt.profileFolder, error)) continue;
    if (error == script::kNotDownloadedYet) logInfo("[Script] {}: {}", shownValue(name), error);
    else logWarn("[Script] '{}' ignored: {}", shownValue(line), shownValue(error));
  }
  if ((!rules->rules.empty() || !rules->remotes.empty()) && !rt.runner && rt.loop) {
    rt.store = std::make_shared<script::Store>((std::filesystem::path(rt.stateFolder) / "script-store").string());
    auto host = std::make_unique<script::QuickJsHost>(*rt.loop, kScriptMemoryLimit);
    host->setStore(rt.store);
    rt.runner = std::make_shared<script::Runner>(*rt.loop, std::move(host), rt.services, rt.store);
    rt.cron = std::make_unique<script::CronScheduler>(*rt.loop, *rt.runner);
  }
  rt.rules = rules;
  if (rt.cron) {
    rt.cron->setRules(rules);
    const int64_t now = static_cast<int64_t>(unixSeconds());
    for (const script::Rule& r : rules->rules) {
      if (r.type != script::Cron) continue;
      if (auto next = rt.cron->nextRun(r.name))
        logInfo("[Script] cron {} scheduled ({}), next run in {} s", r.name, r.cronexp, *next - now);
    }
  }
  if (rt.dispatcher) {
    std::shared_ptr<mitm::ExchangeScripts> http;
    if (rt.runner && script::hasHttpScripts(*rules)) http = std::make_shared<script::MitmScripts>(rt.runner, rules);
    rt.dispatcher->setScripts(std::move(http));
  }
  if (!rules->remotes.empty() && !rt.fetcher && rt.loop && rt.services)
    rt.fetcher = std::make_unique<script::RemoteFetcher>(*rt.loop, *rt.services);
  if (rt.fetcher) {
    ScriptRuntime* self = &rt;
    rt.fetcher->sync(rules->remotes, [self] {
      if (self->remoteUpdatedHook) self->remoteUpdatedHook();
    });
  }
  return rules;
}

void installScriptHandlers(ScriptRuntime& rt, AppControlFacade& facade, std::function<void()> reapply) {
  rt.remoteUpdatedHook = [reapply] {
    logInfo("[Script] remote script(s) updated, reloading [Script]");
    reapply();
  };
  ScriptRuntime* self = &rt;
  facade.scriptHandlers.list = [self] { return listScripts(*self); };
  facade.scriptHandlers.reapply = reapply;
  facade.scriptHandlers.run = [self](const std::string& name,
                                     std::function<void(control::ControlFacade::ScriptRunResult)> done) {
    return runScriptNow(*self, name, std::move(done));
  };
}

void guardControlApi(script::ScriptServices& services, const std::string& apiListen) {
  size_t colon = apiListen.rfind(':');
  if (colon == std::string::npos) return;
  std::string host = apiListen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  long port = std::strtol(apiListen.c_str() + colon + 1, nullptr, 10);
  if (port > 0 && port <= 65535) services.setControlApi(host, static_cast<uint16_t>(port));
}

std::vector<control::ControlFacade::ScriptInfo> listScripts(const ScriptRuntime& rt) {
  std::vector<control::ControlFacade::ScriptInfo> out;
  if (!rt.rules) return out;
  for (const script::Rule& r : rt.rules->rules) {
    control::ControlFacade::ScriptInfo i;
    i.name = r.name;
    i.type = script::ruleTypeName(r.type);
    i.pattern = r.pattern;
    i.cronexp = r.cronexp;
    i.url = r.remoteUrl;
    i.path = r.scriptPath;
    i.lastRunMs = static_cast<uint64_t>(r.lastRunMs);
    i.loaded = true;
    if (rt.cron)
      if (auto next = rt.cron->nextRun(r.name)) i.nextMs = *next * 1000;
    out.push_back(std::move(i));
  }
  for (const script::Remote& rem : rt.rules->remotes) {
    bool listed = false;
    for (const auto& i : out) listed = listed || i.name == rem.name;
    if (listed) continue;
    control::ControlFacade::ScriptInfo i;
    i.name = rem.name;
    i.type = "unknown";
    i.url = rem.url;
    i.path = rem.url;
    out.push_back(std::move(i));
  }
  return out;
}

control::ControlFacade::ScriptRunResult scriptRunResult(const script::Outcome& o) {
  control::ControlFacade::ScriptRunResult r;
  switch (o.kind) {
    case script::Outcome::Ok: r.status = "ok"; break;
    case script::Outcome::Timeout: r.status = "timeout"; break;
    case script::Outcome::OutOfMemory: r.status = "out-of-memory"; break;
    case script::Outcome::Skipped: r.status = "busy"; break;
    default: r.status = "error"; break;
  }
  r.error = o.error;
  r.elapsedMs = o.durationMs > 0 ? static_cast<uint64_t>(o.durationMs) : 0;
  return r;
}

bool runScriptNow(ScriptRuntime& rt, const std::string& name,
                  std::function<void(control::ControlFacade::ScriptRunResult)> done) {
  if (!rt.cron) return false;
  return rt.cron->runNow(name, [done = std::move(done)](script::Outcome o) {
    if (done) done(scriptRunResult(o));
  });
}

void downloadForApi(script::Services& services, const std::string& url,
                    std::function<void(std::string, std::string, std::string)> done) {
  script::HttpCall call;
  call.method = "GET";
  call.url = url;
  call.timeoutMs = 60000;
  call.maxResponseBytes = 8388608;
  services.http(std::move(call), [done = std::move(done)](bool ok, script::HttpReply reply, std::string error) {
    if (!ok) return done("", "", error);
    if (reply.status < 200 || reply.status > 299) return done("", "", "HTTP " + std::to_string(reply.status));
    std::string disposition;
    for (const auto& [n, v] : reply.headers)
      if (n.size() == 19 && strcasecmp(n.c_str(), "content-disposition") == 0) {
        disposition = v;
        break;
      }
    done(std::move(reply.body), std::move(disposition), "");
  });
}

}  // namespace quor::app

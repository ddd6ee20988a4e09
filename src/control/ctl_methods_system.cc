// Methods on the optional machinery and the process: TUN, diversion,
// providers, configuration, diagnostics, log subscription and shutdown.
#include "control/control_facade.h"
#include "config/config.h"
#include "config/proxy_override.h"
#include "control/ctl_params.h"
#include "control/ctl_server.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/wall_clock.h"

namespace quor {
namespace {

// The module view's final values in one reply. Each entry of a list key
// shows the whole final list, so a module of many such lines would make a
// reply of their product; past this, entries go without theirs. Half the
// client's backlog, so the reply never alone pushes a reader past it.
constexpr size_t kModuleViewFinalBytes = CtlServer::kClientBacklog / 2;

const char* ipv6ModeName(int mode) {
  switch (mode) {
    case 0: return "block";
    case 2: return "forward";
    case 3: return "auto";
    default: return "off";
  }
}

bool readEnable(const CtlJson& params, bool& enable) {
  if (!params.is_object()) return false;
  auto it = params.find("enable");
  if (it == params.end() || !it->is_boolean()) return false;
  enable = it->get<bool>();
  return true;
}

CtlJson counts(const control::ControlFacade::ReloadReport::Counts& c) {
  return CtlJson{{"added", c.added}, {"removed", c.removed}, {"changed", c.changed}};
}

CtlJson diagLineJson(const control::ControlFacade::DiagLine& l) {
  CtlJson d{{"runId", l.runId}, {"tsUs", l.tsUs}, {"level", l.level}, {"msg", l.text}};
  if (l.progress) {
    CtlJson p{{"bytes", l.progress->bytes}, {"bps", l.progress->bps}};
    if (l.interval)
      p["interval"] = CtlJson{{"from", l.interval->from}, {"to", l.interval->to}, {"bytes", l.interval->bytes},
                              {"bps", l.interval->bps}};
    d["progress"] = std::move(p);
  }
  return d;
}

CtlJson diagDoneJson(const control::ControlFacade::DiagDone& done) {
  CtlJson d{{"runId", done.runId}, {"ok", done.ok}};
  if (!done.error.empty()) d["error"] = done.error;
  CtlJson result = CtlJson::object();
  for (const auto& [k, v] : done.numbers) result[k] = v;
  for (const auto& [k, v] : done.texts) result[k] = v;
  for (const auto& [k, v] : done.arrays) result[k] = v;
  d["result"] = std::move(result);
  return d;
}

}  // namespace

bool CtlServer::runSystemMethod(const Request& r) {
  const std::string& m = r.method;
  control::ControlFacade& f = facade_;
  static constexpr const char* kNoTun = "本次构建不支持 TUN（未开 QUOR_ENABLE_TUN）";
  if (m == "tun.enable") {
    if (!f.tunAvailable()) return fail(r, 1002, kNoTun), true;
    bool enable = false;
    if (!readEnable(r.params, enable)) return fail(r, 1000, "缺少 enable 布尔字段"), true;
    if (!f.setTunEnabled(enable))
      return fail(r, 1002, enable ? "TUN 启动失败（需要管理员权限？网卡被占？）" : "TUN 停止失败"), true;
    reply(r, Json{{"enable", f.tunEnabled()}});
  } else if (m == "tun.status") {
    if (!f.tunAvailable()) return fail(r, 1002, kNoTun), true;
    std::optional<TunStatus> status = f.tunStatus();
    if (!status) return fail(r, 1002, "装配处未注入 TUN 状态"), true;
    const TunStatus& s = *status;
    Json d{{"enabled", s.enabled}, {"ipv6", ipv6ModeName(s.ipv6)}, {"ipv6Forwarding", s.ipv6Forwarding}};
    d["ipv6Egress"] = s.ipv6Egress ? Json(*s.ipv6Egress) : Json(nullptr);
    reply(r, std::move(d));
  } else if (m == "tun.netconfig") {
    if (!f.tunAvailable()) return fail(r, 1002, kNoTun), true;
    std::optional<TunNetConfig> net = f.tunNetConfig();
    if (!net) return fail(r, 1002, "装配处未注入 TUN 网络配置"), true;
    const TunNetConfig& c = *net;
    Json d{{"address", c.address},
           {"mtu", static_cast<uint32_t>(c.mtu)},
           {"dns", c.dns.empty() ? Json::array() : Json::array({c.dns})},
           {"autoRoute", c.autoRoute},
           {"routes", c.autoRoute ? Json::array({"0.0.0.0/0"}) : Json::array()},
           {"routes6", c.autoRoute && c.ipv6 != 1 ? Json::array({"::/0"}) : Json::array()},
           {"ipv6", ipv6ModeName(c.ipv6)},
           {"exclude", c.exclude}};
    if (c.ipv6 == 2 || c.ipv6 == 3) {
      d["address6"] = c.address6;
      d["dns6"] = c.dns6;
    }
    reply(r, std::move(d));
  } else if (m == "divert.enable") {
    if (!f.divertAvailable())
      return fail(r, 1002, "本平台/本次构建不支持 divert（非 Windows / 未开 QUOR_ENABLE_DIVERT）"), true;
    bool enable = false;
    if (!readEnable(r.params, enable)) return fail(r, 1000, "缺少 enable 布尔字段"), true;
    if (!f.setDivertEnabled(enable))
      return fail(r, 1002, enable ? "divert 启动失败（需要管理员权限？重定向口被占？）" : "divert 停止失败"), true;
    reply(r, Json{{"enable", f.divertEnabled()}});
  } else if (m == "divert.rules.add" || m == "divert.rules.remove" || m == "divert.rules.clear" ||
             m == "divert.rules.list") {
    replyDivertRules(r);
  } else if (m == "providers.list") {
    Json proxies = Json::array(), rules = Json::array();
    for (const auto& p : f.listProxyProviders()) {
      Json names = Json::array();
      for (const auto& c : p.proxies) names.push_back(c.name);
      Json d{{"name", p.name}, {"url", p.url},           {"path", p.cachePath},
             {"updatedMs", p.updatedAt}, {"updating", p.updating}, {"proxies", std::move(names)}};
      if (p.hasUsage)
        d["info"] = Json{{"upload", p.upload}, {"download", p.download}, {"total", p.total},
                         {"expireUnix", static_cast<int64_t>(p.expire)}};
      proxies.push_back(std::move(d));
    }
    for (const auto& p : f.listRuleProviders()) {
      rules.push_back(Json{{"name", p.name}, {"url", p.url}, {"path", p.cachePath}, {"updatedMs", p.updatedAt},
                           {"updating", p.updating}, {"bytes", p.bytes}, {"loaded", p.loaded}});
    }
    reply(r, Json{{"proxies", std::move(proxies)}, {"rules", std::move(rules)}});
  } else if (m == "providers.update") {
    std::string kind = paramString(r.params, "kind"), name = paramString(r.params, "name");
    if (name.empty() || (kind != "proxies" && kind != "rules"))
      return fail(r, 1000, "需要 kind（proxies|rules）与 name"), true;
    bool reload = true;
    if (r.params.is_object()) {
      auto it = r.params.find("reload");
      if (it != r.params.end() && it->is_boolean()) reload = it->get<bool>();
    }
    if (!f.refreshProviderAndReload(kind, name, reload, nullptr))
      return fail(r, 1004, "没有这个 provider，或正在更新中，或缺对应拨号器"), true;
    reply(r, Json{{"started", true}});
  } else if (m == "config.reload") {
    auto report = f.reloadConfig(paramString(r.params, "path"));
    if (!report) return fail(r, 1002, "本次运行未接入配置热更新（装配处未注入钩子）"), true;
    if (!report->ok)
      return fail(r, 1000, report->error.empty() ? "重载配置失败（详见内核日志）" : report->error), true;
    reply(r, Json{{"applied", report->applied},
                  {"needRestart", report->needRestart},
                  {"unchanged", report->unchanged},
                  {"proxies", counts(report->proxies)},
                  {"groups", counts(report->groups)}});
  } else if (m == "config.validate") {
    if (!r.params.is_object() || !r.params.contains("text") || !r.params["text"].is_string())
      return fail(r, 1000, "需要 text（配置正文）"), true;
    if (r.params.contains("path") && !r.params["path"].is_string()) return fail(r, 1000, "path 必须是字符串"), true;
    auto report = f.validateConfig(r.params["text"].get<std::string>(), paramString(r.params, "path"));
    if (!report) return fail(r, 1002, "本次运行未接入配置校验（装配处未注入钩子）"), true;
    auto issues = [](const std::vector<control::ControlFacade::ValidateIssue>& list) {
      Json a = Json::array();
      for (const auto& i : list) a.push_back(Json{{"stage", i.stage}, {"name", i.name}, {"reason", i.reason}});
      return a;
    };
    reply(r, Json{{"ok", report->ok},
                  {"errors", issues(report->errors)},
                  {"warnings", issues(report->warnings)},
                  {"proxies", report->proxies},
                  {"groups", report->groups},
                  {"rules", report->rules}});
  } else if (m == "modules.list" || m == "modules.preview" || m == "modules.set") {
    using Action = control::ControlFacade::ModuleAction;
    Action action = m == "modules.list" ? Action::List : m == "modules.preview" ? Action::Preview : Action::Set;
    std::optional<std::vector<std::string>> names;
    const bool present = r.params.is_object() && r.params.contains("enabled");
    if ((present && !r.params["enabled"].is_array()) || (action == Action::Set && !present))
      return fail(r, 1000, "enabled 必须是按优先级排序的文件名数组"), true;
    if (present) {
      names.emplace();
      for (const auto& e : r.params["enabled"]) {
        if (!e.is_string()) return fail(r, 1000, "enabled 的元素必须是文件名字符串"), true;
        names->push_back(e.get<std::string>());
      }
    }
    auto report = f.runModuleAction(action, names);
    if (!report) return fail(r, 1002, "本次运行未接入配置模块"), true;
    if (!report->error.empty()) return fail(r, 1000, report->error), true;
    // One entry per module line: a large module's reply is built on the
    // worker, not on the loop.
    auto done = std::make_shared<control::ControlFacade::ModuleReport>(std::move(*report));
    size_t shown = 0, left = 0;
    for (auto& e : done->entries) {
      if (!e.finalValue) continue;
      if (shown + e.finalValue->size() <= kModuleViewFinalBytes) {
        shown += e.finalValue->size();
      } else {
        e.finalValue = std::nullopt;
        ++left;
      }
    }
    if (left > 0)
      logWarn("[ctl] module view: final values of {} entries left out, past {} bytes in all", left,
              kModuleViewFinalBytes);
    replyOffLoop(r, [done] {
      Json available = Json::array();
      for (const auto& file : done->files)
        available.push_back(Json{{"file", file.file}, {"name", file.name}, {"desc", file.desc}});
      Json entries = Json::array();
      for (const auto& e : done->entries) {
        Json j{{"file", e.location.file}, {"line", static_cast<uint64_t>(e.location.line)},
               {"section", e.location.section}, {"key", e.key}, {"value", e.value}, {"effective", e.effective}};
        if (e.finalValue) j["finalValue"] = *e.finalValue;
        entries.push_back(std::move(j));
      }
      return Json{{"available", std::move(available)},
                  {"entries", std::move(entries)},
                  {"enabled", done->names},
                  {"active", done->active},
                  {"applied", done->applied},
                  {"needRestart", done->needRestart}};
    });
  } else if (m == "proxies.diagnose") {
    control::ControlFacade::DiagRequest q;
    q.name = paramString(r.params, "name");
    q.test = paramString(r.params, "test");
    q.url = paramString(r.params, "url");
    q.bytes = paramU32(r.params, "bytes", 0);
    q.timeoutMs = paramU32(r.params, "timeoutMs", 0);
    q.durationMs = paramU32(r.params, "durationMs", 0);
    q.concurrency = paramU32(r.params, "concurrency", 1);
    if (q.name.empty() || q.test.empty()) return fail(r, 1000, "需要 name 与 test"), true;
    auto alive = alive_;
    auto onLine = [this, alive](const control::ControlFacade::DiagLine& l) {
      if (*alive) sendEvent("diag", diagLineJson(l), l.progress && !l.interval);
    };
    auto onDone = [this, alive](control::ControlFacade::DiagDone d) {
      if (*alive) sendEvent("diag.done", diagDoneJson(d), false);
    };
    std::string runId, error;
    int res = f.startDiagnostics(q, onLine, onDone, runId, error);
    if (res == 0) return reply(r, Json{{"runId", runId}}), true;
    if (res == 1) return fail(r, 1004, "没有这个节点或组：" + q.name), true;
    if (res == 2) return fail(r, 1000, error), true;
    fail(r, 1002, error.empty() ? std::string("本次运行不支持代理诊断（装配处未注入）") : error);
  } else if (m == "proxies.diagnose.cancel") {
    std::string runId = paramString(r.params, "runId");
    if (runId.empty()) return fail(r, 1000, "需要 runId"), true;
    f.cancelDiagnostics(runId);
    reply(r, Json::object());
  } else if (m == "proxies.get") {
    std::string name = paramString(r.params, "name");
    if (name.empty()) return fail(r, 1000, "需要 name"), true;
    OutboundCfg entry;
    switch (f.findProxyConfig(name, entry)) {
      case 0: break;
      case 2: return fail(r, 1000, "'" + name + "' 是策略组或内置出站，没有节点参数"), true;
      case 3: return fail(r, 1002, "本次运行未接入配置（装配处未注入）"), true;
      default: return fail(r, 1004, "没有这个节点：" + name), true;
    }
    const OutboundCfg* cfg = &entry;
    // Secrets are never shown in the clear, not even to the front end.
    auto shown = [](const std::string& k, const std::string& v) {
      return !v.empty() && isSecretKey(k) ? std::string("***") : v;
    };
    Json params = Json::object();
    for (const auto& [k, v] : cfg->params) params[k] = shown(k, v);
    Json original{{"server", cfg->server}, {"port", cfg->port}, {"params", params}};
    Json overridden = Json::array();
    for (const auto& [key, before] : cfg->overridden) {
      overridden.push_back(key);
      if (key == "server") {
        original["server"] = before.value_or("");
      } else if (key == "port") {
        uint32_t port = 0;
        for (char c : before.value_or("")) {
          if (c < '0' || c > '9') break;
          port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        original["port"] = static_cast<uint16_t>(port);
      } else if (before) {
        original["params"][key] = shown(key, *before);
      } else {
        original["params"].erase(key);
      }
    }
    reply(r, Json{{"name", cfg->name},
                  {"type", cfg->type},
                  {"server", cfg->server},
                  {"port", cfg->port},
                  {"params", std::move(params)},
                  {"source", cfg->provider.empty() ? "profile" : "subscription"},
                  {"provider", cfg->provider},
                  {"overridden", std::move(overridden)},
                  {"original", std::move(original)}});
  } else if (m == "logs.subscribe") {
    if (logSubscription_ != 0) f.unsubscribeLogs(logSubscription_);
    std::string levelText = paramString(r.params, "level");
    LogLevel level = levelText.empty() ? LogLevel::Info : parseLogLevel(levelText);
    logSubscription_ = f.subscribeLogs([this, alive = alive_, level](LogLevel lineLevel, std::string_view line) {
      if (!alive->load() || static_cast<int>(lineLevel) > static_cast<int>(level)) return;
      sendEvent("log", Json{{"ts", static_cast<uint64_t>(wallClockMs())}, {"level", logLevelName(lineLevel)},
                            {"msg", line}},
                true);
    });
    reply(r, Json::object());
  } else if (m == "logs.unsubscribe") {
    if (logSubscription_ != 0) f.unsubscribeLogs(logSubscription_);
    logSubscription_ = 0;
    reply(r, Json::object());
  } else if (m == "core.shutdown") {
    reply(r, Json::object());
    logInfo("[ctl] core.shutdown received, stopping");
    loop_.addTimer(50, [this, alive = alive_] {
      if (alive->load()) loop_.stop();
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace quor

#include "app/control_facade_impl.h"

#include <algorithm>

#include "config/config.h"
#include "core/log.h"
#include "core/resolver.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "outbound/dialer_adapters.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/groups/subnet_outbound.h"
#include "outbound/outbound_table.h"
#include "outbound/outbound.h"
#include "rules/hot_router.h"
#include "rules/rule_kind.h"
#include "rules/rule_router.h"
#include "transport/http/http_client.h"

namespace quor::app {

namespace {

constexpr uint32_t kMaxTestTimeoutMs = 30000;
constexpr const char* kDefaultInternetTestUrl = "http://cp.cloudflare.com/generate_204";

std::string validateTestUrl(const std::string& url) {
  if (url.empty() || url.rfind("http://", 0) == 0) return url;
  logDebug("[latency] non-http test URL '{}' ignored (TLS not supported in latency test), using default", url);
  return {};
}

}  // namespace

AppControlFacade::AppControlFacade() = default;

AppControlFacade::~AppControlFacade() {
  bool any;
  {
    std::lock_guard<std::mutex> g(logMu_);
    any = !logSubscribers_.empty();
  }
  if (any) setLogTap({});
}

uint32_t AppControlFacade::subscribeLogs(LogLine onLine) {
  auto sub = std::make_shared<LogSubscriber>();
  sub->onLine = std::move(onLine);
  bool first;
  {
    std::lock_guard<std::mutex> g(logMu_);
    sub->id = nextLogSubscriberId_++;
    logSubscribers_.push_back(sub);
    first = logSubscribers_.size() == 1;
  }
  if (first) setLogTap([this](LogLevel level, std::string_view line) { deliverLogLine(level, line); });
  return sub->id;
}

void AppControlFacade::unsubscribeLogs(uint32_t id) {
  std::vector<std::shared_ptr<LogSubscriber>> gone;
  bool empty;
  {
    std::lock_guard<std::mutex> g(logMu_);
    for (auto it = logSubscribers_.begin(); it != logSubscribers_.end();) {
      if ((*it)->id == id) {
        gone.push_back(*it);
        it = logSubscribers_.erase(it);
      } else {
        ++it;
      }
    }
    empty = logSubscribers_.empty();
  }
  for (auto& s : gone) {
    std::lock_guard<std::recursive_mutex> g(s->callMu);
    s->active = false;
  }
  if (empty) setLogTap({});
}

void AppControlFacade::deliverLogLine(LogLevel level, std::string_view line) {
  std::vector<std::shared_ptr<LogSubscriber>> copy;
  {
    std::lock_guard<std::mutex> g(logMu_);
    copy = logSubscribers_;
    logBuffer_.emplace_back(level, std::string(line));
    if (logBuffer_.size() > kLogBufferLines) logBuffer_.pop_front();
  }
  for (auto& s : copy) {
    std::lock_guard<std::recursive_mutex> g(s->callMu);
    if (s->active && s->onLine) s->onLine(level, line);
  }
}

std::vector<std::pair<LogLevel, std::string>> AppControlFacade::recentLogLines() const {
  std::lock_guard<std::mutex> g(logMu_);
  return {logBuffer_.begin(), logBuffer_.end()};
}

uint64_t AppControlFacade::uploadTotal() const { return connTable ? connTable->upTotal() : 0; }
uint64_t AppControlFacade::downloadTotal() const { return connTable ? connTable->downTotal() : 0; }

int AppControlFacade::currentMode() const {
  if (hotRouter) return static_cast<int>(hotRouter->mode());
  if (config) return config->general.mode == 1 ? 1 : config->general.mode == 2 ? 2 : 0;
  return 0;
}

int AppControlFacade::setMode(int mode) {
  if (mode == currentMode()) return 0;
  if (!hotRouter) return 1;
  if (mode == 1 && !findOutbound("GLOBAL")) return 2;
  hotRouter->setMode(static_cast<RouteMode>(mode));
  return 0;
}

std::vector<ConnTable::Entry> AppControlFacade::listConnections() const {
  return connTable ? connTable->active() : std::vector<ConnTable::Entry>{};
}

std::vector<ConnTable::HistoryRecord> AppControlFacade::recentConnections(uint64_t after, uint64_t limit) const {
  return connTable ? connTable->recent(after, limit) : std::vector<ConnTable::HistoryRecord>{};
}

uint64_t AppControlFacade::connectionSeq() const { return connTable ? connTable->latestSeq() : 0; }

bool AppControlFacade::closeConnection(uint64_t id) { return connTable && connTable->closeById(id); }

std::optional<std::vector<TrafficStats::Row>> AppControlFacade::queryTraffic(std::string_view dimension) {
  auto dim = TrafficStats::parseDimension(dimension);
  if (!dim) return std::nullopt;
  if (!trafficStats) return std::vector<TrafficStats::Row>{};
  if (connTable) connTable->flushDeltas();
  return trafficStats->top(*dim, static_cast<uint64_t>(wallClockMs()), 200);
}

uint64_t AppControlFacade::closeAllConnections() {
  uint64_t closed = connTable ? connTable->closeAll() : 0;
  for (Outbound* o : outbounds) o->dropSessions();
  if (networkChangeHandler) networkChangeHandler();
  return closed;
}

LogLevel AppControlFacade::currentLogLevel() const {
  if (runtimeLogLevel) return *runtimeLogLevel;
  return config ? config->general.logLevel : LogLevel::Info;
}

void AppControlFacade::setLogLevel(LogLevel level) {
  runtimeLogLevel = level;
  quor::setLogLevel(level);
  logWarn("log level changed to {}", logLevelName(level));
}

bool AppControlFacade::setTunEnabled(bool enable) {
  if (!tunSetHandler) return false;
  if (tunStateHandler && tunStateHandler() == enable) return true;
  return tunSetHandler(enable);
}

bool AppControlFacade::setDivertEnabled(bool enable) {
  if (!divertSetHandler) return false;
  if (divertStateHandler && divertStateHandler() == enable) return true;
  return divertSetHandler(enable);
}

std::optional<TunStatus> AppControlFacade::tunStatus() const {
  if (!tunStatusHandler) return std::nullopt;
  return tunStatusHandler();
}

std::optional<TunNetConfig> AppControlFacade::tunNetConfig() const {
  if (!tunNetConfigHandler) return std::nullopt;
  return tunNetConfigHandler();
}

std::optional<uint64_t> AppControlFacade::flushDns() {
  if (!dnsFlushHandler) return std::nullopt;
  return dnsFlushHandler();
}

std::optional<uint64_t> AppControlFacade::flushFakeIp() {
  if (!fakeIpFlushHandler) return std::nullopt;
  return fakeIpFlushHandler();
}

void AppControlFacade::setAsleep(bool asleep) {
  if (sleepSetHandler) sleepSetHandler(asleep);
}

std::optional<AppControlFacade::ReloadReport> AppControlFacade::reloadConfig(const std::string& path) {
  if (!reloadHandler) return std::nullopt;
  if (!path.empty() && path != configPath) {
    ReloadReport r;
    r.error = "only the loaded profile can be reloaded: " + configPath;
    return r;
  }
  return reloadHandler({});
}

std::optional<AppControlFacade::ValidateReport> AppControlFacade::validateConfig(const std::string& text,
                                                                          const std::string& path) {
  if (!validateHandler) return std::nullopt;
  return validateHandler(text, path);
}

std::optional<AppControlFacade::ModuleReport> AppControlFacade::runModuleAction(
    ModuleAction action, const std::optional<std::vector<std::string>>& names) {
  if (!moduleHandler) return std::nullopt;
  return moduleHandler(action, names);
}

Outbound* AppControlFacade::findOutbound(std::string_view name) const {
  for (Outbound* o : outbounds)
    if (o && o->name() == name) return o;
  return nullptr;
}

bool AppControlFacade::resolveDomain(std::string_view host, std::function<void(Result<std::vector<Endpoint>>)> done) {
  if (!resolver) return false;
  resolver->resolve(host, 0, std::move(done));
  return true;
}

std::vector<AppControlFacade::RuleInfo> AppControlFacade::listRules() const {
  std::vector<RuleInfo> out;
  if (!hotRouter || !hotRouter->current()) return out;
  for (const auto& row : hotRouter->current()->describeRules()) {
    out.push_back(RuleInfo{std::string(ruleKindName(row.kind)), row.ruleSetName.empty() ? row.value : row.ruleSetName,
                           row.policy});
  }
  return out;
}

// Latest delay per name: selector rounds and hand tests, the newer (or
// equal) one winning, then smart-group statistics for names neither covers.
std::unordered_map<std::string, AppControlFacade::DelayRecord> AppControlFacade::collectDelays() const {
  std::unordered_map<std::string, DelayRecord> map;
  auto offer = [](std::unordered_map<std::string, DelayRecord>& m, const std::string& name, DelayRecord r) {
    auto [it, fresh] = m.emplace(name, r);
    if (!fresh && r.atMs >= it->second.atMs) it->second = r;
  };
  for (Outbound* o : outbounds) {
    auto* g = dynamic_cast<SelectorOutbound*>(o);
    if (!g || g->lastRoundMs() == 0) continue;
    const auto& names = g->memberNames();
    const auto& d = g->delays();
    for (size_t i = 0; i < std::min(names.size(), d.size()); ++i)
      offer(map, names[i], DelayRecord{std::max(d[i], 0), g->lastRoundMs()});
  }
  for (const auto& [name, r] : delayCache) offer(map, name, r);
  std::unordered_map<std::string, DelayRecord> smart;
  for (Outbound* o : outbounds) {
    auto* g = dynamic_cast<SmartOutbound*>(o);
    if (!g) continue;
    for (const auto& row : g->memberStats()) {
      if (row.ewmaMs != 0 && row.lastSuccess != 0) {
        offer(smart, row.name, DelayRecord{static_cast<int32_t>(std::min<uint32_t>(row.ewmaMs, INT32_MAX)), row.lastSuccess});
      } else if (row.lastFail != 0) {
        offer(smart, row.name, DelayRecord{0, row.lastFail});
      }
    }
  }
  for (const auto& [name, r] : smart) map.emplace(name, r);
  return map;
}

std::vector<AppControlFacade::ProxyInfo> AppControlFacade::listProxies() const {
  std::vector<ProxyInfo> out;
  const auto delays = collectDelays();
  for (Outbound* o : outbounds) {
    if (!o) continue;
    ProxyInfo p;
    p.name = std::string(o->name());
    p.type = outboundTypeName(*o);
    p.current = std::string(o->current());
    if (auto* g = dynamic_cast<SelectorOutbound*>(o)) {
      p.isGroup = true;
      p.selectable = g->mode() == SelectorMode::Select;
      p.members = g->memberNames();
    } else if (auto* smart = dynamic_cast<SmartOutbound*>(o)) {
      p.isGroup = true;
      p.members = smart->memberNames();
    } else if (auto* subnet = dynamic_cast<SubnetOutbound*>(o)) {
      p.isGroup = true;
      p.members = subnet->boundNames();
    }
    if (p.isGroup && config) {
      for (const auto& g : config->proxyGroups) {
        if (g.name != p.name) continue;
        auto h = g.params.find("hidden");
        p.hidden = h != g.params.end() && (h->second == "true" || h->second == "1");
        break;
      }
    }
    auto it = delays.find(p.isGroup ? p.current : p.name);
    if (it != delays.end()) {
      p.delayMs = it->second.delayMs;
      p.delayAtMs = it->second.atMs;
    }
    out.push_back(std::move(p));
  }
  return out;
}

int AppControlFacade::findProxyConfig(std::string_view name, OutboundCfg& out) const {
  if (!config) return 3;
  for (const auto& p : config->proxies) {
    if (p.name == name) {
      out = p;
      return 0;
    }
  }
  for (const auto& g : config->proxyGroups)
    if (g.name == name) return 2;
  return findOutbound(name) ? 2 : 1;
}

bool AppControlFacade::findProxy(std::string_view name, ProxyInfo& out) const {
  for (auto& p : listProxies()) {
    if (p.name == name) {
      out = std::move(p);
      return true;
    }
  }
  return false;
}

SelectorOutbound* AppControlFacade::findSelector(std::string_view name) const {
  if (!outboundTable) return nullptr;
  for (SelectorOutbound* s : outboundTable->selectors)
    if (s && !s->retired() && s->name() == name) return s;
  return nullptr;
}

int AppControlFacade::selectProxy(std::string_view group, std::string_view member) {
  SelectorOutbound* s = findSelector(group);
  if (!s) return findOutbound(group) ? 2 : 1;
  if (s->mode() != SelectorMode::Select) return 2;
  bool known = false;
  for (const auto& n : s->memberNames()) known |= n == member;
  if (!known || !s->select(member)) return 3;
  // Saved at once: a crash right after a switch must not lose it.
  if (saveSelectionsHandler) saveSelectionsHandler();
  return 0;
}

HttpClient* AppControlFacade::ensureHttpClient() {
  if (!loop) return nullptr;
  if (!httpClient_) httpClient_ = std::make_unique<HttpClient>(*loop);
  return httpClient_.get();
}

bool AppControlFacade::testProxyDelay(std::string_view name, const std::string& url, uint32_t timeoutMs,
                                   std::function<void(int32_t)> done) {
  Outbound* o = findOutbound(name);
  HttpClient* http = o ? ensureHttpClient() : nullptr;
  if (!http) return false;
  bool unified = config ? config->general.unifiedDelay : true;
  std::string target;
  if (name == "DIRECT") {
    target = config ? validateTestUrl(config->general.internetTestUrl) : std::string();
    if (target.empty()) target = kDefaultInternetTestUrl;
  } else {
    target = validateTestUrl(url);
    if (target.empty() && config) target = validateTestUrl(config->general.proxyTestUrl);
    if (target.empty()) target = kDefaultInternetTestUrl;
  }
  uint32_t timeout = std::min(timeoutMs, kMaxTestTimeoutMs);
  auto record = [this, key = std::string(name), done = std::move(done)](int32_t delay) {
    delayCache[key] = DelayRecord{std::max(delay, 0), monotonicMs()};
    if (done) done(delay);
  };
  if (o->probe(timeout == 0 ? 5000 : timeout, unified, [record](int ms) { record(ms); })) return true;
  auto dialer = std::make_shared<OutboundDialer>(o);
  HttpClient::Options opt;
  opt.timeoutMs = timeout == 0 ? 5000 : timeout;
  opt.probe = !unified;
  opt.skipBodyUnlessSuccess = true;
  uint64_t start = monotonicMs();
  http->get(
      *dialer, target, [](std::span<const uint8_t>) {},
      [dialer, start, record](Result<HttpClient::Response> r) {
        if (!r.hasValue() || r.value().status < 200 || r.value().status >= 400) return record(-1);
        uint64_t elapsed = monotonicMs() - start;
        if (r.value().rttMs) elapsed = *r.value().rttMs;
        record(static_cast<int32_t>(std::min<uint64_t>(elapsed, INT32_MAX)));
      },
      opt);
  return true;
}

void registerOutbounds(AppControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups) {
  facade.clearOutbounds();
  for (const auto& b : builtins) facade.addOutbound(b.get());
  for (Outbound* p : proxies) facade.addOutbound(p);
  for (Outbound* g : groups) facade.addOutbound(g);
}

AppControlFacade::DiagStart AppControlFacade::startDiagnostics(const DiagRequest& request, diag::LineSink onLine,
                                                        diag::DoneSink onDone, std::string& runId,
                                                        std::string& error) {
  if (!diagStartHandler) return 3;
  return diagStartHandler(request, std::move(onLine), std::move(onDone), runId, error);
}

bool AppControlFacade::cancelDiagnostics(const std::string& runId) {
  return diagCancelHandler && diagCancelHandler(runId);
}

std::string AppControlFacade::probeCdn(const std::string& name, const std::vector<std::string>& ips, uint32_t timeoutMs,
                                    CdnProbeDone done) {
  if (!cdnProbeHandler) return "本次运行没有装配 CDN 探测";
  return cdnProbeHandler(name, ips, timeoutMs, std::move(done));
}

}  // namespace quor::app

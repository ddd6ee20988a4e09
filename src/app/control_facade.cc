#include "app/control_facade.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/ip_addr.h"
#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/wall_clock.h"
#include "outbound/dialer_adapters.h"
#include "outbound/groups/selector_outbound.h"
#include "outbound/outbound_table.h"
#include "outbound/outbound.h"
#include "rules/hot_router.h"
#include "transport/http/http_client.h"

namespace quor::app {

namespace {

constexpr uint32_t kMaxTestTimeoutMs = 30000;
constexpr size_t kMaxEgressBody = 16384;
constexpr const char* kDefaultInternetTestUrl = "http://cp.cloudflare.com/generate_204";
constexpr const char* kDefaultEgressUrl = "http://cp.cloudflare.com/cdn-cgi/trace";

std::string validateTestUrl(const std::string& url) {
  if (url.empty() || url.rfind("http://", 0) == 0) return url;
  logDebug("[latency] non-http test URL '{}' ignored (TLS not supported in latency test), using default", url);
  return {};
}

std::string trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

bool isIpLiteral(std::string_view s) {
  uint8_t a[16];
  bool v6 = false;
  return !s.empty() && parseIp(s, a, v6);
}

bool isCountry(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return s.size() == 2 && letter(s[0]) && letter(s[1]);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string jsonStringField(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The type word the control plane shows for a [Proxy] entry's type.
std::string typeName(std::string_view type) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"ss", "Shadowsocks"}, {"shadowsocks", "Shadowsocks"}, {"socks5", "Socks5"},
      {"trojan", "Trojan"},  {"direct", "Direct"},           {"reject", "Reject"},
  };
  std::string lower(type);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [word, name] : kNames)
    if (lower == word) return name;
  return "Unknown";
}

}  // namespace

ControlFacade::ControlFacade() = default;

ControlFacade::~ControlFacade() {
  bool any;
  {
    std::lock_guard<std::mutex> g(logMu_);
    any = !logSubscribers_.empty();
  }
  if (any) setLogTap({});
}

uint32_t ControlFacade::subscribeLogs(LogLine onLine) {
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

void ControlFacade::unsubscribeLogs(uint32_t id) {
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

void ControlFacade::deliverLogLine(LogLevel level, std::string_view line) {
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

std::vector<std::pair<LogLevel, std::string>> ControlFacade::recentLogLines() const {
  std::lock_guard<std::mutex> g(logMu_);
  return {logBuffer_.begin(), logBuffer_.end()};
}

uint64_t ControlFacade::uploadTotal() const { return connTable ? connTable->upTotal() : 0; }
uint64_t ControlFacade::downloadTotal() const { return connTable ? connTable->downTotal() : 0; }

int ControlFacade::currentMode() const {
  if (hotRouter) return static_cast<int>(hotRouter->mode());
  if (config) return config->general.mode == 1 ? 1 : config->general.mode == 2 ? 2 : 0;
  return 0;
}

int ControlFacade::setMode(int mode) {
  if (mode == currentMode()) return 0;
  if (!hotRouter) return 1;
  if (mode == 1 && !findOutbound("GLOBAL")) return 2;
  hotRouter->setMode(static_cast<RouteMode>(mode));
  return 0;
}

std::vector<ConnTable::Entry> ControlFacade::listConnections() const {
  return connTable ? connTable->active() : std::vector<ConnTable::Entry>{};
}

std::vector<ConnTable::HistoryRecord> ControlFacade::recentConnections(uint64_t after, uint64_t limit) const {
  return connTable ? connTable->recent(after, limit) : std::vector<ConnTable::HistoryRecord>{};
}

uint64_t ControlFacade::connectionSeq() const { return connTable ? connTable->latestSeq() : 0; }

bool ControlFacade::closeConnection(uint64_t id) { return connTable && connTable->closeById(id); }

std::optional<std::vector<TrafficStats::Row>> ControlFacade::queryTraffic(std::string_view dimension) {
  auto dim = TrafficStats::parseDimension(dimension);
  if (!dim) return std::nullopt;
  if (!trafficStats) return std::vector<TrafficStats::Row>{};
  if (connTable) connTable->flushDeltas();
  return trafficStats->top(*dim, static_cast<uint64_t>(wallClockMs()), 200);
}

uint64_t ControlFacade::closeAllConnections() {
  uint64_t closed = connTable ? connTable->closeAll() : 0;
  for (Outbound* o : outbounds) o->dropSessions();
  if (networkChangeHandler) networkChangeHandler();
  return closed;
}

bool ControlFacade::setTunEnabled(bool enable) {
  if (!tunSetHandler) return false;
  if (tunStateHandler && tunStateHandler() == enable) return true;
  return tunSetHandler(enable);
}

bool ControlFacade::setDivertEnabled(bool enable) {
  if (!divertSetHandler) return false;
  if (divertStateHandler && divertStateHandler() == enable) return true;
  return divertSetHandler(enable);
}

std::optional<ControlFacade::ReloadReport> ControlFacade::reloadConfig(const std::string& path) {
  if (!reloadHandler) return std::nullopt;
  if (!path.empty() && path != configPath) {
    ReloadReport r;
    r.error = "only the loaded profile can be reloaded: " + configPath;
    return r;
  }
  return reloadHandler({});
}

std::optional<ControlFacade::ValidateReport> ControlFacade::validateConfig(const std::string& text,
                                                                          const std::string& path) {
  if (!validateHandler) return std::nullopt;
  return validateHandler(text, path);
}

std::optional<ControlFacade::ModuleReport> ControlFacade::runModuleAction(
    ModuleAction action, const std::optional<std::vector<std::string>>& names) {
  if (!moduleHandler) return std::nullopt;
  return moduleHandler(action, names);
}

Outbound* ControlFacade::findOutbound(std::string_view name) const {
  for (Outbound* o : outbounds)
    if (o && o->name() == name) return o;
  return nullptr;
}

std::vector<ControlFacade::ProxyInfo> ControlFacade::listProxies() const {
  std::vector<ProxyInfo> out;
  for (Outbound* o : outbounds) {
    if (!o) continue;
    ProxyInfo p;
    p.name = std::string(o->name());
    p.type = p.name == "DIRECT" ? "Direct" : p.name == "REJECT" ? "Reject" : "Unknown";
    if (config) {
      for (const auto& c : config->proxies)
        if (c.name == p.name) p.type = typeName(c.type);
    }
    p.current = std::string(o->current());
    if (SelectorOutbound* g = findSelector(p.name)) {
      p.isGroup = true;
      p.type = selectorModeName(g->mode());
      p.selectable = g->mode() == SelectorMode::Select;
      p.members = g->memberNames();
    }
    auto it = delayCache.find(p.current.empty() ? p.name : p.current);
    if (it != delayCache.end()) {
      p.delayMs = it->second.delayMs;
      p.delayAtMs = it->second.atMs;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool ControlFacade::findProxy(std::string_view name, ProxyInfo& out) const {
  for (auto& p : listProxies()) {
    if (p.name == name) {
      out = std::move(p);
      return true;
    }
  }
  return false;
}

SelectorOutbound* ControlFacade::findSelector(std::string_view name) const {
  if (!outboundTable) return nullptr;
  for (SelectorOutbound* s : outboundTable->selectors)
    if (s && !s->retired() && s->name() == name) return s;
  return nullptr;
}

int ControlFacade::selectProxy(std::string_view group, std::string_view member) {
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

HttpClient* ControlFacade::ensureHttpClient() {
  if (!loop) return nullptr;
  if (!httpClient_) httpClient_ = std::make_unique<HttpClient>(*loop);
  return httpClient_.get();
}

bool ControlFacade::testProxyDelay(std::string_view name, const std::string& url, uint32_t timeoutMs,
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

bool parseEgressReply(std::string_view body, std::string& ip, std::string& country) {
  ip.clear();
  country.clear();
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_object()) {
    for (const char* k : {"ip", "query", "origin", "ip_addr", "address"}) {
      std::string v = trimmed(jsonStringField(doc, k));
      if (auto comma = v.find(','); comma != std::string::npos) v = trimmed(v.substr(0, comma));
      if (isIpLiteral(v)) {
        ip = v;
        break;
      }
    }
    auto pickCountry = [&country](const nlohmann::json& o, std::initializer_list<const char*> keys) {
      for (const char* k : keys) {
        std::string v = trimmed(jsonStringField(o, k));
        if (isCountry(v)) {
          country = upper(v);
          return;
        }
      }
    };
    pickCountry(doc, {"country_code", "countryCode", "country", "country_iso"});
    if (country.empty()) {
      auto loc = doc.find("location");
      if (loc != doc.end() && loc->is_object()) pickCountry(*loc, {"country_code", "countryCode", "country"});
    }
  } else {
    size_t at = 0;
    while (at <= body.size()) {
      size_t nl = body.find('\n', at);
      std::string line = trimmed(body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
      at = nl == std::string_view::npos ? body.size() + 1 : nl + 1;
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), value = trimmed(line.substr(eq + 1));
      if (key == "ip" && isIpLiteral(value)) ip = value;
      if ((key == "loc" || key == "country") && isCountry(value)) country = upper(value);
    }
  }
  return !ip.empty();
}

bool ControlFacade::probeEgress(std::string_view name, const std::string& url, uint32_t timeoutMs,
                                std::function<void(EgressResult)> done) {
  Outbound* o = findOutbound(name);
  HttpClient* http = o ? ensureHttpClient() : nullptr;
  if (!http) return false;
  std::string target = url.empty() ? kDefaultEgressUrl : url;
  // The TLS client layer is not part of this build yet.
  if (target.rfind("https://", 0) == 0) return false;
  auto dialer = std::make_shared<OutboundDialer>(o);
  auto body = std::make_shared<std::string>();
  HttpClient::Options opt;
  opt.timeoutMs = timeoutMs == 0 ? 10000 : std::min(timeoutMs, kMaxTestTimeoutMs);
  uint64_t start = monotonicMs();
  http->get(
      *dialer, target,
      [body](std::span<const uint8_t> chunk) {
        size_t room = kMaxEgressBody - std::min(body->size(), kMaxEgressBody);
        body->append(reinterpret_cast<const char*>(chunk.data()), std::min(room, chunk.size()));
      },
      [dialer, body, start, done = std::move(done)](Result<HttpClient::Response> r) {
        EgressResult e;
        uint64_t ms = monotonicMs() - start;
        e.ms = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
        if (!r.hasValue()) {
          e.error = std::string(errorName(r.error()));
        } else {
          e.status = static_cast<uint32_t>(r.value().status);
          e.body = *body;
          if (e.status < 200 || e.status > 299) {
            e.error = "HTTP " + std::to_string(e.status);
          } else if (!parseEgressReply(e.body, e.ip, e.country)) {
            e.error = "no IP address found in the response";
          } else {
            e.countrySource = e.country.empty() ? "" : "api";
            e.ok = true;
          }
        }
        if (done) done(std::move(e));
      },
      opt);
  return true;
}

void registerOutbounds(ControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups) {
  facade.clearOutbounds();
  for (const auto& b : builtins) facade.addOutbound(b.get());
  for (Outbound* p : proxies) facade.addOutbound(p);
  for (Outbound* g : groups) facade.addOutbound(g);
}

ControlFacade::DiagStart ControlFacade::startDiagnostics(const DiagRequest& request, diag::LineSink onLine,
                                                        diag::DoneSink onDone, std::string& runId,
                                                        std::string& error) {
  if (!diagStartHandler) return 3;
  return diagStartHandler(request, std::move(onLine), std::move(onDone), runId, error);
}

bool ControlFacade::cancelDiagnostics(const std::string& runId) {
  return diagCancelHandler && diagCancelHandler(runId);
}

std::string ControlFacade::probeCdn(const std::string& name, const std::vector<std::string>& ips, uint32_t timeoutMs,
                                    CdnProbeDone done) {
  if (!cdnProbeHandler) return "本次运行没有装配 CDN 探测";
  return cdnProbeHandler(name, ips, timeoutMs, std::move(done));
}

}  // namespace quor::app

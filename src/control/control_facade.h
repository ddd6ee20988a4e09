// The one object through which the control plane reaches the running system:
// non-owning pointers to the components quorMain owns and the handlers it
// installs. A missing component or an empty handler gives a neutral answer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "config/module_store.h"
#include "core/endpoint.h"
#include "core/log_level.h"
#include "core/result.h"
#include "dispatch/conn_table.h"
#include "diag/cdn_prober.h"
#include "diag/diag_types.h"
#include "dispatch/traffic_stats.h"
#include "inbound/divert/process_rule_store.h"
#include "inbound/tun/tun_device.h"
#include "rules/net_condition.h"

namespace quor {
class ConnTable;
class DnsQueryLog;
class EventLoop;
class HotRouter;
class Resolver;
struct Endpoint;
struct OutboundTable;
class HttpClient;
class MmdbReader;
class Outbound;
class SelectorOutbound;
struct Config;
namespace icons {
class Service;
}
}  // namespace quor

namespace quor::app {

class ControlFacade {
 public:
  struct ReloadReport {
    bool ok = false;
    std::string error;
    std::vector<std::string> applied;
    std::vector<std::string> needRestart;
    struct Counts {
      uint64_t added = 0, removed = 0, changed = 0;
    } proxies, groups;
    bool unchanged = false;
  };
  struct ValidateIssue {
    std::string stage;
    std::string name;
    std::string reason;
  };
  struct ValidateReport {
    bool ok = false;
    std::vector<ValidateIssue> errors;
    std::vector<ValidateIssue> warnings;
    uint64_t proxies = 0;
    uint64_t groups = 0;
    uint64_t rules = 0;
  };
  // 0 list, 1 preview, 2 set.
  enum class ModuleAction : int32_t { List = 0, Preview = 1, Set = 2 };
  struct ModuleReport {
    std::string error;
    std::vector<ModuleFileInfo> files;
    std::vector<ModuleEntry> entries;
    std::vector<std::string> names;
    std::vector<std::string> active;
    std::vector<std::string> applied;
    std::vector<std::string> needRestart;
  };
  struct ProxyInfo {
    std::string name;
    std::string type;
    bool isGroup = false;
    bool selectable = false;
    bool hidden = false;
    std::string current;
    std::vector<std::string> members;
    int32_t delayMs = -1;
    uint64_t delayAtMs = 0;
  };
  // MITM records (the certificate authority, status, history, capture).
  struct MitmResult {
    int32_t code = 0;  // 0 ok, 1 refused input, 2 CA from the profile's ca-p12, 3 no CA, 4 failed
    std::string text;
    std::string pem;
    std::string data;  // Base64
  };
  struct MitmSkipped {
    std::string host;
    std::string reason;
    int64_t remainMs = 0;
  };
  struct MitmStatus {
    bool enabled = false;
    bool plainHttp = false;
    std::string caSource;
    std::string caFingerprint;
    int64_t caNotAfter = 0;
    std::string caError;
    uint64_t hostnames = 0, urlRewrites = 0, headerRewrites = 0, mapLocals = 0, bodyRewrites = 0;
    uint64_t sessions = 0;
    std::vector<MitmSkipped> skipped;
    bool skipServerCertVerify = false;  // shown so an insecure profile never goes unnoticed
  };
  struct MitmRequest {
    uint64_t id = 0;
    uint64_t startedMs = 0;
    uint64_t durationMs = 0;
    std::string method, url, outbound, note, process, inbound;
    int32_t status = 0;
    bool synthesized = false;
    bool truncated = false;
    uint64_t connId = 0;
    std::vector<std::pair<std::string, std::string>> requestHeaders, responseHeaders;
    uint64_t requestBodyBytes = 0, responseBodyBytes = 0;
  };
  struct MitmRequests {
    std::vector<MitmRequest> requests;
    uint64_t lastId = 0;
  };
  struct MitmCaptureStart {
    std::vector<std::string> hostnames;
    std::vector<std::string> filter;
    uint64_t timeLimitMs = 0, sizeLimit = 0, countLimit = 0;
  };
  struct MitmCapture {
    bool active = false;
    std::string path;
    uint64_t entries = 0, bytes = 0, remainMs = 0;
    std::string reason;
    std::vector<std::string> hostnames;
  };
  struct MitmHandlers {
    std::function<MitmStatus()> status;
    std::function<MitmResult()> caCert;
    std::function<MitmResult(const std::string& passphrase)> caExport;
    std::function<MitmResult()> caRegenerate;
    std::function<MitmResult(const std::string& certPem, const std::string& keyPem)> caImport;
    std::function<void()> skipClear;
    std::function<MitmRequests(uint64_t afterId, uint64_t limit)> requests;
    std::function<void()> requestsClear;
    std::function<MitmResult(const MitmCaptureStart&, std::function<void(MitmCapture)>)> captureStart;
    std::function<bool(MitmCapture& out)> captureStop;
    std::function<MitmCapture()> captureStatus;
  };
  MitmHandlers mitmHandlers;

  // The network the front end reports.
  struct NetworkInfo {
    bool known = false;
    std::string type;
    std::string ssid;
    std::string bssid;
    std::string router;
  };
  struct GeoInfo {
    std::string country;  // ISO code; empty when unknown
    uint32_t asn = 0;     // 0 when unknown
    std::string aso;
  };

  struct DelayRecord {
    int32_t delayMs = 0;
    uint64_t atMs = 0;
  };
  struct EgressResult {
    bool ok = false;
    std::string error;
    uint32_t status = 0;
    std::string ip;
    std::string country;
    std::string countrySource;
    std::string body;
    uint32_t ms = 0;
  };
  struct ConfigFile {
    bool ok = false;
    std::string path;
    std::string text;
    std::string etag;
    std::string error;
  };
  // 0 saved, 1 no path, 2 another file or a bad backup name, 3 too large,
  // 4 unparsable or rejected by the reload, 5 etag mismatch, 6 backup
  // unreadable, 7 file operation failed, 8 saved without a reload handler.
  struct ConfigWriteResult {
    int32_t code = 0;
    std::string message;
    std::string etag;
    std::string backup;
    std::optional<ReloadReport> report;
  };
  struct BackupEntry {
    std::string name;
    int64_t size = -1;
  };
  // One group with an external source, as the provider list shows it.
  struct ProxyProviderInfo {
    std::string name;
    std::string url;  // redacted
    std::string cachePath;
    std::vector<OutboundCfg> proxies;
    uint64_t updatedAt = 0;  // cache file's last write, ms since 1970; 0 = none
    bool updating = false;
    uint64_t upload = 0, download = 0, total = 0, expire = 0;
    bool hasUsage = false;
  };
  struct RuleProviderInfo {
    std::string name;
    std::string url;  // empty for a local rule set
    std::string cachePath;
    uint64_t bytes = 0;
    uint64_t rules = 0;
    uint64_t updatedAt = 0;
    bool loaded = false;
    bool updating = false;
  };
  // Starts one provider's refresh; false when none was started (done dropped).
  using ProviderRefresh = std::function<bool(const std::string& name, std::function<void(bool ok)> done)>;
  using DiagRequest = diag::Request;
  using DiagLine = diag::Line;
  using DiagDone = diag::Done;
  // 0 started (runId set), 1 no such policy, 2 refused (error set), 3 not available.
  using DiagStart = int;
  using DiagStartHandler = std::function<DiagStart(const DiagRequest&, diag::LineSink, diag::DoneSink,
                                                   std::string& runId, std::string& error)>;
  using CdnProbeResult = diag::CdnProbeResult;
  using CdnProbeDone = std::function<void(std::vector<CdnProbeResult>)>;
  // Empty when the probe started, else why not (done dropped).
  using CdnProbeHandler = std::function<std::string(const std::string& name, const std::vector<std::string>& ips,
                                                    uint32_t timeoutMs, CdnProbeDone done)>;
  struct RuleInfo {
    std::string type;
    std::string payload;
    std::string proxy;
  };
  struct SmartMemberStat {
    std::string name;
    uint32_t ewmaMs = 0;
    double score = 0.0;
    double penalty = 1.0;
    double priority = 1.0;
    double staleness = 1.0;
    uint32_t consecFail = 0;
    uint64_t conns = 0;
    uint64_t fails = 0;
    int64_t lastOkAgoMs = -1;
    int64_t lastFailAgoMs = -1;
  };
  using GroupDelays = std::vector<std::pair<std::string, int32_t>>;
  using GroupDelayDone = std::function<void(GroupDelays, bool cancelled)>;
  using GroupDelayProgress = std::function<void(const std::string& member, int32_t delay)>;
  struct GroupDelayJob {
    std::string group;
    GroupDelayDone done;
    GroupDelayProgress progress;
    GroupDelays results;
    bool finished = false;
  };
  // Member tests of one smart or subnet group test that run at once.
  static constexpr uint64_t kMaxGroupTestsInFlight = 16;
  struct ScriptInfo {
    std::string name;
    std::string type;
    std::string pattern;
    std::string cronexp;
    std::string url;
    std::string path;
    uint64_t lastRunMs = 0;
    bool loaded = false;
    int64_t nextMs = 0;  // 0: none
  };
  struct ScriptRunResult {
    std::string status;  // "ok", "error", "timeout", "out-of-memory" or "busy"
    std::string error;
    uint64_t elapsedMs = 0;
  };
  // Set together by the shell once scripts are wired.
  struct ScriptHandlers {
    std::function<std::vector<ScriptInfo>()> list;
    std::function<void()> reapply;
    std::function<bool(const std::string& name, std::function<void(ScriptRunResult)> done)> run;
  };
  static constexpr uint64_t kProfileLimit = 131072;
  static constexpr size_t kKeptBackups = 10;
  using LogLine = std::function<void(LogLevel, std::string_view)>;

  ControlFacade();
  ~ControlFacade();
  ControlFacade(const ControlFacade&) = delete;
  ControlFacade& operator=(const ControlFacade&) = delete;

  // Every live policy: built-ins, then proxies, then groups. Not owned; valid
  // until the next refill.
  std::vector<Outbound*> outbounds;
  const Config* config = nullptr;
  ConnTable* connTable = nullptr;
  DnsQueryLog* dnsQueryLog = nullptr;
  TrafficStats* trafficStats = nullptr;
  EventLoop* loop = nullptr;
  HotRouter* hotRouter = nullptr;
  Resolver* resolver = nullptr;
  OutboundTable* outboundTable = nullptr;
  icons::Service* iconService = nullptr;  // null while site icons are off in this run
  NetworkState* networkState = nullptr;   // read by subnet groups and network rules
  const MmdbReader* geoIpDb = nullptr;    // null when not open
  const MmdbReader* asnDb = nullptr;      // null when not open
  // The running diverter's include and exclude rules; null while diversion
  // does not run.
  ProcessRuleStore* processRules = nullptr;
  std::unordered_map<std::string, DelayRecord> delayCache;

  std::string configPath;

  std::function<bool(bool enable)> tunSetHandler;
  std::function<bool()> tunStateHandler;
  std::function<TunNetConfig()> tunNetConfigHandler;
  std::function<TunStatus()> tunStatusHandler;
  std::function<bool(bool enable)> divertSetHandler;
  std::function<bool()> divertStateHandler;
  std::function<ReloadReport(const std::string& profilePath)> reloadHandler;
  std::function<ValidateReport(const std::string& text, const std::string& profilePath)> validateHandler;
  std::function<ModuleReport(ModuleAction, const std::optional<std::vector<std::string>>&)> moduleHandler;
  std::function<uint64_t()> dnsFlushHandler;
  std::function<uint64_t()> fakeIpFlushHandler;
  DiagStartHandler diagStartHandler;
  CdnProbeHandler cdnProbeHandler;
  std::function<bool(const std::string& runId)> diagCancelHandler;

  std::function<std::vector<ProxyProviderInfo>()> proxyProvidersHandler;
  ProviderRefresh proxyProviderRefreshHandler;
  std::function<std::vector<RuleProviderInfo>()> ruleProvidersHandler;
  ProviderRefresh ruleProviderRefreshHandler;
  std::function<void(const std::string& kind, const std::string& name, bool refreshed, bool reloaded)>
      providerUpdatedHook;

  std::function<void()> saveSelectionsHandler;
  std::function<void()> networkChangeHandler;
  std::function<void(bool asleep)> sleepSetHandler;
  std::function<bool()> sleepStateHandler;
  ScriptHandlers scriptHandlers;

  void clearOutbounds() { outbounds.clear(); }
  void addOutbound(Outbound* o) {
    if (o) outbounds.push_back(o);
  }
  void setSaveSelectionsHandler(std::function<void()> h) { saveSelectionsHandler = std::move(h); }
  void setSleepHandlers(std::function<void(bool)> set, std::function<bool()> state) {
    sleepSetHandler = std::move(set);
    sleepStateHandler = std::move(state);
  }
  void setNetworkChangeHandler(std::function<void()> h) { networkChangeHandler = std::move(h); }
  void setConfigPath(std::string path) { configPath = std::move(path); }
  void setTunHandlers(std::function<bool(bool)> set, std::function<bool()> state) {
    tunSetHandler = std::move(set);
    tunStateHandler = std::move(state);
  }
  void setTunStatusHandler(std::function<TunStatus()> h) { tunStatusHandler = std::move(h); }
  void setTunNetConfigHandler(std::function<TunNetConfig()> h) { tunNetConfigHandler = std::move(h); }
  void setDivertHandlers(std::function<bool(bool)> set, std::function<bool()> state) {
    divertSetHandler = std::move(set);
    divertStateHandler = std::move(state);
  }
  void setFlushHandlers(std::function<uint64_t()> dns, std::function<uint64_t()> fakeIp) {
    dnsFlushHandler = std::move(dns);
    fakeIpFlushHandler = std::move(fakeIp);
  }
  void setReloadHandler(std::function<ReloadReport(const std::string&)> h) { reloadHandler = std::move(h); }

  // Log lines for the control plane, from any thread. A subscriber is never
  // called once unsubscribeLogs(id) has returned.
  uint32_t subscribeLogs(LogLine onLine);
  void unsubscribeLogs(uint32_t id);
  void deliverLogLine(LogLevel level, std::string_view line);
  // The latest lines delivered while some subscription existed, oldest first.
  static constexpr size_t kLogBufferLines = 256;
  std::vector<std::pair<LogLevel, std::string>> recentLogLines() const;

  // The connection table's running byte totals; 0 without a table.
  uint64_t uploadTotal() const;
  uint64_t downloadTotal() const;

  // Route mode: 0 rule, 1 global, 2 direct. setMode answers 0 done, 1 no
  // router, 2 global asked without a "GLOBAL" policy.
  int currentMode() const;
  // The run-time level once set, else the profile's, else info.
  LogLevel currentLogLevel() const;
  void setLogLevel(LogLevel level);
  std::optional<LogLevel> runtimeLogLevel;
  int setMode(int mode);

  std::vector<ConnTable::Entry> listConnections() const;
  std::vector<ConnTable::HistoryRecord> recentConnections(uint64_t after, uint64_t limit) const;
  uint64_t connectionSeq() const;
  bool closeConnection(uint64_t id);
  // No value for an unknown dimension; an empty list without statistics.
  std::optional<std::vector<TrafficStats::Row>> queryTraffic(std::string_view dimension);

  // A live or recently closed connection's notes and phases; none when the
  // table does not know the id.
  std::optional<ConnTable::Detail> connectionEvents(uint64_t id) const;

  // Stores the network the front end reports (type upper-cased, BSSID
  // lower-cased); false when this run keeps no network state.
  bool currentNetwork(NetworkInfo info);
  // Country and autonomous system of an address; each part empty without
  // its database.
  GeoInfo lookupGeoIp(std::string_view ip) const;

  // The diversion process rules; no value (false) while diversion does not run.
  std::optional<ProcessMatchReport> addDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                   const std::vector<ProcessMatchEntry>& exclude, bool replace);
  std::optional<ProcessMatchReport> removeDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                      const std::vector<ProcessMatchEntry>& exclude);
  std::optional<ProcessMatchReport> clearDivertRules();
  bool listDivertRules(std::vector<ProcessMatchEntry>& include, std::vector<ProcessMatchEntry>& exclude,
                       uint64_t* generation) const;

  // True when TUN (diversion) is in the asked state afterwards.
  bool setTunEnabled(bool enable);
  bool setDivertEnabled(bool enable);

  // No value without a reload handler. Only the loaded profile may be
  // reloaded: any other path is refused, never read.
  std::optional<ReloadReport> reloadConfig(const std::string& path);
  // No value without a validate handler; an empty path is the loaded profile.
  std::optional<ValidateReport> validateConfig(const std::string& text, const std::string& path);
  // No value without a module handler.
  std::optional<ModuleReport> runModuleAction(ModuleAction action, const std::optional<std::vector<std::string>>& names);

  // The loaded profile file: read with its etag (sha256 hex), replaced with
  // a dated backup (10 kept) and rolled back when the reload rejects it.
  ConfigFile readConfig() const;
  ConfigWriteResult writeConfig(std::string_view text, std::string_view path, std::string_view etag, bool reload);
  std::vector<BackupEntry> listBackups() const;
  ConfigWriteResult restoreBackup(std::string_view name);

  // Empty without the matching handler.
  std::vector<ProxyProviderInfo> listProxyProviders() const;
  std::vector<RuleProviderInfo> listRuleProviders() const;
  // Kind "rules" refreshes a rule set (never followed by a reload); any
  // other kind a subscription, followed by a reload of the loaded profile
  // when asked and the refresh succeeded. False when nothing was started.
  bool refreshProviderAndReload(const std::string& kind, const std::string& name, bool reload,
                                std::function<void(bool ok, bool reloaded)> done);

  // False (done dropped) without a resolver; else done gets its answer later.
  bool resolveDomain(std::string_view host, std::function<void(Result<std::vector<Endpoint>>)> done);
  // The rules in force, in rule order; empty without a router.
  std::vector<RuleInfo> listRules() const;
  std::vector<ProxyInfo> listProxies() const;
  bool findProxy(std::string_view name, ProxyInfo& out) const;
  // 0 the first [Proxy] entry of that name copied out, 1 unknown name, 2 a
  // group or a policy without entry, 3 no configuration.
  int findProxyConfig(std::string_view name, OutboundCfg& out) const;
  // 0 done, 1 no such policy, 2 not a group chosen by hand, 3 no such member.
  int selectProxy(std::string_view group, std::string_view member);

  HttpClient* ensureHttpClient();
  // False (done dropped) when no policy has that name or there is no loop.
  bool testProxyDelay(std::string_view name, const std::string& url, uint32_t timeoutMs,
                      std::function<void(int32_t)> done);
  // Tests every member of a group; progress per member result, done once
  // with the list in member order (or, cancelled, the results so far).
  // False (nothing called) without a loop or a group of that name.
  bool testGroupDelays(std::string_view group, const std::string& url, uint32_t timeoutMs, GroupDelayDone done,
                       GroupDelayProgress progress);
  bool cancelGroupDelay(std::string_view group);
  std::vector<std::shared_ptr<GroupDelayJob>> groupDelayJobs;
  // Sorted by score; false when no smart group has that name.
  bool smartGroupStats(std::string_view name, std::vector<SmartMemberStat>& out, uint64_t& stickyCount) const;
  bool probeEgress(std::string_view name, const std::string& url, uint32_t timeoutMs,
                   std::function<void(EgressResult)> done);

  // One diagnostics run at a time; its lines and end come through the sinks.
  DiagStart startDiagnostics(const DiagRequest& request, diag::LineSink onLine, diag::DoneSink onDone,
                             std::string& runId, std::string& error);
  bool cancelDiagnostics(const std::string& runId);
  // The CDN probe handler's answer; a fixed refusal without a handler.
  std::string probeCdn(const std::string& name, const std::vector<std::string>& ips, uint32_t timeoutMs,
                       CdnProbeDone done);

  // Closes every live connection, lets every outbound drop its pooled
  // sessions, then runs the network-change handler; answers the count closed.
  uint64_t closeAllConnections();

 private:
  struct LogSubscriber {
    uint32_t id;
    LogLine onLine;
    // Held while the subscriber is called; unsubscribing takes it too, so
    // it waits out a delivery in progress and no call starts after it.
    std::recursive_mutex callMu;
    bool active = true;
  };
  Outbound* findOutbound(std::string_view name) const;
  std::unordered_map<std::string, DelayRecord> collectDelays() const;
  void recordGroupDelay(const std::shared_ptr<GroupDelayJob>& job, const std::string& name, int32_t delay);
  void finishGroupDelayJob(const std::shared_ptr<GroupDelayJob>& job, GroupDelays list, bool cancelled);
  SelectorOutbound* findSelector(std::string_view name) const;

  mutable std::mutex logMu_;
  std::deque<std::pair<LogLevel, std::string>> logBuffer_;
  std::vector<std::shared_ptr<LogSubscriber>> logSubscribers_;
  uint32_t nextLogSubscriberId_ = 1;
  std::unique_ptr<HttpClient> httpClient_;
};

// The type word the control plane shows for a live policy.
std::string outboundTypeName(const Outbound& o);

// Parses an exit-address reply: a JSON object, key=value lines or a bare address.
bool parseEgressReply(std::string_view body, std::string& ip, std::string& country);

// Empties the facade's outbound list, then adds the built-ins, every proxy's
// outbound and every group's outbound, in that order; null entries are skipped.
void registerOutbounds(ControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups);

}  // namespace quor::app

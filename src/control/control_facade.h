// What the control plane needs of the running system: the records the API
// server and the control channel answer with and the operations they call.
// The shell implements it over the components it owns; an operation whose
// component or handler this run lacks gives a neutral answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/module_store.h"
#include "core/endpoint.h"
#include "core/log_level.h"
#include "core/result.h"
#include "diag/cdn_prober.h"
#include "diag/diag_types.h"
#include "dispatch/conn_table.h"
#include "dispatch/traffic_stats.h"
#include "inbound/divert/process_rule_store.h"
#include "inbound/tun/tun_device.h"
#include "rules/net_condition.h"

namespace quor {
class DnsQueryLog;
namespace icons {
class Service;
}
}  // namespace quor

namespace quor::control {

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
  using DiagRequest = diag::Request;
  using DiagLine = diag::Line;
  using DiagDone = diag::Done;
  // 0 started (runId set), 1 no such policy, 2 refused (error set), 3 not available.
  using DiagStart = int;
  using CdnProbeResult = diag::CdnProbeResult;
  using CdnProbeDone = std::function<void(std::vector<CdnProbeResult>)>;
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
  using LogLine = std::function<void(LogLevel, std::string_view)>;
  using ProviderUpdated =
      std::function<void(const std::string& kind, const std::string& name, bool refreshed, bool reloaded)>;

  ControlFacade() = default;
  virtual ~ControlFacade() = default;
  ControlFacade(const ControlFacade&) = delete;
  ControlFacade& operator=(const ControlFacade&) = delete;

  // Components of this run, each null while it has none.
  virtual const Config* loadedConfig() const = 0;
  virtual const ConnTable* connectionTable() const = 0;
  virtual DnsQueryLog* queryLog() const = 0;
  virtual icons::Service* siteIcons() const = 0;
  virtual const NetworkState* network() const = 0;
  // The loaded profile's path; empty when the run has none.
  virtual const std::string& profilePath() const = 0;

  // Log lines, from any thread. A subscriber is never called once
  // unsubscribeLogs(id) has returned.
  virtual uint32_t subscribeLogs(LogLine onLine) = 0;
  virtual void unsubscribeLogs(uint32_t id) = 0;
  // The latest lines delivered while some subscription existed, oldest first.
  virtual std::vector<std::pair<LogLevel, std::string>> recentLogLines() const = 0;
  // The run-time level once set, else the profile's, else info.
  virtual LogLevel currentLogLevel() const = 0;
  virtual void setLogLevel(LogLevel level) = 0;

  // Route mode: 0 rule, 1 global, 2 direct. setMode answers 0 done, 1 no
  // router, 2 global asked without a "GLOBAL" policy.
  virtual int currentMode() const = 0;
  virtual int setMode(int mode) = 0;

  // Connections and traffic; byte totals are 0 without a table.
  virtual uint64_t uploadTotal() const = 0;
  virtual uint64_t downloadTotal() const = 0;
  virtual std::vector<ConnTable::Entry> listConnections() const = 0;
  virtual std::vector<ConnTable::HistoryRecord> recentConnections(uint64_t after, uint64_t limit) const = 0;
  virtual uint64_t connectionSeq() const = 0;
  virtual bool closeConnection(uint64_t id) = 0;
  // Closes every live connection, lets every outbound drop its pooled
  // sessions, then runs the network-change handler; answers the count closed.
  virtual uint64_t closeAllConnections() = 0;
  // A live or recently closed connection's notes and phases; none when the
  // table does not know the id.
  virtual std::optional<ConnTable::Detail> connectionEvents(uint64_t id) const = 0;
  // No value for an unknown dimension; an empty list without statistics.
  virtual std::optional<std::vector<TrafficStats::Row>> queryTraffic(std::string_view dimension) = 0;

  // Policies and rules.
  virtual std::vector<ProxyInfo> listProxies() const = 0;
  virtual bool findProxy(std::string_view name, ProxyInfo& out) const = 0;
  // 0 the first [Proxy] entry of that name copied out, 1 unknown name, 2 a
  // group or a policy without entry, 3 no configuration.
  virtual int findProxyConfig(std::string_view name, OutboundCfg& out) const = 0;
  // 0 done, 1 no such policy, 2 not a group chosen by hand, 3 no such member.
  virtual int selectProxy(std::string_view group, std::string_view member) = 0;
  // The rules in force, in rule order; empty without a router.
  virtual std::vector<RuleInfo> listRules() const = 0;
  // Sorted by score; false when no smart group has that name.
  virtual bool smartGroupStats(std::string_view name, std::vector<SmartMemberStat>& out,
                               uint64_t& stickyCount) const = 0;

  // Tests and probes. False (done dropped) when nothing was started.
  virtual bool testProxyDelay(std::string_view name, const std::string& url, uint32_t timeoutMs,
                              std::function<void(int32_t)> done) = 0;
  // Tests every member of a group; progress per member result, done once
  // with the list in member order (or, cancelled, the results so far).
  virtual bool testGroupDelays(std::string_view group, const std::string& url, uint32_t timeoutMs,
                               GroupDelayDone done, GroupDelayProgress progress) = 0;
  virtual bool cancelGroupDelay(std::string_view group) = 0;
  virtual bool probeEgress(std::string_view name, const std::string& url, uint32_t timeoutMs,
                           std::function<void(EgressResult)> done) = 0;
  virtual bool resolveDomain(std::string_view host, std::function<void(Result<std::vector<Endpoint>>)> done) = 0;
  // One diagnostics run at a time; its lines and end come through the sinks.
  virtual DiagStart startDiagnostics(const DiagRequest& request, diag::LineSink onLine, diag::DoneSink onDone,
                                     std::string& runId, std::string& error) = 0;
  virtual bool cancelDiagnostics(const std::string& runId) = 0;
  // Empty when the probe started, else why not (a fixed refusal when this
  // run cannot probe).
  virtual std::string probeCdn(const std::string& name, const std::vector<std::string>& ips, uint32_t timeoutMs,
                               CdnProbeDone done) = 0;
  // The country and autonomous system of an address; each part empty
  // without its database.
  virtual GeoInfo lookupGeoIp(std::string_view ip) const = 0;

  // The profile. Reloading without a reload handler gives no value, and
  // only the loaded profile may be reloaded: any other path is refused,
  // never read.
  virtual bool reloadAvailable() const = 0;
  virtual std::optional<ReloadReport> reloadConfig(const std::string& path) = 0;
  // No value without a validate handler; an empty path is the loaded profile.
  virtual std::optional<ValidateReport> validateConfig(const std::string& text, const std::string& path) = 0;
  // No value without a module handler.
  virtual std::optional<ModuleReport> runModuleAction(ModuleAction action,
                                                      const std::optional<std::vector<std::string>>& names) = 0;
  // The loaded profile file: read with its etag (sha256 hex), replaced with
  // a dated backup and rolled back when the reload rejects it.
  virtual ConfigFile readConfig() const = 0;
  virtual ConfigWriteResult writeConfig(std::string_view text, std::string_view path, std::string_view etag,
                                        bool reload) = 0;
  virtual std::vector<BackupEntry> listBackups() const = 0;
  virtual ConfigWriteResult restoreBackup(std::string_view name) = 0;

  // Providers. Kind "rules" refreshes a rule set (never followed by a
  // reload); any other kind a subscription, followed by a reload of the
  // loaded profile when asked and the refresh succeeded. False when
  // nothing was started. The hook hears of every refresh that ends.
  virtual std::vector<ProxyProviderInfo> listProxyProviders() const = 0;
  virtual std::vector<RuleProviderInfo> listRuleProviders() const = 0;
  virtual bool refreshProviderAndReload(const std::string& kind, const std::string& name, bool reload,
                                        std::function<void(bool ok, bool reloaded)> done) = 0;
  virtual void setProviderUpdatedHook(ProviderUpdated hook) = 0;

  // TUN and diversion: available when this run can switch them; the state
  // is false, and set answers false, when it cannot. Set answers whether
  // the asked state holds afterwards.
  virtual bool tunAvailable() const = 0;
  virtual bool tunEnabled() const = 0;
  virtual bool setTunEnabled(bool enable) = 0;
  virtual std::optional<TunStatus> tunStatus() const = 0;
  virtual std::optional<TunNetConfig> tunNetConfig() const = 0;
  virtual bool divertAvailable() const = 0;
  virtual bool divertEnabled() const = 0;
  virtual bool setDivertEnabled(bool enable) = 0;
  // The diversion process rules: available while diversion runs; otherwise
  // no value (false).
  virtual bool divertRulesAvailable() const = 0;
  virtual std::optional<ProcessMatchReport> addDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                           const std::vector<ProcessMatchEntry>& exclude,
                                                           bool replace) = 0;
  virtual std::optional<ProcessMatchReport> removeDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                              const std::vector<ProcessMatchEntry>& exclude) = 0;
  virtual std::optional<ProcessMatchReport> clearDivertRules() = 0;
  virtual bool listDivertRules(std::vector<ProcessMatchEntry>& include, std::vector<ProcessMatchEntry>& exclude,
                               uint64_t* generation) const = 0;

  // Run-time state: caches to flush (no value when this run has none), the
  // network the front end reports (false when this run keeps no network
  // state; type upper-cased, BSSID lower-cased), sleep (false while asleep
  // cannot be set).
  virtual std::optional<uint64_t> flushDns() = 0;
  virtual std::optional<uint64_t> flushFakeIp() = 0;
  virtual bool currentNetwork(NetworkInfo info) = 0;
  virtual bool sleepAvailable() const = 0;
  virtual bool asleep() const = 0;
  virtual void setAsleep(bool asleep) = 0;

  // Handler groups wired as one: MITM when status is set, scripts when list is.
  virtual const MitmHandlers& mitm() const = 0;
  virtual const ScriptHandlers& scripts() const = 0;
};

}  // namespace quor::control

// The shell's control facade: non-owning pointers to the components quorMain
// owns and the handlers it installs, behind the control plane's interface. A
// missing component or an empty handler gives a neutral answer.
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

#include "control/control_facade.h"

namespace quor {
class EventLoop;
class HotRouter;
class Resolver;
struct OutboundTable;
class HttpClient;
class MmdbReader;
class Outbound;
class SelectorOutbound;
}  // namespace quor

namespace quor::app {

class AppControlFacade final : public control::ControlFacade {
 public:
  struct DelayRecord {
    int32_t delayMs = 0;
    uint64_t atMs = 0;
  };
  // Starts one provider's refresh; false when none was started (done dropped).
  using ProviderRefresh = std::function<bool(const std::string& name, std::function<void(bool ok)> done)>;
  using DiagStartHandler = std::function<DiagStart(const DiagRequest&, diag::LineSink, diag::DoneSink,
                                                   std::string& runId, std::string& error)>;
  // Empty when the probe started, else why not (done dropped).
  using CdnProbeHandler = std::function<std::string(const std::string& name, const std::vector<std::string>& ips,
                                                    uint32_t timeoutMs, CdnProbeDone done)>;
  struct GroupDelayJob {
    std::string group;
    GroupDelayDone done;
    GroupDelayProgress progress;
    GroupDelays results;
    bool finished = false;
  };
  // Member tests of one smart or subnet group test that run at once.
  static constexpr uint64_t kMaxGroupTestsInFlight = 16;
  static constexpr uint64_t kProfileLimit = 131072;
  static constexpr size_t kKeptBackups = 10;
  static constexpr size_t kLogBufferLines = 256;

  AppControlFacade();
  ~AppControlFacade() override;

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
  ProviderUpdated providerUpdatedHook;

  std::function<void()> saveSelectionsHandler;
  std::function<void()> networkChangeHandler;
  std::function<void(bool asleep)> sleepSetHandler;
  std::function<bool()> sleepStateHandler;
  MitmHandlers mitmHandlers;
  ScriptHandlers scriptHandlers;
  std::optional<LogLevel> runtimeLogLevel;
  std::vector<std::shared_ptr<GroupDelayJob>> groupDelayJobs;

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

  // Hands a log line to every subscriber; the log tap calls it from any thread.
  void deliverLogLine(LogLevel level, std::string_view line);
  HttpClient* ensureHttpClient();

  // control::ControlFacade
  const Config* loadedConfig() const override { return config; }
  const ConnTable* connectionTable() const override { return connTable; }
  DnsQueryLog* queryLog() const override { return dnsQueryLog; }
  icons::Service* siteIcons() const override { return iconService; }
  const NetworkState* network() const override { return networkState; }
  const std::string& profilePath() const override { return configPath; }

  uint32_t subscribeLogs(LogLine onLine) override;
  void unsubscribeLogs(uint32_t id) override;
  std::vector<std::pair<LogLevel, std::string>> recentLogLines() const override;
  LogLevel currentLogLevel() const override;
  void setLogLevel(LogLevel level) override;

  int currentMode() const override;
  int setMode(int mode) override;

  uint64_t uploadTotal() const override;
  uint64_t downloadTotal() const override;
  std::vector<ConnTable::Entry> listConnections() const override;
  std::vector<ConnTable::HistoryRecord> recentConnections(uint64_t after, uint64_t limit) const override;
  uint64_t connectionSeq() const override;
  bool closeConnection(uint64_t id) override;
  uint64_t closeAllConnections() override;
  std::optional<ConnTable::Detail> connectionEvents(uint64_t id) const override;
  std::optional<std::vector<TrafficStats::Row>> queryTraffic(std::string_view dimension) override;

  std::vector<ProxyInfo> listProxies() const override;
  bool findProxy(std::string_view name, ProxyInfo& out) const override;
  int findProxyConfig(std::string_view name, OutboundCfg& out) const override;
  int selectProxy(std::string_view group, std::string_view member) override;
  std::vector<RuleInfo> listRules() const override;
  bool smartGroupStats(std::string_view name, std::vector<SmartMemberStat>& out,
                       uint64_t& stickyCount) const override;

  // Without a loop, or a policy (group) of that name, nothing is started.
  bool testProxyDelay(std::string_view name, const std::string& url, uint32_t timeoutMs,
                      std::function<void(int32_t)> done) override;
  bool testGroupDelays(std::string_view group, const std::string& url, uint32_t timeoutMs, GroupDelayDone done,
                       GroupDelayProgress progress) override;
  bool cancelGroupDelay(std::string_view group) override;
  bool probeEgress(std::string_view name, const std::string& url, uint32_t timeoutMs,
                   std::function<void(EgressResult)> done) override;
  // Without a resolver nothing is started.
  bool resolveDomain(std::string_view host, std::function<void(Result<std::vector<Endpoint>>)> done) override;
  DiagStart startDiagnostics(const DiagRequest& request, diag::LineSink onLine, diag::DoneSink onDone,
                             std::string& runId, std::string& error) override;
  bool cancelDiagnostics(const std::string& runId) override;
  std::string probeCdn(const std::string& name, const std::vector<std::string>& ips, uint32_t timeoutMs,
                       CdnProbeDone done) override;
  GeoInfo lookupGeoIp(std::string_view ip) const override;

  bool reloadAvailable() const override { return static_cast<bool>(reloadHandler); }
  std::optional<ReloadReport> reloadConfig(const std::string& path) override;
  std::optional<ValidateReport> validateConfig(const std::string& text, const std::string& path) override;
  std::optional<ModuleReport> runModuleAction(ModuleAction action,
                                              const std::optional<std::vector<std::string>>& names) override;
  // Keeps kKeptBackups dated backups.
  ConfigFile readConfig() const override;
  ConfigWriteResult writeConfig(std::string_view text, std::string_view path, std::string_view etag,
                                bool reload) override;
  std::vector<BackupEntry> listBackups() const override;
  ConfigWriteResult restoreBackup(std::string_view name) override;

  std::vector<ProxyProviderInfo> listProxyProviders() const override;
  std::vector<RuleProviderInfo> listRuleProviders() const override;
  bool refreshProviderAndReload(const std::string& kind, const std::string& name, bool reload,
                                std::function<void(bool ok, bool reloaded)> done) override;
  void setProviderUpdatedHook(ProviderUpdated hook) override { providerUpdatedHook = std::move(hook); }

  bool tunAvailable() const override { return static_cast<bool>(tunSetHandler); }
  bool tunEnabled() const override { return tunStateHandler ? tunStateHandler() : false; }
  bool setTunEnabled(bool enable) override;
  std::optional<TunStatus> tunStatus() const override;
  std::optional<TunNetConfig> tunNetConfig() const override;
  bool divertAvailable() const override { return static_cast<bool>(divertSetHandler); }
  bool divertEnabled() const override { return divertStateHandler ? divertStateHandler() : false; }
  bool setDivertEnabled(bool enable) override;
  bool divertRulesAvailable() const override { return processRules != nullptr; }
  std::optional<ProcessMatchReport> addDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                   const std::vector<ProcessMatchEntry>& exclude,
                                                   bool replace) override;
  std::optional<ProcessMatchReport> removeDivertRules(const std::vector<ProcessMatchEntry>& include,
                                                      const std::vector<ProcessMatchEntry>& exclude) override;
  std::optional<ProcessMatchReport> clearDivertRules() override;
  bool listDivertRules(std::vector<ProcessMatchEntry>& include, std::vector<ProcessMatchEntry>& exclude,
                       uint64_t* generation) const override;

  std::optional<uint64_t> flushDns() override;
  std::optional<uint64_t> flushFakeIp() override;
  bool currentNetwork(NetworkInfo info) override;
  bool sleepAvailable() const override { return static_cast<bool>(sleepSetHandler); }
  bool asleep() const override { return sleepStateHandler ? sleepStateHandler() : false; }
  void setAsleep(bool asleep) override;

  const MitmHandlers& mitm() const override { return mitmHandlers; }
  const ScriptHandlers& scripts() const override { return scriptHandlers; }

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
void registerOutbounds(AppControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups);

}  // namespace quor::app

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
#include "core/log_level.h"
#include "dispatch/conn_table.h"
#include "diag/cdn_prober.h"
#include "diag/diag_types.h"
#include "dispatch/traffic_stats.h"
#include "inbound/tun/tun_device.h"

namespace quor {
class ConnTable;
class DnsQueryLog;
class EventLoop;
class HotRouter;
struct OutboundTable;
class HttpClient;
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
  OutboundTable* outboundTable = nullptr;
  icons::Service* iconService = nullptr;  // null while site icons are off in this run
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
  int setMode(int mode);

  std::vector<ConnTable::Entry> listConnections() const;
  std::vector<ConnTable::HistoryRecord> recentConnections(uint64_t after, uint64_t limit) const;
  uint64_t connectionSeq() const;
  bool closeConnection(uint64_t id);
  // No value for an unknown dimension; an empty list without statistics.
  std::optional<std::vector<TrafficStats::Row>> queryTraffic(std::string_view dimension);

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

  std::vector<ProxyInfo> listProxies() const;
  bool findProxy(std::string_view name, ProxyInfo& out) const;
  // 0 done, 1 no such policy, 2 not a group chosen by hand, 3 no such member.
  int selectProxy(std::string_view group, std::string_view member);

  HttpClient* ensureHttpClient();
  // False (done dropped) when no policy has that name or there is no loop.
  bool testProxyDelay(std::string_view name, const std::string& url, uint32_t timeoutMs,
                      std::function<void(int32_t)> done);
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
  SelectorOutbound* findSelector(std::string_view name) const;

  mutable std::mutex logMu_;
  std::deque<std::pair<LogLevel, std::string>> logBuffer_;
  std::vector<std::shared_ptr<LogSubscriber>> logSubscribers_;
  uint32_t nextLogSubscriberId_ = 1;
  std::unique_ptr<HttpClient> httpClient_;
};

// Parses an exit-address reply: a JSON object, key=value lines or nothing.
bool parseEgressReply(std::string_view body, std::string& ip, std::string& country);

// Empties the facade's outbound list, then adds the built-ins, every proxy's
// outbound and every group's outbound, in that order; null entries are skipped.
void registerOutbounds(ControlFacade& facade, const std::vector<std::shared_ptr<Outbound>>& builtins,
                       const std::vector<Outbound*>& proxies, const std::vector<Outbound*>& groups);

}  // namespace quor::app

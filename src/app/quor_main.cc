#include "app/quor_main.h"

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "app/api_wiring.h"
#include "app/builtin_policies.h"
#include "app/config_check.h"
#include "app/control_facade_impl.h"
#include "app/diag_wiring.h"
#include "app/fetch_route.h"
#include "app/icon_wiring.h"
#include "control/ctl_server.h"
#include "app/divert_wiring.h"
#include "app/dns_wiring.h"
#include "app/fakeip_wiring.h"
#include "app/group_wiring.h"
#include "app/inbound_wiring.h"
#include "app/mitm_commands.h"
#include "app/mitm_wiring.h"
#include "app/network_change.h"
#include "app/outbound_entries.h"
#include "app/outbound_wiring.h"
#include "app/periodic_saves.h"
#include "app/profile_validation.h"
#include "app/reload.h"
#include "app/rule_set_wiring.h"
#include "app/script_wiring.h"
#include "app/shell_timers.h"
#include "app/sleep_detector.h"
#include "app/ss_wiring.h"
#include "app/startup_steps.h"
#include "app/state_store.h"
#include "app/stop_signal.h"
#include "app/subscription_wiring.h"
#include "app/tun_wiring.h"
#include "config/group_expansion.h"
#include "config/load_profile.h"
#include "config/proxy_override.h"
#include "core/data_dir.h"
#include "core/data_dir_lock.h"
#include "core/event_loop.h"
#include "core/fd_limit.h"
#include "core/interface_table.h"
#include "core/log.h"
#include "core/memory_trimmer.h"
#include "core/monotonic_clock.h"
#include "core/tcp_dialer.h"
#include "core/wall_clock.h"
#include "dispatch/conn_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/process_cache.h"
#include "dispatch/process_lookup.h"
#include "dispatch/relay_buffer_pool.h"
#include "dispatch/traffic_stats.h"
#include "outbound/udp_dialer.h"
#include "outbound/factory/outbound_factory.h"
#include "outbound/groups/proxy_group_builder.h"
#include "outbound/outbound.h"
#include "outbound/outbound_table.h"
#include "rules/build_rule_router.h"
#include "rules/hot_router.h"
#include "rules/mmdb_reader.h"
#include "rules/net_condition.h"
#include "script/mitm_scripts.h"
#include "subscription/proxy_override_report.h"
#include "subscription/subscription_fetch.h"
#include "transport/http/http_client.h"
#include "transport/tls/tls_dialer.h"

namespace quor::app {

namespace {

constexpr uint64_t kRelayBufferSize = 16384;
constexpr uint64_t kRelayBuffersPerSlab = 64;
constexpr uint64_t kTrafficKeysPerDimension = 300;
constexpr uint64_t kConnHistory = 2000;

}  // namespace

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc && argv[i]; ++i) {
    std::string_view a = argv[i];
    if (a == "-c" && i + 1 < argc && argv[i + 1]) {
      cl.configPath = argv[++i];
    } else if (a.substr(0, 9) == "--config=") {
      cl.configPath = std::string(a.substr(9));
    } else if (a == "--ctl" && i + 1 < argc && argv[i + 1]) {
      cl.ctlEndpoint = argv[++i];
    } else if (a.substr(0, 6) == "--ctl=") {
      cl.ctlEndpoint = std::string(a.substr(6));
    }
  }
  return cl;
}

// Every long-lived object is a local created in start-up order, so an early
// return and the normal end both destroy them in reverse order, the event
// loop after everything that registered with it.
int quorMain(int argc, char** argv) {
  stopRequested.store(0);
  ignoreBrokenPipes();
  raiseFdLimit();  // the soft default (1024) is below the default connection limit

  CommandLine cl = parseCommandLine(argc, argv);
  if (cl.configPath.empty()) {
    std::fputs("用法: quor_cli -c <config.conf> [--ctl <控制端点>]\n", stderr);
    return 2;
  }

  ModuleProfile profile;
  loadProfile(profile, cl.configPath);
  if (!profile.message.empty()) {
    std::fprintf(stderr, "%s\n", profile.message.c_str());
    return 1;
  }
  const std::string stateFolder = dataDir("state");
  if (std::string invalid = validateProfile(profile, stateFolder); !invalid.empty()) {
    std::fprintf(stderr, "%s\n", invalid.c_str());
    return 1;
  }
  Config config = profile;
  std::vector<std::string> enabledModules = profile.enabledModules;
  std::vector<std::string> moduleState;

  initLogging(config.general.logLevel);
  // Before anything reads or undoes state in the folder: a second instance
  // would take the first one's routes and resolver file for crash leftovers.
  // The state folder holds those and follows the fallback of an unusable
  // data folder, so the lock goes with them.
  DataDirLock dataDirLock;
  if (std::string why; !dataDirLock.acquire(stateFolder, why)) {
    logError("{}", why);
    return 1;
  }
  // What a crashed run's diversion left would keep steering programs.
  if (removeLeftoverDivertRules()) logInfo("[Divert] removed rules left by an earlier run");
  if (!setUpTrustStore(config.general.caFile)) return 1;

  std::unique_ptr<EventLoop> loop = createEventLoop();
  if (!loop) {
    logError("event loop creation failed");
    return 1;
  }
  // After bursts of connections the allocator keeps what they freed.
  FreeMemoryTrimmer memoryTrimmer(loop.get());
  uint64_t maxConnections = config.general.maxConnections > 0 ? uint64_t(config.general.maxConnections) : 1;
  RelayBufferPool relayPool(2 * maxConnections, kRelayBufferSize, kRelayBuffersPerSlab);
  OutboundIndex outboundIndex;
  PolicyLookup policyLookup = makePolicyLookup(outboundIndex);

  DnsViaDialers dnsVia;
  std::unique_ptr<DnsSetup> dns = buildDns(*loop, config, makeDnsViaFunction(policyLookup, dnsVia));

  if (!bindEgressInterface(config.tun)) return 1;

  attachDnsTcpDialers(*dns, *loop);
  TcpDialer directTcp(*loop, *dns->policy);

  MmdbReader geoIp;
  MmdbReader asn;
  std::string geoIpPath = openGeoIpDb(config.general, cl.configPath, geoIp);
  openAsnDb(geoIpPath, asn);

  UdpDialer udpDialer;

  std::vector<std::shared_ptr<Outbound>> builtins = makeBuiltinPolicies(directTcp, &udpDialer);

  // Subscription traffic always goes direct, never through a proxy.
  subscription::SubInfoTable subInfos;
  subscription::fetchSubscriptions(*loop, config, *dns->defaultTcp, &subInfos);
  logProxyOverrideReport(applyProxyOverrides(config), "");

  NetworkState networkState;
  BuildContext buildContext;
  buildContext.loop = loop.get();
  buildContext.lookup = policyLookup;
  buildContext.directTcp = &directTcp;
  buildContext.proxyTcp = dns->defaultTcp.get();
  buildContext.policyResolver = dns->policy.get();
  buildContext.mainResolver = dns->defaultResolver.get();
  buildContext.serverResolver = dns->defaultResolver.get();
  buildContext.plainUdp = dns->plainUdp;
  buildContext.plainTcp = dns->plainTcp;
  buildContext.queryLog = &dns->recent;
  buildContext.directUdp = &udpDialer;
  DialTrace diagTrace;
  buildContext.trace = &diagTrace;
  OutboundFactory outboundFactory(std::move(buildContext), outboundEntries());
  ProxyGroupBuilder groupBuilder(&networkState);
  ProxyBuilder proxyBuilder = [&outboundFactory](const Config& c, const OutboundCfg& e, ProxySlot& slot) {
    return outboundFactory.build(c, e, slot);
  };

  if (!expandGroups(config)) return 1;

  addGlobalGroup(config.proxyGroups, config.proxies);

  if (std::string bad = validatePolicyRefs(proxyBuilder, groupBuilder, config); !bad.empty()) {
    logError("{}", bad);
    return 1;
  }

  profile.rules.clear();
  profile.rules.shrink_to_fit();
  std::vector<RecordedProfileLine>().swap(profile.recordedLines);
  std::vector<RecordedProfileLine>().swap(config.recordedLines);
  std::shared_ptr<RuleRouter> ruleRouter;
  buildRuleRouter(RouterReaders{geoIp.isOpen() ? &geoIp : nullptr, asn.isOpen() ? &asn : nullptr, &networkState},
                  ruleRouter, config);
  // Moved, not copied: a copy left here would keep the start-up table (and
  // every rule set it loaded) alive after the first reload replaces it.
  HotRouter hotRouter(std::move(ruleRouter));
  attachDnsRuleSets(*dns, [&hotRouter](std::string_view name) { return hotRouter.current()->findRuleSet(name); });
  attachDohRuleDialer(*dns, hotRouter, policyLookup);

  applyRouteMode(config.general, hotRouter);

  TrafficStats trafficStats(kTrafficKeysPerDimension);
  ConnTable connTable(kConnHistory);
  connTable.trafficSink = [&trafficStats](const ConnTable::Meta& meta, uint64_t up, uint64_t down) {
    trafficStats.addConnection(meta, up, down, wallClockMs());
  };
  ProcessCache processCache(loop.get());
  processCache.ignoreProcess(currentProcessId());
  InterfaceTable interfaceTable;
  Dispatcher dispatcher(*loop, &hotRouter, &relayPool, dns->policy.get());
  dispatcher.processCache = &processCache;
  dispatcher.interfaces = &interfaceTable;
  dispatcher.sniff = config.general.sniff;
  dispatcher.connTable = &connTable;
  if (config.general.sniff) {
    logInfo("sniff = true: transparent inbound (tun/divert/tproxy) pure-IP targets will sniff TLS SNI / HTTP Host "
            "to fill in the domain (ports 80/443/8080/8443, up to {} ms wait)",
            300);
  }

  // Probes go straight to the tested addresses, never through a proxy.
  auto cdnProber = std::make_shared<diag::CdnProber>(*loop, directTcp);
  IconDialerHolder iconDialer;
  icons::Service iconService(*loop, siteIconFolder(), [&iconDialer, &loop, &hotRouter, &policyLookup] {
    return iconTlsDialer(iconDialer, *loop, rulesRoute(hotRouter, "site-icons"), policyLookup);
  });
  iconService.setActive(config.general.siteIcons, config.general.startPaused);
  // Declared after the dispatcher: the engine and its sessions go first.
  MitmScriptContext mitmCtx;
  mitmCtx.stateFolder = stateFolder;
  mitmCtx.profileFolder = std::filesystem::path(cl.configPath).parent_path().string();
  mitmCtx.loop = loop.get();
  mitmCtx.hotRouter = &hotRouter;
  mitmCtx.dispatcher = &dispatcher;
  script::ScriptServices scriptServices(*loop, policyLookup, rulesRoute(hotRouter, "script"));
  guardControlApi(scriptServices, config.general.apiListen);
  ScriptRuntime scriptRuntime;
  scriptRuntime.loop = loop.get();
  scriptRuntime.services = &scriptServices;
  scriptRuntime.stateFolder = dataDir("state");
  scriptRuntime.profileFolder = std::filesystem::path(cl.configPath).parent_path().string();
  scriptRuntime.dispatcher = &dispatcher;
  // Scripts first: http scripts make the MITM parse plain HTTP too.
  auto applyScriptsThenMitm = [&scriptRuntime, &mitmCtx](const Config& c, bool caChanged) {
    auto scriptRules = applyScripts(scriptRuntime, c.mitm);
    mitmCtx.httpScripts = script::hasHttpScripts(*scriptRules);
    mitmCtx.scriptCount = scriptRules->rules.size();
    applyMitmAndScripts(mitmCtx, c, caChanged);
  };
  applyScriptsThenMitm(config, true);

  AppControlFacade facade;
  installScriptHandlers(scriptRuntime, facade,
                        [&applyScriptsThenMitm, &config] { applyScriptsThenMitm(config, false); });
  OutboundTable outboundTable(outboundIndex);
  outboundTable.proxyBuilder = proxyBuilder;
  outboundTable.groupBuilder = groupBuilder;
  SleepHooks sleepHooks;
  // Every connection recorded so far: each one is live or in the history.
  sleepHooks.connectionCount = [&connTable] { return connTable.latestSeq() + connTable.active().size(); };
  sleepHooks.closePooledSessions = [&facade] {
    for (Outbound* o : facade.outbounds) o->retire();
  };
  sleepHooks.pauseGroups = [&outboundTable] { pauseGroups(outboundTable); };
  sleepHooks.resumeGroups = [&outboundTable] { resumeGroups(outboundTable); };
  sleepHooks.autoGroupCount = [&outboundTable] { return autoGroupCount(outboundTable); };
  sleepHooks.setIconsAsleep = [&iconService, &config](bool asleep) {
    iconService.setActive(config.general.siteIcons, asleep);
  };
  SleepDetector sleepState(*loop, config.general.startPaused, std::move(sleepHooks));

  FileStateStore stateStore;
  restoreTrafficStats(trafficStats, stateStore);
  const std::string cacheId = stateCacheId(cl.configPath);
  outboundTable.restoredSmartProfiles = smartProfilesOf(loadStateTables(stateStore, cacheId));

  outboundTable.builtins = builtins;
  outboundTable.loop = loop.get();
  outboundTable.startPausedHold = sleepState.startPausedFlag();
  outboundTable.asleep = sleepState.asleepFlag();
  outboundTable.clearRegistry = [&dispatcher] { dispatcher.clearOutbounds(); };
  outboundTable.registerOutbound = [&dispatcher](Outbound* o) { dispatcher.registerOutbound(o); };
  buildOutboundTable(outboundTable, config);
  checkDnsVia(*dns, outboundTable.index);

  checkGlobalMode(hotRouter, [&dispatcher](std::string_view name) { return dispatcher.findOutbound(name) != nullptr; });

  auto saveGroupState = [&outboundTable, &stateStore, &cacheId] {
    saveSelections(groupStateSnapshot(outboundTable), stateStore, cacheId);
  };
  restoreSelections(outboundTable, loadStateTables(stateStore, cacheId));

  UdpNat::RouteFn udpRoute = makeUdpRouteFunction(dispatcher, hotRouter, outboundTable.udpOverride);

  const uint32_t blockQuic = blockQuicMode(config);
  logInfo("block-quic = {}", blockQuic == 1   ? "on (including direct)"
                             : blockQuic == 2 ? "off"
                                              : "auto (only block outbounds unsuitable for QUIC)");

  std::vector<std::unique_ptr<Inbound>> listeners;
  ListenerContext listenerCtx{config, *loop, udpRoute, dns->policy.get(), &connTable, blockQuic, dispatcher,
                              listeners};
  if (!startProxyListeners(listenerCtx)) return 1;
  std::unique_ptr<FakeIpPool> fakeIpPool = createFakeIpPool(config);
  if (!fakeIpPool) return 1;
  restoreFakeIpTable(*fakeIpPool, stateStore, cacheId);
  FakeIpSaveContext fakeIpSaver{fakeIpPool.get(), &stateStore, cacheId};
  FakeIpContext fakeIpReverse{fakeIpPool.get(), {}};
  const bool fakeIpOn = fakeIpEnabled(config);
  TunState tunState;
  tunState.ctx = makeTunContext(config, *loop, *dns, dispatcher, connTable, fakeIpReverse, &udpDialer, udpRoute,
                                blockQuic);
  // Refused before TUN starts, so no route or resolver change is left behind.
  if (!refuseUnavailableInbounds(config)) return 1;
  if (config.tun.enable && !startTun(tunState)) return 1;
  DivertState divertState;
  divertState.ctx = DivertContext{&config, loop.get(), dns->policy.get(), &dispatcher, &connTable, &dns->queryLog,
                                  &fakeIpReverse, &udpDialer, udpRoute, blockQuic, {}, {}};
  divertState.ctx.publishRules = [&facade](ProcessRuleStore* rules) { facade.processRules = rules; };
  divertState.ctx.processCache = &processCache;
  fillProcessSpecs(divertState);
  if (config.divert.enable && !startDivert(divertState)) return 1;
  SsListenerContext ssCtx{*loop, dispatcher, &fakeIpReverse, &udpDialer, udpRoute, dns->policy.get(), &connTable,
                          blockQuic};
  SsListener ssListener;
  if (!startSsListener(config.general, ssCtx, ssListener)) return 1;
  InboundSummary inbounds;
  inbounds.listeners = listeners.size();
  inbounds.shadowsocks = ssListener.inbound != nullptr;
  inbounds.tun = tunState.stack != nullptr;
  inbounds.divert = divertState.diverter != nullptr;
  if (!checkAnyInbound(inbounds)) return 1;

  registerOutbounds(facade, builtins, outboundTable.proxyOutbounds(), outboundTable.groupOutbounds());
  facade.config = &config;
  facade.connTable = &connTable;
  facade.trafficStats = &trafficStats;
  facade.networkState = &networkState;
  facade.geoIpDb = geoIp.isOpen() ? &geoIp : nullptr;
  facade.asnDb = asn.isOpen() ? &asn : nullptr;
  MitmCommands mitmCommands;
  mitmCommands.ctx = &mitmCtx;
  mitmCommands.config = &config;
  mitmCommands.captureFolder = dataDir("capture");
  installMitmHandlers(facade, mitmCommands);
  facade.loop = loop.get();
  facade.hotRouter = &hotRouter;
  facade.outboundTable = &outboundTable;
  facade.dnsQueryLog = &dns->queryLog;
  facade.iconService = &iconService;
  facade.cdnProbeHandler = [cdnProber, &config](const std::string& name, const std::vector<std::string>& ips,
                                                uint32_t timeoutMs, control::ControlFacade::CdnProbeDone done) {
    return probeCdn(*cdnProber, config, name, ips, timeoutMs, std::move(done));
  };
  facade.resolver = dns->policy.get();
  facade.setTunHandlers(
      [&tunState](bool enable) {
        if (enable) return startTun(tunState);
        stopTun(tunState);
        return true;
      },
      [&tunState] { return tunState.stack != nullptr; });
  facade.setTunStatusHandler([&tunState] { return tunStatus(tunState); });
  facade.setTunNetConfigHandler([&config] {
    TunNetConfig c;
    buildTunNetConfig(config, c);
    return c;
  });
  facade.setDivertHandlers(
      [&divertState](bool enable) {
        if (enable) return startDivert(divertState);
        stopDivert(divertState);
        return true;
      },
      [&divertState] { return divertState.diverter != nullptr; });
  NetworkChangeHandler networkChange(
      NetworkChangeContext{loop.get(), dns->policy.get(), &outboundTable, sleepState.asleepFlag()});
  facade.setNetworkChangeHandler([&networkChange] { networkChange(); });
  facade.setFlushHandlers(
      [&dns, &outboundTable] { return static_cast<uint64_t>(flushDnsCache(*dns, proxyOwnResolvers(outboundTable))); },
      [&fakeIpSaver] { return static_cast<uint64_t>(flushFakeIpTable(fakeIpSaver)); });
  tunState.ctx.resetConnections = [&facade] { facade.closeAllConnections(); };
  facade.setSaveSelectionsHandler(saveGroupState);
  facade.setSleepHandlers(
      [&sleepState](bool asleep) { asleep ? sleepState.enterSleep() : sleepState.leaveSleep(); },
      [&sleepState] { return sleepState.asleep(); });
  sleepState.startPaused();
  facade.setConfigPath(cl.configPath);
  DiagStarter diagStarter({loop.get(), dns->policy.get(), &outboundFactory, &diagTrace, &facade});
  facade.diagStartHandler = [&diagStarter](const diag::Request& q, diag::LineSink l, diag::DoneSink d,
                                           std::string& runId, std::string& error) {
    return diagStarter.start(q, std::move(l), std::move(d), runId, error);
  };
  facade.diagCancelHandler = [&diagStarter](const std::string& runId) { return diagStarter.cancel(runId); };
  std::unique_ptr<CtlServer> ctl;
  if (!cl.ctlEndpoint.empty()) {
    ctl = std::make_unique<CtlServer>(*loop, facade);
    ctl->setVersion("quor-0.1");
    ctl->setConfigPath(cl.configPath);
    if (ctl->start(cl.ctlEndpoint) != Error::Ok) return 1;
  }
  std::unique_ptr<control::ApiServer> api;
  if (!startControlApi(*loop, facade, scriptServices, config, cl.configPath, api)) return 1;
  std::unique_ptr<UdpNat> dnsInNat = makeDnsInNat(*loop, &udpDialer, *dns, udpRoute, &connTable);
  RawDnsSend dnsSend = [&dnsInNat](const Endpoint& client, const Endpoint& upstream, ByteSpan query) {
    return dnsInNat->send("dns-in", client, upstream, query, nullptr);
  };
  if (startDnsListener(*dns, *loop, config, fakeIpOn ? fakeIpPool.get() : nullptr, dnsSend) != Error::Ok) {
    return 1;
  }
  RuleSetContext ruleSets;
  ruleSets.internalTcp = dns->defaultTcp.get();
  ruleSets.router = &hotRouter;
  ruleSets.policyResolver = dns->policy.get();
  ruleSets.config = &config;
  ruleSets.outbounds = &outboundTable.index;
  ruleSets.loop = loop.get();
  ruleSets.folder = dataDir("rulesets");
  startRuleSetDownloads(ruleSets);
  facade.setConfigPath(cl.configPath);
  installRuleSetProviderHandlers(facade, ruleSets);
  std::unique_ptr<TlsDialer> subTls = TlsDialer::overTrustStore(*loop, *dns->defaultTcp);
  HttpClient subClient(*loop);
  SubscriptionContext subscriptions;
  subscriptions.config = &config;
  subscriptions.infos = &subInfos;
  subscriptions.client = &subClient;
  subscriptions.plain = dns->defaultTcp.get();
  subscriptions.tls = subTls.get();
  subscriptions.loop = loop.get();
  installSubscriptionHandlers(facade, subscriptions);
  DueCheckContext dueCheck;
  dueCheck.config = &config;
  dueCheck.facade = &facade;
  dueCheck.asleep = sleepState.asleepFlag();

  ReloadContext reload;
  reload.running = &config;
  reload.profilePath = cl.configPath;
  reload.runningModules = enabledModules;
  reload.stateFolder = stateFolder;
  reload.facade = &facade;
  reload.dns = dns.get();
  if (dns->bootstrap) reload.extraResolvers.push_back(dns->bootstrap.get());
  for (auto& r : dns->groupResolvers)
    if (r) reload.extraResolvers.push_back(r.get());
  reload.outboundTable = &outboundTable;
  reload.builtins = &builtins;
  reload.saveSelections = saveGroupState;
  reload.dispatcher = &dispatcher;
  reload.hotRouter = &hotRouter;
  reload.loop = loop.get();
  reload.deviceAsleep = sleepState.asleepFlag();
  reload.buildRouter = [&geoIp, &asn, &networkState](const Config& c) {
    std::shared_ptr<RuleRouter> r;
    buildRuleRouter(RouterReaders{geoIp.isOpen() ? &geoIp : nullptr, asn.isOpen() ? &asn : nullptr, &networkState},
                    r, c);
    return r;
  };
  reload.restartRuleSets = [&ruleSets] { startRuleSetDownloads(ruleSets); };
  reload.applyMitmAndScripts = [&applyScriptsThenMitm](const ModuleProfile& next, bool caChanged) {
    applyScriptsThenMitm(next, caChanged);
  };
  reload.setIconsActive = [&iconService](bool enabled, bool asleep) { iconService.setActive(enabled, asleep); };
  reload.restartIcons = [&iconService, &iconDialer] {
    iconService.restart();
    iconDialer = IconDialerHolder{};  // built again on the next icon download
  };
  reload.resetScriptClient = [&scriptServices] { scriptServices.resetClient(); };
  reload.refetchSubscriptions = [&facade](const std::vector<std::string>& groups) {
    for (const std::string& g : groups) facade.refreshProviderAndReload("proxies", g, true, nullptr);
  };
  facade.setReloadHandler([&reload](const std::string& path) { return handleReload(reload, path); });
  facade.moduleHandler = [&reload](control::ControlFacade::ModuleAction action,
                                   const std::optional<std::vector<std::string>>& names) {
    return runModuleAction(reload, action, names);
  };
  ConfigCheckContext check;
  check.profilePath = cl.configPath;
  check.stateFolder = stateFolder;
  for (const auto& b : builtins) check.builtinNames.emplace_back(b->name());
  check.proxyBuilder = proxyBuilder;
  check.groupBuilder = groupBuilder;
  check.buildRouter = reload.buildRouter;
  facade.validateHandler = [&check](const std::string& text, const std::string& path) {
    return checkConfig(check, text, path);
  };

  ShellTimers timers(*loop);
  StopPoll stopPoll(*loop);
  ShellTimerJobs jobs;
  jobs.reclaim = [&reload] { reclaimRetired(reload, monotonicMs()); };
  jobs.fakeIpSave = [&fakeIpSaver] { saveFakeIpTable(fakeIpSaver); };
  jobs.connTick = [&connTable] { connTable.tick(monotonicMs()); };
  jobs.byteFlush = [&connTable] { connTable.flushDeltas(); };
  jobs.trafficSave = [&] { saveTrafficStats(&connTable, trafficStats, stateStore); };
  jobs.dueCheck = [&dueCheck] { checkDueUpdates(dueCheck); };
  jobs.selections = [&outboundTable, &saveGroupState] {
    if (!outboundTable.smarts.empty()) saveGroupState();
  };
  timers.start(std::move(jobs), installStopHandlers, [&stopPoll] { stopPoll.start(); });
  logInfo("quor started, event loop running");
  loop->post([&dns] { dns->policy->prewarm(); });
  loop->run();

  if (tunState.device) tunState.device->preShutdown();
  stopTun(tunState);
  stopDivert(divertState);
  if (!outboundTable.smarts.empty()) saveGroupState();
  saveTrafficStats(&connTable, trafficStats, stateStore);
  facade.setNetworkChangeHandler(nullptr);
  facade.closeAllConnections();
  stopDnsResolvers(*dns);
  saveFakeIpTable(fakeIpSaver);
  logInfo("quor exited");
  return 0;
}

}  // namespace quor::app

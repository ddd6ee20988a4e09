#include "app/control_facade_impl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/log.h"

#include "dispatch/conn_table.h"
#include "outbound/reject_outbound.h"

namespace quor::app {
namespace {

class CountingOutbound final : public Outbound {
 public:
  explicit CountingOutbound(std::string name) : name_(std::move(name)) {}
  void dial(const Endpoint&, Completion done) override { done(Result<StreamPtr>(Error::Io)); }
  std::string_view name() const override { return name_; }
  void dropSessions() override { ++drops; }
  int drops = 0;

 private:
  std::string name_;
};

std::vector<std::string> names(const AppControlFacade& f) {
  std::vector<std::string> out;
  for (Outbound* o : f.outbounds) out.emplace_back(o->name());
  return out;
}

TEST(ControlFacade, OutboundListIsRefilledInTableOrder) {
  AppControlFacade facade;
  auto direct = std::make_shared<CountingOutbound>("DIRECT");
  auto reject = std::make_shared<RejectOutbound>();
  CountingOutbound hk("hk"), jp("jp"), group("Proxy");
  registerOutbounds(facade, {direct, reject}, {&hk, nullptr, &jp}, {&group});
  EXPECT_EQ(names(facade), (std::vector<std::string>{"DIRECT", "REJECT", "hk", "jp", "Proxy"}));
  // A reload that removed "hk": the list no longer holds it.
  registerOutbounds(facade, {direct, reject}, {&jp}, {&group});
  EXPECT_EQ(names(facade), (std::vector<std::string>{"DIRECT", "REJECT", "jp", "Proxy"}));
}

TEST(ControlFacade, CloseAllClosesDropsAndThenReportsTheNetworkChange) {
  AppControlFacade facade;
  CountingOutbound a("a"), b("b");
  registerOutbounds(facade, {}, {&a, &b}, {});
  std::vector<std::string> order;
  facade.setNetworkChangeHandler([&] { order.push_back("network-change"); });

  EXPECT_EQ(facade.closeAllConnections(), 0u);  // no table: nothing closed, the rest still runs
  EXPECT_EQ(a.drops + b.drops, 2);
  EXPECT_EQ(order, std::vector<std::string>{"network-change"});

  ConnTable table(10);
  facade.connTable = &table;
  order.clear();
  uint64_t id = 0;
  id = table.add({}, [&] {  // as a relay does: the hook ends the connection
    order.push_back("closed");
    table.finish(id);
  });
  EXPECT_EQ(facade.closeAllConnections(), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"closed", "network-change"}));
  EXPECT_EQ(a.drops, 2);

  facade.setNetworkChangeHandler(nullptr);  // as at shutdown
  EXPECT_EQ(facade.closeAllConnections(), 0u);
  EXPECT_EQ(b.drops, 3);
}

TEST(ControlFacade, LogSubscriberIsNeverCalledAfterUnsubscribing) {
  AppControlFacade facade;
  std::atomic<bool> gone{false};
  std::atomic<int> lateCalls{0}, calls{0};
  uint32_t id = facade.subscribeLogs([&](LogLevel, std::string_view) {
    ++calls;
    if (gone.load()) ++lateCalls;
  });
  uint32_t other = facade.subscribeLogs([](LogLevel, std::string_view) {});
  EXPECT_EQ(other, id + 1);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) facade.deliverLogLine(LogLevel::Info, "line");
  });
  while (calls.load() < 100) std::this_thread::yield();
  facade.unsubscribeLogs(id);
  gone = true;
  for (int i = 0; i < 1000; ++i) facade.deliverLogLine(LogLevel::Info, "after");
  stop = true;
  writer.join();
  EXPECT_EQ(lateCalls.load(), 0);
  facade.unsubscribeLogs(other);
  EXPECT_EQ(facade.subscribeLogs([](LogLevel, std::string_view) {}), other + 1);  // ids are never reused
}

TEST(ControlFacade, EgressRepliesInEveryCommonShape) {
  struct Case {
    const char* body;
    const char* ip;
    const char* country;
  } cases[] = {
      {"fl=1\nip=203.0.113.7\nloc=nl\n", "203.0.113.7", "NL"},
      {R"({"ip":" 198.51.100.1 ","country_code":"de"})", "198.51.100.1", "DE"},
      {R"({"origin":"2001:db8::1, 10.0.0.1","location":{"country":"JP"}})", "2001:db8::1", "JP"},
      {R"({"query":"not-an-ip","address":"192.0.2.9","country":"Germany"})", "192.0.2.9", ""},
      {R"({"ip":1,"query":"192.0.2.3"})", "192.0.2.3", ""},
      // A service that answers with the address alone.
      {"192.0.2.1", "192.0.2.1", ""},
      {"2001:db8::1\n", "2001:db8::1", ""},
      {"ts=1\n192.0.2.1\n", "", ""},  // a key=value reply names no address here
      {"ip=999.1.1.1\nloc=USA", "", ""},
  };
  for (const auto& c : cases) {
    std::string ip, country;
    EXPECT_EQ(parseEgressReply(c.body, ip, country), *c.ip != 0) << c.body;
    EXPECT_EQ(ip, c.ip) << c.body;
    EXPECT_EQ(country, c.country) << c.body;
  }
}

TEST(ControlFacade, ProxyConfigIsTheFirstEntryOfItsName) {
  AppControlFacade facade;
  OutboundCfg first;
  EXPECT_EQ(facade.findProxyConfig("a", first), 3);
  Config config;
  OutboundCfg a1, a2;
  a1.name = a2.name = "a";
  a1.server = "first.test";
  a2.server = "second.test";
  config.proxies = {a1, a2};
  ProxyGroupCfg g;
  g.name = "grp";
  config.proxyGroups = {g};
  facade.config = &config;
  auto reject = std::make_shared<RejectOutbound>();
  registerOutbounds(facade, {reject}, {}, {});
  ASSERT_EQ(facade.findProxyConfig("a", first), 0);
  EXPECT_EQ(first.server, "first.test");
  OutboundCfg other;
  EXPECT_EQ(facade.findProxyConfig("grp", other), 2);
  EXPECT_EQ(facade.findProxyConfig("REJECT", other), 2);
  EXPECT_EQ(facade.findProxyConfig("none", other), 1);
}

TEST(ControlFacade, CurrentNetworkNormalisesAndCountsOnlyChanges) {
  AppControlFacade facade;
  EXPECT_FALSE(facade.currentNetwork({true, "WIFI", "home", "", ""}));
  NetworkState state;
  facade.networkState = &state;
  EXPECT_TRUE(facade.currentNetwork({true, "wifi", "home", "AA:BB:CC:00:11:22", ""}));
  EXPECT_EQ(state.type, "WIFI");
  EXPECT_EQ(state.bssid, "aa:bb:cc:00:11:22");
  EXPECT_TRUE(state.valid);
  EXPECT_EQ(state.generation, 1u);
  // The same network again, differing only in case where case is folded.
  EXPECT_TRUE(facade.currentNetwork({true, "Wifi", "home", "aa:bb:cc:00:11:22", ""}));
  EXPECT_EQ(state.generation, 1u);
  EXPECT_TRUE(facade.currentNetwork({true, "wifi", "Home", "aa:bb:cc:00:11:22", ""}));
  EXPECT_EQ(state.generation, 2u);  // SSIDs keep their case
}

TEST(ControlFacade, DivertRuleOperationsNeedARunningDiverter) {
  AppControlFacade facade;
  std::vector<ProcessMatchEntry> inc{{ProcessMatchKind::Name, "curl"}}, exc;
  EXPECT_FALSE(facade.addDivertRules(inc, exc, false));
  EXPECT_FALSE(facade.removeDivertRules(inc, exc));
  EXPECT_FALSE(facade.clearDivertRules());
  EXPECT_FALSE(facade.listDivertRules(inc, exc, nullptr));
  ProcessRuleStore store;
  facade.processRules = &store;
  ConfigDiagnostics quiet;
  auto added = facade.addDivertRules({{ProcessMatchKind::Name, "curl"}, {ProcessMatchKind::NameRegex, "("}}, {}, false);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->includes, 1u);
  ASSERT_EQ(added->errors.size(), 1u);
  EXPECT_EQ(added->errors[0].message, "invalid regex");
  uint64_t generation = 0;
  ASSERT_TRUE(facade.listDivertRules(inc, exc, &generation));
  EXPECT_EQ(inc, (std::vector<ProcessMatchEntry>{{ProcessMatchKind::Name, "curl"}}));
  EXPECT_EQ(generation, 1u);
}

TEST(ControlFacade, ReloadAcceptsOnlyTheLoadedProfile) {
  AppControlFacade facade;
  EXPECT_FALSE(facade.reloadConfig("").has_value());  // no handler wired
  std::vector<std::string> asked;
  facade.setConfigPath("/home/u/quor.conf");
  facade.setReloadHandler([&](const std::string& p) {
    asked.push_back(p);
    AppControlFacade::ReloadReport r;
    r.ok = true;
    return r;
  });
  EXPECT_TRUE(facade.reloadConfig("")->ok);
  EXPECT_TRUE(facade.reloadConfig("/home/u/quor.conf")->ok);
  auto other = facade.reloadConfig("/etc/shadow");
  EXPECT_FALSE(other->ok);
  EXPECT_EQ(asked, (std::vector<std::string>{"", ""}));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string sha256sumOf(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, 64);
}

struct ProfileDir {
  ProfileDir() {
    char tmpl[] = "/tmp/quor-profile-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/main.conf";
  }
  ~ProfileDir() { std::filesystem::remove_all(dir); }
  size_t backups() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
      n += e.path().filename().string().rfind("main.conf.bak-", 0) == 0;
    return n;
  }
  std::string dir, path;
};

TEST(ControlFacadeProfile, EtagGuardsSavesAndTenBackupsRemain) {
  ProfileDir d;
  spit(d.path, "[General]\nloglevel = info\n");
  ::chmod(d.path.c_str(), 0600);
  AppControlFacade f;
  f.setConfigPath(d.path);
  auto read = f.readConfig();
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.etag, sha256sumOf(d.path));

  // A stale etag changes nothing.
  auto stale = f.writeConfig("[General]\nloglevel = debug\n", "", std::string(64, '0'), false);
  EXPECT_EQ(stale.code, 5);
  EXPECT_EQ(slurp(d.path), "[General]\nloglevel = info\n");
  EXPECT_EQ(d.backups(), 0u);

  std::string etag = read.etag;
  for (int i = 0; i < 12; ++i) {
    auto w = f.writeConfig("[General]\nloglevel = info\n# save " + std::to_string(i) + "\n", d.path, etag, false);
    ASSERT_EQ(w.code, 0) << w.message;
    EXPECT_FALSE(w.backup.empty());
    EXPECT_EQ(w.etag, sha256sumOf(d.path));
    etag = w.etag;
    ::usleep(2000);  // backups are stamped to the millisecond
  }
  EXPECT_EQ(d.backups(), 10u);
  auto list = f.listBackups();
  ASSERT_EQ(list.size(), 10u);
  EXPECT_GT(list.front().name, list.back().name);  // newest first
  EXPECT_EQ(slurp(d.dir + "/" + list.front().name), "[General]\nloglevel = info\n# save 10\n");
  // A private profile stays private, backups included.
  struct stat st {};
  ASSERT_EQ(::stat(d.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((d.dir + "/" + list.front().name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(f.writeConfig("x", d.dir + "/other.conf", "", false).code, 2);
  EXPECT_EQ(f.writeConfig(std::string(AppControlFacade::kProfileLimit + 1, '#'), "", "", false).code, 3);
  EXPECT_EQ(f.writeConfig(std::string(AppControlFacade::kProfileLimit, '#'), "", "", false).code, 0);
  EXPECT_EQ(f.restoreBackup("../main.conf.bak-x").code, 2);
  EXPECT_EQ(f.restoreBackup("other.conf.bak-1").code, 2);
  EXPECT_EQ(f.restoreBackup("main.conf.bak-missing").code, 6);
  // A huge (sparse) file under a backup's name is refused by its size.
  const std::string huge = f.listBackups().front().name;
  ASSERT_EQ(::truncate((d.dir + "/" + huge).c_str(), off_t(2) << 30), 0);
  EXPECT_EQ(f.restoreBackup(huge).code, 3);
}

TEST(ControlFacadeProfile, RejectedReloadRestoresTheOldTextAndCrlfSurvives) {
  ProfileDir d;
  const std::string old = "[General]\r\nloglevel = info\r\n";
  spit(d.path, old);
  AppControlFacade f;
  f.setConfigPath(d.path);
  // No reload handler: saved, code 8.
  auto saved = f.writeConfig("[General]\nloglevel = warn\n", "", "", true);
  EXPECT_EQ(saved.code, 8);
  EXPECT_EQ(slurp(d.path), "[General]\r\nloglevel = warn\r\n");  // the file's line endings kept
  spit(d.path, old);

  f.setReloadHandler([](const std::string&) {
    AppControlFacade::ReloadReport r;
    r.error = "bad rule";
    return r;
  });
  size_t before = d.backups();
  auto w = f.writeConfig("[General]\nloglevel = debug\n", "", "", true);
  EXPECT_EQ(w.code, 4);
  EXPECT_EQ(w.message, "bad rule");
  EXPECT_TRUE(w.backup.empty());
  EXPECT_EQ(slurp(d.path), old);
  EXPECT_EQ(d.backups(), before);  // this save's backup is gone with it
}

TEST(ControlFacadeProfile, SymlinkedProfileIsWrittenAtItsTarget) {
  ProfileDir d;
  std::filesystem::create_directory(d.dir + "/real");
  spit(d.dir + "/real/main.conf", "[General]\n");
  ASSERT_EQ(::symlink((d.dir + "/real/main.conf").c_str(), d.path.c_str()), 0);
  AppControlFacade f;
  f.setConfigPath(d.path);
  auto w = f.writeConfig("[General]\nloglevel = info\n", "", "", false);
  ASSERT_EQ(w.code, 0) << w.message;
  EXPECT_TRUE(std::filesystem::is_symlink(d.path));
  EXPECT_EQ(slurp(d.dir + "/real/main.conf"), "[General]\nloglevel = info\n");
  EXPECT_EQ(f.listBackups().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(d.dir + "/real/" + w.backup));
}

}  // namespace
}  // namespace quor::app

// The listener start-up of quorMain (address forms, credentials, allow-lan),
// the UDP route function every NAT uses, and the egress-interface binding.
#include "app/inbound_wiring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/builtin_policies.h"
#include "app/startup_steps.h"
#include "config/profile_loader.h"
#include "core/config_diagnostics.h"
#include "core/egress_binding.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "core/tcp_listener.h"
#include "dispatch/relay_buffer_pool.h"
#include "outbound/udp_dialer.h"
#include "rules/build_rule_router.h"
#include "rules/hot_router.h"
#include "rules/mmdb_reader.h"
#include "rules/net_condition.h"

namespace quor::app {
namespace {

// A TCP port nobody listens on right now.
uint16_t freePort() {
  auto loop = createEventLoop();
  auto l = TcpListener::open(*loop, "127.0.0.1", 0);
  return l.hasValue() ? l.value()->port() : 0;
}

// The text with every "{port}" replaced by `port`.
std::string withPort(std::string text, uint16_t port) {
  for (size_t p; (p = text.find("{port}")) != std::string::npos;) text.replace(p, 6, std::to_string(port));
  return text;
}

// quorMain's pieces that the listeners and the route function need, built
// from one profile.
struct Wiring {
  explicit Wiring(const std::string& profile) : config(parseProfile(profile).take()) {
    buildRuleRouter({&noDb, &noDb, &net}, rules, config);
    hot = std::make_unique<HotRouter>(rules);
    dispatcher = std::make_unique<Dispatcher>(*loop, hot.get(), &pool, nullptr);
    builtins = makeBuiltinPolicies(directTcp, &udp);
    for (auto& b : builtins) dispatcher->registerOutbound(b.get());
    ctx = std::make_unique<ListenerContext>(ListenerContext{config, *loop, nullptr, nullptr, nullptr, 0,
                                                            *dispatcher, inbounds});
  }
  bool start(const std::string& listen, ProxyAuthCfg auth = {}) {
    return startListener(*ctx, listen, auth, Mixed::Mode::Socks5, "socks-in");
  }
  const Mixed& last() const { return static_cast<const Mixed&>(*inbounds.back()); }

  Config config;
  std::unique_ptr<EventLoop> loop = createEventLoop();
  MmdbReader noDb;
  NetworkState net;
  std::shared_ptr<RuleRouter> rules;
  std::unique_ptr<HotRouter> hot;
  RelayBufferPool pool{8, 16384, 8};
  SystemResolver sysResolver;
  TcpDialer directTcp{*loop, sysResolver};
  UdpDialer udp;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<std::shared_ptr<Outbound>> builtins;
  std::vector<std::unique_ptr<Inbound>> inbounds;
  std::unique_ptr<ListenerContext> ctx;
};

TEST(StartListener, AddressFormsAndTheirErrorsInWords) {
  struct Case {
    std::string listen;
    bool ok;
    std::string host;     // where it listens
    std::string message;  // the error, when it fails
  } cases[] = {
      {"localhost:{port}", true, "localhost", ""},
      {"[::1]:{port}", true, "[::1]", ""},
      {"127.0.0.1:{port}", true, "127.0.0.1", ""},
      {"127.0.0.1:17083x", false, "", "socks-in address format error: 127.0.0.1:17083x"},
      {"127.0.0.1", false, "", "socks-in address format error: 127.0.0.1"},
      {"proxy.example:1080", false, "",
       "inbound 'socks-in' failed to start: listen address 'proxy.example' is not an IP address (write an IPv4 "
       "address, an IPv6 address in brackets, or localhost)"},
      {"192.0.2.77:1080", false, "",
       "inbound 'socks-in' failed to start: 192.0.2.77 is not an address of this machine"},
  };
  for (const auto& c : cases) {
    Wiring w("[General]\n");
    ConfigDiagnostics diag;
    uint16_t port = freePort();
    EXPECT_EQ(w.start(withPort(c.listen, port)), c.ok) << c.listen;
    if (c.ok) {
      ASSERT_EQ(w.inbounds.size(), 1u);
      EXPECT_EQ(w.last().host(), c.host);
      EXPECT_EQ(w.last().port(), port);
      EXPECT_TRUE(diag.entries.empty()) << diag.entries[0].message;
    } else {
      EXPECT_TRUE(w.inbounds.empty());
      ASSERT_EQ(diag.entries.size(), 1u) << c.listen;
      EXPECT_EQ(diag.entries[0].level, LogLevel::Error);
      EXPECT_EQ(diag.entries[0].message, c.message);
    }
  }
}

TEST(StartListener, CredentialErrorsRefuseTheListener) {
  const std::string longName(256, 'u');
  struct Case {
    ProxyAuthCfg auth;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {{"user", ""}, "socks-in: username and password must both be set (got only username)"},
      {{"", "secret"}, "socks-in: username and password must both be set (got only password)"},
      {{longName, "secret"}, "socks-in: username/password must be at most 255 bytes and username must not contain ':'"},
      {{"user", longName}, "socks-in: username/password must be at most 255 bytes and username must not contain ':'"},
      {{"us:er", "secret"}, "socks-in: username/password must be at most 255 bytes and username must not contain ':'"},
      {{std::string(255, 'u'), std::string(255, 'p')}, nullptr},
  };
  for (const auto& c : cases) {
    Wiring w("[General]\n");
    ConfigDiagnostics diag;
    bool ok = w.start(withPort("127.0.0.1:{port}", freePort()), c.auth);
    if (!c.message) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(diag.entries.empty());
      continue;
    }
    EXPECT_FALSE(ok) << c.message;
    EXPECT_TRUE(w.inbounds.empty());
    ASSERT_EQ(diag.entries.size(), 1u);
    EXPECT_EQ(diag.entries[0].message, c.message);
  }
}

TEST(StartListener, AllowLanFalseNarrowsOnlyNonLoopbackHosts) {
  struct Case {
    const char* allowLan;
    std::string listen;
    std::string host;
    bool warned;
  } cases[] = {
      {"false", "0.0.0.0:{port}", "127.0.0.1", true}, {"true", "0.0.0.0:{port}", "0.0.0.0", false},
      {nullptr, "0.0.0.0:{port}", "0.0.0.0", false},  {"false", "localhost:{port}", "localhost", false},
      {"false", "[::1]:{port}", "[::1]", false},      {"false", "127.0.0.2:{port}", "127.0.0.2", false},
      {"false", "[::]:{port}", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    Wiring w(std::string("[General]\n") + (c.allowLan ? std::string("allow-lan = ") + c.allowLan + "\n" : ""));
    ConfigDiagnostics diag;
    uint16_t port = freePort();
    std::string listen = withPort(c.listen, port);
    ASSERT_TRUE(w.start(listen)) << listen;
    EXPECT_EQ(w.last().host(), c.host) << listen;
    ASSERT_EQ(diag.entries.size(), c.warned ? 1u : 0u) << listen;
    if (c.warned) {
      EXPECT_EQ(diag.entries[0].level, LogLevel::Warn);
      EXPECT_EQ(diag.entries[0].message,
                "[General] allow-lan = false: socks-in listen address narrowed from " + listen + " to 127.0.0.1:" +
                    std::to_string(port) +
                    " (LAN cannot reach this proxy port; remove allow-lan or set it to true to allow)");
    }
  }
}

TEST(StartListener, TheFirstFailingListenerStopsTheOthers) {
  Wiring w(withPort("[General]\nsocks-listen = 127.0.0.1:{port}\nhttp-listen = 127.0.0.1:1x\n"
                    "mixed-listen = 127.0.0.1:{port}\n",
                    freePort()));
  ConfigDiagnostics diag;
  EXPECT_FALSE(startProxyListeners(*w.ctx));
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].message, "http-in address format error: 127.0.0.1:1x");
  ASSERT_EQ(w.inbounds.size(), 1u);  // socks-in runs; mixed-in was not tried
  EXPECT_EQ(w.inbounds[0]->name(), "socks-in");
}

TEST(UdpRoute, UdpOutboundRulesAndProcessLookups) {
  const char* profile =
      "[Rule]\nDOMAIN,blocked.test,REJECT\nPROCESS-NAME,game,DIRECT\nDOMAIN-SUFFIX,direct.test,DIRECT\n"
      "FINAL,REJECT\n";
  struct Case {
    const char* udpOutbound;
    RouteMode mode;
    const char* host;
    bool processKnown;
    std::string policy, rule;
    bool needProcess;
    bool dialer;  // DIRECT carries UDP, REJECT does not
  } cases[] = {
      {"DIRECT", RouteMode::Rule, "blocked.test", false, "DIRECT", "udp-outbound", false, true},
      {"", RouteMode::Rule, "blocked.test", false, "REJECT", "DOMAIN", false, false},
      {"", RouteMode::Rule, "a.direct.test", true, "DIRECT", "DOMAIN-SUFFIX", false, true},
      // The PROCESS-NAME rule stands before FINAL: the owner is needed first.
      {"", RouteMode::Rule, "other.test", false, "", "", true, false},
      {"", RouteMode::Rule, "other.test", true, "REJECT", "MATCH", false, false},
      // udp-outbound applies in rule mode only.
      {"DIRECT", RouteMode::Direct, "blocked.test", false, "DIRECT", "", false, true},
      {"nonexistent", RouteMode::Rule, "a.direct.test", true, "DIRECT", "DOMAIN-SUFFIX", false, true},
  };
  for (const auto& c : cases) {
    Wiring w(profile);
    w.hot->setMode(c.mode);
    // The outbound table resolves udp-outbound to an outbound with UDP, or none.
    Outbound* override = nullptr;
    if (Outbound* ob = w.dispatcher->findOutbound(c.udpOutbound); ob && ob->packetDialer()) override = ob;
    UdpNat::RouteFn route = makeUdpRouteFunction(*w.dispatcher, *w.hot, override);
    UdpNat::RouteInfo info;
    info.inbound = "socks-in";
    info.sourceIp = "127.0.0.1";
    ProcessCtx ctx;
    ctx.processKnown = c.processKnown;
    ctx.processName = "curl";
    PacketDialer* d = route(Endpoint{c.host, "", 53, false}, info, ctx);
    EXPECT_EQ(info.needProcess, c.needProcess) << c.host;
    EXPECT_EQ(d != nullptr, c.dialer) << c.host << " via " << c.udpOutbound;
    if (c.needProcess) continue;
    EXPECT_EQ(info.policy, c.policy) << c.host;
    if (!std::string(c.rule).empty()) {
      EXPECT_EQ(info.rule, c.rule) << c.host;
    }
  }
}

TEST(BindEgressInterface, NamesIndexesAndBadTexts) {
  struct Case {
    bool enable;
    const char* setting;
    bool ok;
    uint32_t index;  // egressIfIndex afterwards
  } cases[] = {
      {true, "lo", true, interfaceIndexFromText("lo")},
      {true, "1", true, 1},
      {true, "", true, 0},
      {false, "lo", true, 0},  // only with the TUN enabled
      {true, "no-such-if0", false, 0},
      {true, "999999", false, 0},
  };
  for (const auto& c : cases) {
    egressIfIndex = 0;
    TunCfg tun;
    tun.enable = c.enable;
    tun.bindInterface = c.setting;
    ConfigDiagnostics diag;
    EXPECT_EQ(bindEgressInterface(tun), c.ok) << c.setting;
    EXPECT_EQ(egressIfIndex, c.index) << c.setting;
    if (!c.ok) {
      ASSERT_EQ(diag.entries.size(), 1u);
      EXPECT_EQ(diag.entries[0].message, std::string("bind-interface invalid or detection failed: ") + c.setting);
    }
  }
  egressIfIndex = 0;
}

}  // namespace
}  // namespace quor::app

// A smart group's connection carried by a member that is not its best one,
// that member replaced by a reload and the retired generation reclaimed: the
// connection still owns its member, whose TLS context takes the session
// ticket the server sends late.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/reload.h"
#include "core/monotonic_clock.h"
#include "core/system_resolver.h"
#include "core/tcp_dialer.h"
#include "dispatch/conn_table.h"
#include "dispatch/dispatcher.h"
#include "dispatch/relay_buffer_pool.h"
#include "outbound/groups/proxy_group_builder.h"
#include "outbound/groups/smart_outbound.h"
#include "outbound/outbound_table.h"
#include "support/live_net.h"
#include "transport/tls/tls_dialer.h"
#include "transport/tls/tls_test_util.h"

namespace quor::app {
namespace {

// One TLS 1.3 connection whose session tickets, which the engine holds back
// until the server's first write, leave with a greeting once released.
class LateTicketServer {
 public:
  explicit LateTicketServer(qutls_ctx* ctx) : ctx_(ctx) {
    listener_ = testing::listenLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LateTicketServer() {
    released_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    qutls_ctx_free(ctx_);
  }
  uint16_t port() const { return port_; }
  void release() { released_ = true; }
  std::atomic<bool> handshaken{false};

 private:
  void serve() {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    qutls_conn* c = qutls_conn_new(ctx_);
    uint8_t buf[16384];
    size_t n = 0;
    auto flush = [&] {
      while (qutls_conn_take_output(c, buf, sizeof buf, &n) == 0) ::send(fd, buf, n, MSG_NOSIGNAL);
    };
    bool ok = true;
    while (ok && qutls_conn_handshake(c) != 0) {
      flush();
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      size_t used = 0;
      ok = r > 0 && qutls_conn_feed(c, buf, size_t(r), &used) == 0;
    }
    if (ok) {
      flush();
      handshaken = true;
      for (int i = 0; i < 6000 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      qutls_conn_write(c, reinterpret_cast<const uint8_t*>("hi"), 2, &n);
      flush();
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    qutls_conn_free(c);
    ::close(fd);
  }

  qutls_ctx* ctx_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// A proxy entry that is a TLS connection to the server, whatever the target.
class TlsMember final : public Outbound {
 public:
  TlsMember(std::string name, EventLoop& loop, Dialer& tcp, uint16_t port)
      : name_(std::move(name)), port_(port), tls_(loop, tcp, insecure()) {}
  void dial(const Endpoint&, Completion done) override {
    tls_.dial(Endpoint::fromIp("127.0.0.1", port_, false), std::move(done));
  }
  std::string_view name() const override { return name_; }

 private:
  static TlsDialer::Config insecure() {
    TlsDialer::Config c;
    c.insecure = true;
    return c;
  }
  std::string name_;
  uint16_t port_;
  TlsDialer tls_;
};

class ToGroup final : public Router {
 public:
  std::string_view match(const Endpoint& t, std::string_view in, MatchInfo* info, const ProcessCtx& ctx) const override {
    return matchWithFlags(t, in, info, nullptr, ctx);
  }
  std::string_view matchWithFlags(const Endpoint&, std::string_view, MatchInfo* info, LookupFlags* flags,
                                  const ProcessCtx&) const override {
    if (flags) *flags = {};
    if (info) *info = {"FINAL", ""};
    return "G";
  }
};

OutboundCfg proxy(const std::string& name, const std::string& version) {
  OutboundCfg e;
  e.name = name;
  e.type = "test-tls";
  e.server = "127.0.0.1";
  e.params["version"] = version;
  return e;
}

TEST(SmartReclaim, AConnectionKeepsTheMemberThatCarriesIt) {
  test::TempDir dir;
  tlstest::Pki pki(dir);
  ASSERT_TRUE(pki.ca("ca") && pki.leaf("server", "ca", "IP:127.0.0.1"));
  LateTicketServer server(tlstest::serverCtx(pki.pem("server"), pki.key("server")));

  auto loop = createEventLoop();
  SystemResolver resolver;
  TcpDialer tcp(*loop, resolver);
  OutboundIndex index;
  OutboundTable table(index);
  ConnTable conns(100);
  AppControlFacade facade;
  facade.connTable = &conns;
  ReloadContext ctx;
  ctx.facade = &facade;
  ctx.outboundTable = &table;
  RelayBufferPool pool(64, 16384, 8);
  ToGroup router;
  Dispatcher d(*loop, &router, &pool, nullptr);
  d.connTable = &conns;
  table.proxyBuilder = [&](const Config&, const OutboundCfg& e, ProxySlot& slot) {
    slot.entry = e;
    slot.outbound = std::make_shared<TlsMember>(e.name, *loop, tcp, server.port());
    return true;
  };
  table.groupBuilder = ProxyGroupBuilder(nullptr);
  table.clearRegistry = [&d] { d.clearOutbounds(); };
  table.registerOutbound = [&d](Outbound* o) { d.registerOutbound(o); };

  Config config;
  config.proxies = {proxy("A", "1"), proxy("B", "1")};
  ProxyGroupCfg group;
  group.name = "G";
  group.type = "smart";
  group.members = {"A", "B"};
  config.proxyGroups = {group};
  buildOutboundTable(table, config);
  ASSERT_EQ(table.smarts.size(), 1u);
  SmartOutbound& smart = *table.smarts[0];
  // A scores best; B served this host before and stays sticky.
  const Endpoint target = Endpoint::fromHost("site.test", 443);
  const uint64_t now = monotonicMs();
  smart.mutableStates()[0] = {.ewma = 10, .lastSuccess = now, .attempts = 1};
  smart.mutableStates()[1] = {.ewma = 15, .lastSuccess = now, .attempts = 1};
  smart.stickyRemember(SmartOutbound::stickyKey(target), 1);

  auto [fd, client] = testing::tcpPair();
  int result = -1;
  d.dispatch(target, std::move(client), "socks-in", [&result](Error e, Stream&) { result = int(e); }, {}, {},
             nullptr, {});
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return result != -1 && server.handshaken; }, 10000));
  ASSERT_EQ(result, 0);
  ASSERT_EQ(smart.bestMemberName(), "A");
  auto live = conns.active();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].meta.chain, (std::vector<std::string>{"B", "G"}));

  // The reload replaces B; the reclaim after the grace period must keep it.
  config.proxies[1] = proxy("B", "2");
  buildOutboundTable(table, config);
  ASSERT_EQ(table.retired.size(), 1u);
  reclaimRetired(ctx, monotonicMs() + 61000);
  std::vector<std::string> kept;
  for (const RetiredGeneration& g : table.retired)
    for (const ProxySlot& p : g.proxies) kept.push_back(p.entry.name);
  EXPECT_EQ(kept, std::vector<std::string>{"B"});

  // The tickets reach the client's TLS layer, and its dialer's session
  // cache, before the greeting does (freed with B, that is a use after free).
  server.release();
  std::string got;
  testing::runUntil(
      *loop,
      [&] {
        char buf[16];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) got.append(buf, size_t(n));
        return got == "hi";
      },
      10000);
  EXPECT_EQ(got, "hi");
  ::close(fd);
  testing::runUntil(*loop, [&] { return conns.active().empty(); }, 5000);
}

}  // namespace
}  // namespace quor::app

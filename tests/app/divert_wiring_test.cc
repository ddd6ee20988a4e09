#include "app/divert_wiring.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_test_util.h"

namespace quor::app {
namespace {

// A diverter that only records that it runs.
struct IdleDiverter final : PacketDiverter {
  bool on = false;
  uint16_t port = 0;
  Error start(const DivertConfig& c) override {
    on = true;
    port = c.tcpPort;
    return Error::Ok;
  }
  void stop() override { on = false; }
  uint16_t tcpRedirectPort() const override { return port; }
  uint16_t udpRedirectPort() const override { return 0; }
  std::optional<DivertFlow> lookupTcpFlow(const Endpoint&) override { return std::nullopt; }
  std::optional<DivertFlow> lookupUdpFlow(const Endpoint&) override { return std::nullopt; }
  DivertStats stats() const override { return {}; }
  bool running() const override { return on; }
};

// Entries the rule store refuses at start are said, naming the key they
// were written under; the good ones still divert.
TEST(DivertWiring, RefusedProfileEntriesAreSaid) {
  std::unique_ptr<EventLoop> loop = createEventLoop();
  Config config;
  config.divert.enable = true;
  config.divert.udp = false;
  config.divert.process = {"curl"};
  config.divert.processRegex = {"(unclosed"};
  config.divert.excludeProcessPathRegex = {"/usr/[bin"};
  DivertState state;
  state.ctx.config = &config;
  state.ctx.loop = loop.get();
  state.ctx.createDiverter = [](EventLoop&) -> Result<PacketDiverterPtr> { return PacketDiverterPtr(new IdleDiverter); };
  fillProcessSpecs(state);
  ConfigDiagnostics diag;
  ASSERT_TRUE(startDivert(state));
  std::vector<std::string> said = test::messages(diag);
  for (const char* want : {"config: [Divert] process-regex = '(unclosed': invalid regex, ignored",
                           "config: [Divert] exclude-process-path-regex = '/usr/[bin': invalid regex, ignored"})
    EXPECT_NE(std::find(said.begin(), said.end(), want), said.end()) << want;
  EXPECT_EQ(state.diverter->processRules().includeCount(), 1u);
  EXPECT_EQ(state.diverter->processRules().excludeCount(), 0u);
  stopDivert(state);
}

}  // namespace
}  // namespace quor::app

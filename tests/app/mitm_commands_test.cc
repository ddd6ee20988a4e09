#include "app/mitm_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_test_util.h"
#include "app/profile_validation.h"
#include "config/module_merge.h"
#include "core/encoding.h"
#include "dispatch/dispatcher.h"
#include "dispatch/relay_buffer_pool.h"
#include "mitm/rules.h"
#include "support/live_net.h"

namespace quor::app {
namespace {

class NoRouter final : public Router {
 public:
  std::string_view match(const Endpoint&, std::string_view, MatchInfo*, const ProcessCtx&) const override {
    return "DIRECT";
  }
  std::string_view matchWithFlags(const Endpoint&, std::string_view, MatchInfo*, LookupFlags* f,
                                  const ProcessCtx&) const override {
    if (f) *f = {};
    return "DIRECT";
  }
};

struct MitmCommandsFixture : ::testing::Test {
  test::TempDir dir;
  std::unique_ptr<EventLoop> loop = createEventLoop();
  RelayBufferPool pool{8, 16384, 8};
  NoRouter router;
  Dispatcher dispatcher{*loop, &router, &pool, nullptr};
  Config config;
  MitmScriptContext ctx;
  MitmCommands cmds;

  MitmCommandsFixture() {
    ctx.stateFolder = dir.path() + "/state";
    ctx.loop = loop.get();
    ctx.dispatcher = &dispatcher;
    cmds.ctx = &ctx;
    cmds.config = &config;
    cmds.captureFolder = dir.path() + "/capture";
  }
  ~MitmCommandsFixture() override { dispatcher.setMitm(nullptr, nullptr); }
};

TEST_F(MitmCommandsFixture, StatusAndCertificateAuthorityCommands) {
  auto off = cmds.status();
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.sessions, 0u);
  EXPECT_TRUE(off.caSource.empty());

  config.mitm.present = true;
  config.mitm.hostname = "a.test, -b.test";
  config.mitm.skipServerCertVerify = true;
  applyMitmAndScripts(ctx, config, true);
  ASSERT_TRUE(ctx.engine);
  auto on = cmds.status();
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.caSource, "state");
  EXPECT_EQ(on.hostnames, 2u);
  EXPECT_TRUE(on.skipServerCertVerify);
  ASSERT_EQ(on.caFingerprint.size(), 95u);
  for (size_t i = 0; i < on.caFingerprint.size(); ++i) {
    char c = on.caFingerprint[i];
    if (i % 3 == 2)
      EXPECT_EQ(c, ':');
    else
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << on.caFingerprint;
  }
  EXPECT_GT(on.caNotAfter, 0);

  auto cert = cmds.caCert();
  EXPECT_EQ(cert.code, 0);
  EXPECT_TRUE(cert.pem.starts_with("-----BEGIN CERTIFICATE-----"));
  std::vector<uint8_t> der;
  ASSERT_TRUE(base64Decode(cert.data, der));
  EXPECT_EQ(der.at(0), 0x30);  // a DER SEQUENCE

  auto p12 = cmds.caExport("secret");
  EXPECT_EQ(p12.code, 0);
  EXPECT_FALSE(p12.data.empty());

  auto regen = cmds.caRegenerate();
  EXPECT_EQ(regen.code, 0);
  auto after = cmds.status();
  EXPECT_EQ(after.caSource, "state");
  EXPECT_TRUE(after.caError.empty());
  EXPECT_NE(after.caFingerprint, on.caFingerprint);

  config.mitm.caP12 = "AAAA";
  EXPECT_EQ(cmds.caExport("x").text, "CA 由配置文件提供（ca-p12），无需导出");
  EXPECT_EQ(cmds.caRegenerate().code, 2);
  EXPECT_EQ(cmds.caImport("a", "b").text, "CA 由配置文件提供（ca-p12），请改配置");
}

TEST_F(MitmCommandsFixture, CaptureHostsTurnMitmOnForTheCaptureOnly) {
  EXPECT_EQ(captureFileName(1741064767000), "quor-capture-20250304-050607.har");
  // Two captures in one second keep both files.
  std::string folder = dir.path() + "/names";
  std::filesystem::create_directories(folder);
  std::string first = freshCapturePath(folder, 1741064767000);
  EXPECT_EQ(first, folder + "/quor-capture-20250304-050607.har");
  std::ofstream(first) << "{}";
  EXPECT_EQ(freshCapturePath(folder, 1741064767900), folder + "/quor-capture-20250304-050607-2.har");

  AppControlFacade::MitmCaptureStart onlyExcluded;
  onlyExcluded.hostnames = {"-x.test"};
  EXPECT_EQ(cmds.startCapture(onlyExcluded, nullptr).code, 3);

  AppControlFacade::MitmCaptureStart bad;
  bad.hostnames = {"ok.test", "x.test:0"};
  auto r = cmds.startCapture(bad, nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.text, "invalid hostname: x.test:0");

  AppControlFacade::MitmCaptureStart req;
  req.hostnames = {"cap.test"};
  req.timeLimitMs = 7200000;
  std::optional<AppControlFacade::MitmCapture> done;
  r = cmds.startCapture(req, [&](AppControlFacade::MitmCapture c) { done = c; });
  ASSERT_EQ(r.code, 0) << r.text;
  ASSERT_TRUE(dispatcher.mitmRules());
  EXPECT_TRUE(dispatcher.mitmRules()->matchesHost("cap.test", 443));
  auto st = cmds.captureStatus();
  EXPECT_TRUE(st.active);
  EXPECT_LE(st.remainMs, 3600000u);
  EXPECT_GT(st.remainMs, 3500000u);
  EXPECT_EQ(st.hostnames, req.hostnames);
  EXPECT_EQ(cmds.startCapture(req, nullptr).text, "a capture is already running");

  AppControlFacade::MitmCapture out;
  ASSERT_TRUE(cmds.stopCapture(out));
  EXPECT_EQ(out.reason, "stopped");
  EXPECT_TRUE(out.path.starts_with(dir.path() + "/capture/quor-capture-"));
  ASSERT_TRUE(testing::runUntil(*loop, [&] { return done.has_value(); }, 5000));
  EXPECT_EQ(done->reason, "stopped");
  EXPECT_EQ(done->hostnames, req.hostnames);
  // The capture's host left the list: MITM is off again.
  EXPECT_FALSE(dispatcher.mitmRules());
  EXPECT_FALSE(cmds.stopCapture(out));
}

TEST(MitmProfileValidation, ModuleMitmAndRewriteLinesAreChecked) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"[MITM]\nhostname = %APPEND% a.test, bad:0\n", "/m/t.module:2 [MITM] invalid MITM hostname: bad:0"},
      {"[MITM]\nhostname = %APPEND% a.test:8443\n", ""},
      {"[URL Rewrite]\n^x _ reject\n", ""},
      {"[URL Rewrite]\n^x _\n", "/m/t.module:2 [URL Rewrite] expected '<regex> <replacement> <type>'"},
      {"[Header Rewrite]\nx header-del Host\n", "/m/t.module:2 [Header Rewrite] rewriting 'Host' is not allowed"},
      {"[Map Local]\nx data=1\n", "/m/t.module:2 [Map Local] data-type is required (supported: text, base64, tiny-gif)"},
      {"[Body Rewrite]\nhttp-request-jq x\n", "/m/t.module:2 [Body Rewrite] jq body rewrite is not supported yet"},
  };
  for (const auto& c : cases) {
    ModuleProfile profile;
    std::string err = applyModule(profile, "/m/t.module", c.text);
    ASSERT_EQ(err, "") << c.text;
    EXPECT_EQ(validateProfile(profile, "/nonexistent-state"), c.want) << c.text;
  }
}

}  // namespace
}  // namespace quor::app

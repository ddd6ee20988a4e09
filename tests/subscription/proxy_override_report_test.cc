// The start-up and reload report of [Proxy Override]: every change at info,
// every target that named no proxy at warn, each with its prefix.
#include "subscription/proxy_override_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/profile_loader.h"
#include "core/config_diagnostics.h"
#include "core/log.h"

namespace quor {
namespace {

const char* kProfile =
    "[Proxy]\nhk = socks5, 127.0.0.1, 1080\n"
    "[Proxy Override]\nhk = port=1081\nghost = server=127.0.0.2\n";

TEST(ProxyOverrideReport, AppliedAtInfoAndUnmatchedAtWarnWithThePrefix) {
  Config cfg = parseProfile(kProfile).take();
  OverrideReport report = applyProxyOverrides(cfg);
  std::vector<std::string> lines;
  setLogTap([&](LogLevel level, std::string_view line) {
    if (line.find("[Proxy Override]") != std::string_view::npos)
      lines.push_back(std::string(level == LogLevel::Info ? "I " : level == LogLevel::Warn ? "W " : "? ") +
                      std::string(line.substr(line.find(' ') + 1)));
  });
  logProxyOverrideReport(report, "[reload] ");
  setLogTap({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "I [reload] [Proxy Override] 'hk' port 1080 \u2192 1081");
  EXPECT_EQ(lines[1], "W [reload] [Proxy Override] node 'ghost' not found, this override had no effect");
}

TEST(ProxyOverrideReport, UnderACollectorOnlyTheWarningsAreCollected) {
  Config cfg = parseProfile(kProfile).take();
  OverrideReport report = applyProxyOverrides(cfg);
  ConfigDiagnostics diag;
  logProxyOverrideReport(report, "");
  ASSERT_EQ(diag.entries.size(), 1u);
  EXPECT_EQ(diag.entries[0].level, LogLevel::Warn);
  EXPECT_EQ(diag.entries[0].message, "[Proxy Override] node 'ghost' not found, this override had no effect");
}

}  // namespace
}  // namespace quor

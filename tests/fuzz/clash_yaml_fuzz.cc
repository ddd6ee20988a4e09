// Clash YAML bodies come from subscription servers: the line reader takes any
// bytes, and every item it reads is either imported or counted as skipped.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config_diagnostics.h"
#include "subscription/clash_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  ConfigDiagnostics quiet;
  subscription::ImportReport report;
  auto entries = subscription::parseClashYamlProxies(
      std::string_view(reinterpret_cast<const char*>(data), size), report);
  uint64_t skipped = 0;
  for (const auto& [reason, n] : report.skipped) skipped += n;
  if (report.total != entries.size() + skipped) std::abort();
  for (const OutboundCfg& e : entries)
    if (e.name.empty() || e.server.empty() || e.port == 0) std::abort();
  return 0;
}

// Rule-set files and [Rule] values come from downloads and profiles: every
// line kind is indexed and matched, and every rule kind parses its value.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config_diagnostics.h"
#include "rules/rule_kind.h"
#include "rules/rule_router.h"
#include "rules/rule_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quor;
  std::string text(reinterpret_cast<const char*>(data), size);
  ConfigDiagnostics quiet;
  RuleSet set;
  set.loadText("fuzz", text);
  ProcessCtx ctx;
  ctx.processKnown = true;
  ctx.processName = "curl";
  ctx.processPath = "/usr/bin/curl";
  ctx.sourceIp = "192.168.1.5";
  for (const Endpoint& t : {Endpoint::fromHost("www.example.test", 443), Endpoint::fromIp("10.1.2.3", 80, false),
                            Endpoint::fromIp("2001:db8::5", 53, true), Endpoint{"a.test", "1.2.3.4", 8080, false}})
    set.match(t, ctx, 13335);

  // Each line as "KIND,value" for the router (value and policy parsing).
  RuleRouter router;
  size_t start = 0, rules = 0;
  while (start < text.size() && rules < 64) {
    size_t end = text.find('\n', start);
    std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
    start = end == std::string::npos ? text.size() : end + 1;
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto kind = parseRuleKind(line.substr(0, comma));
    if (!kind) continue;
    router.addRule(*kind, std::string(line.substr(comma + 1)), "DIRECT", (rules & 1) != 0);
    ++rules;
  }
  for (const Endpoint& t : {Endpoint::fromHost("www.example.test", 443), Endpoint::fromIp("10.1.2.3", 80, false)})
    router.match(t, "socks-in", nullptr, ctx);
  return 0;
}

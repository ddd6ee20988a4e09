#include "app/profile_validation.h"

#include <string_view>
#include <vector>

#include <filesystem>

#include "app/module_dns_check.h"
#include "config/dns_upstream.h"
#include "config/profile_syntax.h"
#include "core/config_diagnostics.h"
#include "core/fnv_hash.h"
#include "core/ip_addr.h"
#include "mitm/rules.h"
#include "rules/build_rule_router.h"
#include "script/script_rules.h"

namespace quor::app {

namespace {

bool isIpLiteral(std::string_view text) {
  uint8_t addr[16];
  bool v6 = false;
  return parseIp(text, addr, v6);
}

std::string checkHost(const ModuleEntry& e) {
  std::string value = unquote(e.value);
  if (e.key.find_first_of("*? \t") != std::string::npos || !isIpLiteral(value)) {
    return "expected a static host-to-IP mapping";
  }
  return {};
}

// The servers' check depends only on the final lists, the same for every
// line of those keys: it runs at the first one (`serversChecked`), or a
// module of many %APPEND% lines would check the whole list once per line.
std::string checkGeneral(const ModuleEntry& e, const ModuleProfile& profile, bool& serversChecked) {
  if (e.effective && (e.key == "dns-server" || e.key == "encrypted-dns-server") && !serversChecked) {
    serversChecked = true;
    std::vector<std::string> servers = profile.general.dnsServer;
    servers.insert(servers.end(), profile.general.encryptedDnsServer.begin(),
                   profile.general.encryptedDnsServer.end());
    ConfigDiagnostics collected;
    buildDnsUpstreams(servers, profile, e.key);
    if (!collected.entries.empty()) return collected.entries.front().message;
  }
  if (e.key == "dns-bootstrap" && !e.value.empty()) {
    std::string host;
    uint16_t port = 0;
    bool ok = isIpLiteral(e.value) || (parseHostPort(e.value, host, port) && isIpLiteral(host));
    if (!ok) return "expected a bootstrap IP address";
  }
  return {};
}

std::string checkMitmHostnames(const ModuleEntry& e) {
  std::string_view v = e.value;
  if (v.size() >= 8 && (v.starts_with("%APPEND%") || v.starts_with("%INSERT%"))) {
    v.remove_prefix(8);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  }
  mitm::Rules scratch;
  auto bad = scratch.setHostnames(unquote(v));
  return bad.empty() ? std::string() : "invalid MITM hostname: " + bad.front();
}

// Parses the line on a scratch list; a local script's digest is kept so a
// reload notices a changed script file behind an unchanged line.
std::string checkScript(const ModuleEntry& e, ModuleProfile& profile, const std::string& stateFolder) {
  script::Rules scratch;
  scratch.cacheDir = (std::filesystem::path(stateFolder) / "script-cache").string();
  std::string baseDir = std::filesystem::path(e.location.file).parent_path().string();
  std::string error;
  if (!scratch.add(e.value, baseDir, error)) return error == script::kNotDownloadedYet ? std::string() : error;
  if (!e.effective) return {};
  const script::Rule* rule = scratch.findByName(e.key);
  if (rule && rule->remoteUrl.empty()) profile.mitm.scriptDigests[e.key] = fnv1a64(rule->source);
  return {};
}

}  // namespace

std::string validateProfile(ModuleProfile& profile, const std::string& stateFolder) {
  if (std::string dns = validateModuleDns(profile); !dns.empty()) return dns;
  RuleLineCheck rules;
  mitm::UrlRewriter urlRewriter;
  mitm::HeaderRewriter headerRewriter;
  mitm::LocalMapper localMapper;
  mitm::BodyRewriter bodyRewriter;
  bool serversChecked = false;
  // The consumers' parsers warn as they read; the real ones warn again when
  // the profile is used, so what they say here is not logged.
  ConfigDiagnostics quiet;
  for (const ModuleEntry& e : profile.entries) {
    const std::string& section = e.location.section;
    std::string message;
    if (section == "Rule") {
      if (e.rule) message = rules.check(*e.rule);
    } else if (section == "Host") {
      message = checkHost(e);
    } else if (section == "Script") {
      message = checkScript(e, profile, stateFolder);
    } else if (section == "General") {
      message = checkGeneral(e, profile, serversChecked);
    } else if (section == "MITM") {
      if (e.key == "hostname") message = checkMitmHostnames(e);
    } else if (section == "URL Rewrite") {
      urlRewriter.add(e.value, message);
    } else if (section == "Header Rewrite") {
      headerRewriter.add(e.value, message);
    } else if (section == "Map Local") {
      localMapper.add(e.value, message);
    } else if (section == "Body Rewrite") {
      bodyRewriter.add(e.value, message);
    }
    if (!message.empty()) return locationMessage(e.location, message);
  }
  return {};
}

}  // namespace quor::app

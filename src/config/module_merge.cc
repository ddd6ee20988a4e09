#include "config/module_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "config/general_section.h"
#include "config/profile_syntax.h"
#include "config/rule_sections.h"
#include "config/tun_divert_mitm_sections.h"
#include "core/ascii.h"
#include "core/log_level.h"

namespace quor {

namespace {

constexpr std::string_view kSections[] = {
    "General",  "MITM",        "DNS Server",     "Host",      "Script",      "Rule",
    "DNS Rule", "URL Rewrite", "Header Rewrite", "Map Local", "Body Rewrite",
};

bool splitKeyValue(std::string_view line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = trimSpace(line.substr(0, eq));
  value = trimSpace(line.substr(eq + 1));
  return true;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::vector<std::string>* generalListTarget(Config& cfg, std::string_view key) {
  if (key == "dns-server") return &cfg.general.dnsServer;
  if (key == "encrypted-dns-server") return &cfg.general.encryptedDnsServer;
  if (key == "always-real-ip") return &cfg.general.alwaysRealIp;
  return nullptr;
}

template <typename T>
void prepend(std::vector<T>& into, std::vector<T>& front) {
  into.insert(into.begin(), std::make_move_iterator(front.begin()),
              std::make_move_iterator(front.end()));
}

// What one module contributes to the profile's lists; merged only when the
// whole module applied.
struct ModuleWork {
  Config collected;
  std::unordered_set<std::string> hostNames;
  std::unordered_set<std::string> scriptNames;
  std::string folder;
};

std::string handleLine(ModuleProfile& profile, ModuleWork& work, ModuleEntry& entry,
                       const std::string& content) {
  const std::string& section = entry.location.section;
  Config& mod = work.collected;

  if (section == "Rule") {
    size_t before = mod.rules.size();
    parseRuleLine(content, mod);
    if (mod.rules.size() == before || mod.rules.back().policy.empty()) {
      return "invalid rule or missing policy";
    }
    if (mod.rules.back().kind == "FINAL") return "FINAL belongs in the main profile";
    entry.rule = mod.rules.back();
    return {};
  }
  if (section == "DNS Rule") {
    std::vector<std::string> items = splitList(content);
    if (!items.empty() && toLowerAscii(items[0]) == "final") return "FINAL belongs in the main profile";
    auto rule = parseDnsRuleLine(items);
    if (!rule || items.size() != 3 || rule->value.empty() || rule->policy.empty()) {
      return "expected DNS rule type, value and target group";
    }
    entry.key = rule->kind;
    entry.rule = *rule;
    mod.dnsRules.push_back(std::move(*rule));
    return {};
  }
  if (section == "URL Rewrite") {
    entry.value = content;  // re-checked by the rewriter's own parser
    mod.mitm.urlRewriteLines.push_back(content);
    return {};
  }
  if (section == "Header Rewrite") {
    entry.value = content;  // re-checked by the rewriter's own parser
    mod.mitm.headerRewriteLines.push_back(content);
    return {};
  }
  if (section == "Map Local") {
    entry.value = content;  // re-checked by the rewriter's own parser
    mod.mitm.mapLocalLines.push_back(content);
    return {};
  }
  if (section == "Body Rewrite") {
    entry.value = content;  // re-checked by the rewriter's own parser
    mod.mitm.bodyRewriteLines.push_back(content);
    return {};
  }

  std::string key, value;
  if (!splitKeyValue(content, key, value)) return "expected key = value";
  if (key.empty()) return "missing key";

  if (section == "DNS Server") {
    if (key == "default") return "default is a reserved DNS server group";
    std::vector<std::string> servers = splitList(value);
    if (servers.empty()) return "missing DNS upstream";
    entry.key = key;
    entry.value = value;
    for (RecordedProfileLine& r : profile.recordedLines)
      if (r.location.section == "DNS Server" && r.serverName == key) r.effective = false;
    auto& groups = profile.dnsServers;
    auto first = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == key; });
    if (first == groups.end()) {
      groups.emplace_back(key, std::move(servers));
    } else {
      first->second = std::move(servers);
      groups.erase(std::remove_if(std::next(first), groups.end(),
                                  [&](const auto& g) { return g.first == key; }),
                   groups.end());
    }
    profile.supersedeEntries(entry);
    return {};
  }
  if (section == "Host") {
    std::string name = toLowerAscii(key);
    if (work.hostNames.count(name)) {
      auto& hosts = mod.hosts;
      hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                                 [&](const auto& h) { return h.first == name; }),
                  hosts.end());
    }
    work.hostNames.insert(name);
    entry.key = name;
    entry.value = value;
    profile.supersedeEntries(entry);
    mod.hosts.emplace_back(name, unquote(value));
    return {};
  }
  if (section == "General" || section == "MITM") {
    entry.key = key;
    entry.value = value;
    return applyModuleSetting(profile, entry);
  }
  if (section == "Script") {
    if (work.scriptNames.count(key)) return "duplicate script name";
    work.scriptNames.insert(key);
    entry.key = key;
    entry.value = content;
    profile.supersedeEntries(entry);
    mod.mitm.scriptLines.push_back(content);
    profile.mitm.scriptBaseDirs[key] = work.folder;
    return {};
  }
  return "expected a module section";
}

}  // namespace

void ModuleProfile::supersedeEntries(const ModuleEntry& entry) {
  for (auto& e : entries) {
    if (e.location.section == entry.location.section && e.key == entry.key) e.effective = false;
  }
}

void ModuleProfile::computeFinalValues() {
  for (auto& e : entries) {
    const std::string& section = e.location.section;
    if (section == "DNS Server") {
      auto it = std::find_if(dnsServers.begin(), dnsServers.end(),
                             [&](const auto& g) { return g.first == e.key; });
      e.finalValue = it == dnsServers.end() ? std::string() : joinList(it->second);
      continue;
    }
    if (!e.effective || e.key.empty() || section == "DNS Rule") continue;
    if (section == "General") {
      if (auto* list = generalListTarget(*this, e.key)) {
        e.finalValue = joinList(*list);
        continue;
      }
    } else if (section == "MITM") {
      e.finalValue = mitm.hostname;
      continue;
    }
    e.finalValue = e.value;
  }
}

std::string applyModuleSetting(ModuleProfile& profile, ModuleEntry& entry) {
  const bool general = entry.location.section == "General";
  if (general && entry.key == "doh-server") entry.key = "encrypted-dns-server";
  const std::string& key = entry.key;
  const std::string& value = entry.value;

  std::vector<std::string>* listTarget = general ? generalListTarget(profile, key) : nullptr;
  const bool hostTarget = !general && key == "hostname";

  size_t blank = value.find_first_of(" \t");
  std::string_view firstWord = std::string_view(value).substr(0, blank);
  const bool hasOperator =
      blank != std::string::npos && (firstWord == "%APPEND%" || firstWord == "%INSERT%");
  const bool insert = firstWord == "%INSERT%";

  if (!value.empty() && value[0] == '%' && (!hasOperator || (!listTarget && !hostTarget))) {
    return "invalid module operator for " + key;
  }

  if (hasOperator) {
    std::string operand = trimSpace(std::string_view(value).substr(blank + 1));
    if (operand.empty()) return "missing value after list operator";
    if (listTarget) {
      std::vector<std::string> items = splitList(operand);
      if (insert) {
        listTarget->insert(listTarget->begin(), items.begin(), items.end());
      } else {
        listTarget->insert(listTarget->end(), items.begin(), items.end());
      }
    } else {
      std::string item = unquote(operand);
      std::string& hosts = profile.mitm.hostname;
      if (hosts.empty()) {
        hosts = item;
      } else if (insert) {
        hosts = item + ", " + hosts;
      } else {
        hosts += ", " + item;
      }
    }
  } else if (!general) {
    if (!hostTarget) return "unsupported module key: " + key;
    parseMitmKey(key, value, profile);
    profile.supersedeEntries(entry);
  } else {
    if (!listTarget && key != "sniff" && key != "mode" && key != "loglevel" &&
        key != "dns-bootstrap") {
      return "unsupported module key: " + key;
    }
    if (key == "sniff" && value != "true" && value != "false" && value != "1" && value != "0") {
      return "invalid boolean for sniff";
    }
    if (key == "mode" && value != "rule" && value != "global" && value != "direct") {
      return "invalid mode";
    }
    if (key == "loglevel" && value != logLevelName(parseLogLevel(value))) return "invalid loglevel";
    parseGeneralKey(key, value, profile);
    profile.supersedeEntries(entry);
  }

  if (hostTarget) profile.mitm.present = true;
  return {};
}

std::string applyModule(ModuleProfile& profile, std::string_view modulePath, std::string_view text) {
  ModuleWork work;
  const std::string path(modulePath);
  work.folder = std::filesystem::path(path).parent_path().string();
  std::string section;

  for (const auto& line : splitProfileLines(text)) {
    std::string content = trimSpace(stripInlineComment(line.text));
    if (content.empty()) continue;
    if (content.front() == '[' && content.back() == ']') {
      std::string name = trimSpace(std::string_view(content).substr(1, content.size() - 2));
      if (std::find(std::begin(kSections), std::end(kSections), name) == std::end(kSections)) {
        return fmt::format("{}:{} unsupported module section [{}]", path, line.number, name);
      }
      section = std::move(name);
      continue;
    }
    ModuleEntry entry;
    entry.location = ConfigLocation{path, line.number, section};
    entry.value = content;
    std::string err = handleLine(profile, work, entry, content);
    if (!err.empty()) return locationMessage(entry.location, err);
    if (section == "Rule" || section == "DNS Server") {
      RecordedProfileLine r;
      r.location = entry.location;
      if (section == "Rule") r.policy = entry.rule->policy;
      if (section == "DNS Server") r.serverName = entry.key;
      profile.recordedLines.push_back(std::move(r));
    }
    profile.entries.push_back(std::move(entry));
  }

  Config& mod = work.collected;
  auto& hosts = profile.hosts;
  hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                             [&](const auto& h) { return work.hostNames.count(toLowerAscii(h.first)) > 0; }),
              hosts.end());
  auto& scripts = profile.mitm.scriptLines;
  scripts.erase(std::remove_if(scripts.begin(), scripts.end(),
                               [&](const std::string& l) { return work.scriptNames.count(keyBeforeEquals(l)) > 0; }),
                scripts.end());

  prepend(profile.rules, mod.rules);
  prepend(profile.dnsRules, mod.dnsRules);
  prepend(profile.hosts, mod.hosts);
  prepend(profile.mitm.scriptLines, mod.mitm.scriptLines);
  prepend(profile.mitm.urlRewriteLines, mod.mitm.urlRewriteLines);
  prepend(profile.mitm.headerRewriteLines, mod.mitm.headerRewriteLines);
  prepend(profile.mitm.mapLocalLines, mod.mitm.mapLocalLines);
  prepend(profile.mitm.bodyRewriteLines, mod.mitm.bodyRewriteLines);
  return {};
}

}  // namespace quor

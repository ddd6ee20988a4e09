#include "config/module_merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>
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

// Drops the items marked, keeping the order of the others.
template <typename T>
void compact(std::vector<T>& items, const std::vector<bool>& drop) {
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (drop[i]) continue;
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.resize(kept);
}

// Where the earlier lines and groups that a module line replaces stand, so
// that each line finds them without scanning everything recorded before it.
// Built over the profile when a call starts; positions stay valid during the
// call because nothing is erased before finish().
class MergeIndex {
 public:
  explicit MergeIndex(ModuleProfile& profile) : profile_(profile) {
    for (size_t i = 0; i < profile.entries.size(); ++i)
      if (profile.entries[i].effective) recordEntry(i);
    for (size_t i = 0; i < profile.recordedLines.size(); ++i) {
      const RecordedProfileLine& r = profile.recordedLines[i];
      if (r.effective && r.location.section == "DNS Server") recordServerLine(i);
    }
    for (size_t i = 0; i < profile.dnsServers.size(); ++i) groups_[profile.dnsServers[i].first].push_back(i);
    deadGroups_.assign(profile.dnsServers.size(), false);
  }

  // Clears effective on every recorded entry of the entry's section and key.
  void supersede(const ModuleEntry& entry) {
    auto section = live_.find(entry.location.section);
    if (section == live_.end()) return;
    auto key = section->second.find(entry.key);
    if (key == section->second.end()) return;
    for (size_t i : key->second) profile_.entries[i].effective = false;
    key->second.clear();
  }
  void recordEntry(size_t i) {
    const ModuleEntry& e = profile_.entries[i];
    live_[e.location.section][e.key].push_back(i);
  }
  void recordServerLine(size_t i) { servers_[profile_.recordedLines[i].serverName].push_back(i); }

  // A [DNS Server] line: earlier lines of the group lose effect; the first
  // group of the name takes the servers and later ones go, else it is added.
  void setGroup(const std::string& name, std::vector<std::string> servers) {
    if (auto it = servers_.find(name); it != servers_.end()) {
      for (size_t i : it->second) profile_.recordedLines[i].effective = false;
      it->second.clear();
    }
    std::vector<size_t>& same = groups_[name];
    if (same.empty()) {
      same.push_back(profile_.dnsServers.size());
      profile_.dnsServers.emplace_back(name, std::move(servers));
      deadGroups_.push_back(false);
      return;
    }
    profile_.dnsServers[same.front()].second = std::move(servers);
    for (size_t k = 1; k < same.size(); ++k) deadGroups_[same[k]] = true;
    same.resize(1);
  }

  // "%INSERT%" items wait here in reverse and go to the front in one move,
  // so inserting line after line costs no more than appending.
  void insertFront(std::vector<std::string>& list, std::vector<std::string> items) {
    std::vector<std::string>& front = fronts_[&list];
    for (auto it = items.rbegin(); it != items.rend(); ++it) front.push_back(std::move(*it));
  }
  void settleList(std::vector<std::string>& list) {
    auto it = fronts_.find(&list);
    if (it == fronts_.end()) return;
    std::vector<std::string>& front = it->second;
    std::reverse(front.begin(), front.end());
    front.insert(front.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    list = std::move(front);
    fronts_.erase(it);
  }
  // The [MITM] host-name text is the waiting inserted items, ", ", then the
  // text itself; it is empty only when both are.
  bool hostnameEmpty() const { return hostFront_.empty() && profile_.mitm.hostname.empty(); }
  void insertHostname(std::string item) { hostFront_.push_back(std::move(item)); }
  void settleHostname() {
    if (hostFront_.empty()) return;
    std::string text;
    for (size_t k = hostFront_.size(); k-- > 0;) text += hostFront_[k] + ", ";
    text += profile_.mitm.hostname;
    profile_.mitm.hostname = std::move(text);
    hostFront_.clear();
  }

  // Puts everything in its final place; call on every way out of a merge.
  void finish() {
    while (!fronts_.empty()) settleList(*fronts_.begin()->first);
    settleHostname();
    compact(profile_.dnsServers, deadGroups_);
    deadGroups_.assign(profile_.dnsServers.size(), false);
  }

 private:
  ModuleProfile& profile_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<size_t>>> live_;
  std::unordered_map<std::string, std::vector<size_t>> servers_;  // effective recorded [DNS Server] lines
  std::unordered_map<std::string, std::vector<size_t>> groups_;   // live groups of each name, in order
  std::vector<bool> deadGroups_;
  std::unordered_map<std::vector<std::string>*, std::vector<std::string>> fronts_;
  std::vector<std::string> hostFront_;
};

// What one module contributes to the profile's lists; merged only when the
// whole module applied.
struct ModuleWork {
  Config collected;
  std::unordered_map<std::string, size_t> hostSlots;  // lower-cased name -> its line in collected.hosts
  std::vector<bool> replacedHosts;                    // per collected host: a later line of the name won
  std::unordered_set<std::string> scriptNames;
  std::string folder;
};

std::string applySetting(ModuleProfile& profile, MergeIndex& index, ModuleEntry& entry);

std::string handleLine(ModuleProfile& profile, MergeIndex& index, ModuleWork& work, ModuleEntry& entry,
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
    index.setGroup(key, std::move(servers));
    index.supersede(entry);
    return {};
  }
  if (section == "Host") {
    std::string name = toLowerAscii(key);
    // Within one module the last line of a name wins.
    auto [slot, fresh] = work.hostSlots.try_emplace(name, mod.hosts.size());
    if (!fresh) {
      work.replacedHosts[slot->second] = true;
      slot->second = mod.hosts.size();
    }
    entry.key = name;
    entry.value = value;
    index.supersede(entry);
    mod.hosts.emplace_back(name, unquote(value));
    work.replacedHosts.push_back(false);
    return {};
  }
  if (section == "General" || section == "MITM") {
    entry.key = key;
    entry.value = value;
    return applySetting(profile, index, entry);
  }
  if (section == "Script") {
    if (work.scriptNames.count(key)) return "duplicate script name";
    work.scriptNames.insert(key);
    entry.key = key;
    entry.value = content;
    index.supersede(entry);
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

// Lines of one key all show the same final text: it is joined once and
// shared, or a module of many such lines would hold a copy per line.
void ModuleProfile::computeFinalValues() {
  std::unordered_map<std::string_view, const std::vector<std::string>*> firstGroup;
  for (const auto& [name, servers] : dnsServers) firstGroup.try_emplace(name, &servers);
  std::unordered_map<const void*, SharedText> joined;
  auto joinedOnce = [&joined](const std::vector<std::string>* list) -> const SharedText& {
    auto [it, fresh] = joined.try_emplace(list);
    if (fresh) it->second = list ? joinList(*list) : std::string();
    return it->second;
  };
  SharedText hostname;
  for (auto& e : entries) {
    const std::string& section = e.location.section;
    if (section == "DNS Server") {
      auto it = firstGroup.find(e.key);
      e.finalValue = joinedOnce(it == firstGroup.end() ? nullptr : it->second);
      continue;
    }
    if (!e.effective || e.key.empty() || section == "DNS Rule") continue;
    if (section == "General") {
      if (auto* list = generalListTarget(*this, e.key)) {
        e.finalValue = joinedOnce(list);
        continue;
      }
    } else if (section == "MITM") {
      if (!hostname) hostname = mitm.hostname;
      e.finalValue = hostname;
      continue;
    }
    e.finalValue = e.value;
  }
}

namespace {

std::string applySetting(ModuleProfile& profile, MergeIndex& index, ModuleEntry& entry) {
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
        index.insertFront(*listTarget, std::move(items));
      } else {
        listTarget->insert(listTarget->end(), std::make_move_iterator(items.begin()),
                           std::make_move_iterator(items.end()));
      }
    } else {
      std::string item = unquote(operand);
      std::string& hosts = profile.mitm.hostname;
      if (index.hostnameEmpty()) {
        hosts = std::move(item);
      } else if (insert) {
        index.insertHostname(std::move(item));
      } else {
        hosts += ", " + item;
      }
    }
  } else if (!general) {
    if (!hostTarget) return "unsupported module key: " + key;
    index.settleHostname();
    parseMitmKey(key, value, profile);
    index.supersede(entry);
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
    if (listTarget) index.settleList(*listTarget);
    parseGeneralKey(key, value, profile);
    index.supersede(entry);
  }

  if (hostTarget) profile.mitm.present = true;
  return {};
}

std::string applyLines(ModuleProfile& profile, MergeIndex& index, ModuleWork& work, const std::string& path,
                       std::string_view text) {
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
    std::string err = handleLine(profile, index, work, entry, content);
    if (!err.empty()) return locationMessage(entry.location, err);
    if (section == "Rule" || section == "DNS Server") {
      RecordedProfileLine r;
      r.location = entry.location;
      if (section == "Rule") r.policy = entry.rule->policy;
      if (section == "DNS Server") r.serverName = entry.key;
      profile.recordedLines.push_back(std::move(r));
      if (section == "DNS Server") index.recordServerLine(profile.recordedLines.size() - 1);
    }
    profile.entries.push_back(std::move(entry));
    index.recordEntry(profile.entries.size() - 1);
  }
  return {};
}

}  // namespace

std::string applyModuleSetting(ModuleProfile& profile, ModuleEntry& entry) {
  MergeIndex index(profile);
  std::string err = applySetting(profile, index, entry);
  index.finish();
  return err;
}

std::string applyModule(ModuleProfile& profile, std::string_view modulePath, std::string_view text) {
  ModuleWork work;
  const std::string path(modulePath);
  work.folder = std::filesystem::path(path).parent_path().string();
  MergeIndex index(profile);
  std::string err = applyLines(profile, index, work, path, text);
  index.finish();
  if (!err.empty()) return err;

  Config& mod = work.collected;
  compact(mod.hosts, work.replacedHosts);
  auto& hosts = profile.hosts;
  hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                             [&](const auto& h) { return work.hostSlots.count(toLowerAscii(h.first)) > 0; }),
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

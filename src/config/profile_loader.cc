#include "config/profile_loader.h"

#include <iterator>

#include "config/general_section.h"
#include "config/profile_syntax.h"
#include "config/proxy_group_section.h"
#include "config/proxy_section.h"
#include "config/rule_sections.h"
#include "config/tun_divert_mitm_sections.h"
#include "core/file_util.h"

namespace quor {

namespace {

constexpr std::string_view kManaged = "#!MANAGED-CONFIG";

bool splitKeyValue(std::string_view line, std::string& key, std::string& value) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  key = trimSpace(line.substr(0, eq));
  value = trimSpace(line.substr(eq + 1));
  return true;
}

void handleLine(const std::string& section, const std::string& line, Config& config) {
  MitmCfg& m = config.mitm;
  if (section == "URL Rewrite") return m.urlRewriteLines.push_back(line);
  if (section == "Header Rewrite") return m.headerRewriteLines.push_back(line);
  if (section == "Map Local") return m.mapLocalLines.push_back(line);
  if (section == "Body Rewrite") return m.bodyRewriteLines.push_back(line);
  if (section == "Script") return m.scriptLines.push_back(line);
  if (section == "Rule") return parseRuleLine(line, config);
  if (section == "DNS Rule") return parseDnsRuleText(line, config);
  if (section == "Proxy Override") return parseProxyOverrideLine(line, config);

  using KeyParser = void (*)(std::string_view, std::string_view, Config&);
  KeyParser parser = nullptr;
  if (section == "Proxy") {
    parser = parseProxyLine;
  } else if (section == "Proxy Group") {
    parser = parseProxyGroupLine;
  } else if (section == "General") {
    parser = parseGeneralKey;
  } else if (section == "Tun") {
    parser = parseTunKey;
  } else if (section == "Divert") {
    parser = parseDivertKey;
  } else if (section == "MITM") {
    parser = parseMitmKey;
  } else if (section == "Host") {
    parser = parseHostKey;
  } else if (section == "DNS Server") {
    parser = parseDnsServerKey;
  } else {
    return;  // unknown section or none yet
  }
  std::string key, value;
  if (splitKeyValue(line, key, value)) parser(key, value, config);
}

// A rule line is kept with its place: the policy it names is checked once
// every proxy and group is known. (A [DNS Server] via= policy of the profile
// itself that is missing only warns once the outbounds are built.)
void recordRuleLine(const std::string& section, int64_t number, std::string_view file, size_t rulesBefore,
                    Config& config) {
  if (section != "Rule" || config.rules.size() == rulesBefore) return;
  RecordedProfileLine r;
  r.location = ConfigLocation{std::string(file), number, section};
  r.policy = config.rules.back().policy;
  config.recordedLines.push_back(std::move(r));
}

}  // namespace

void parseProxyOverrideLine(std::string_view line, Config& config) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string target = unquote(trimSpace(line.substr(0, eq)));
  std::unordered_map<std::string, std::string> params;
  for (const std::string& item : splitList(trimSpace(line.substr(eq + 1)))) {
    size_t ieq = item.find('=');
    if (ieq == std::string::npos) continue;
    params[trimSpace(std::string_view(item).substr(0, ieq))] =
        unquote(trimSpace(std::string_view(item).substr(ieq + 1)));
  }
  if (!params.empty()) config.proxyOverrides.emplace_back(std::move(target), std::move(params));
}

Result<Config> parseProfile(std::string_view text, std::string_view file) {
  Config config;
  std::string section;
  for (const ProfileLine& logical : splitProfileLines(text)) {
    std::string line = trimSpace(logical.text);
    if (line.size() >= kManaged.size() && line.starts_with(kManaged)) {
      size_t b = kManaged.size();
      while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) ++b;
      size_t e = line.find_first_of(" \t", b);
      config.general.managedConfig = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    line = trimSpace(stripInlineComment(line));
    if (line.empty()) continue;  // nothing left for any section
    if (line.front() == '[' && line.back() == ']') {
      section = trimSpace(std::string_view(line).substr(1, line.size() - 2));
      if (section == "MITM") config.mitm.present = true;
      continue;
    }
    const size_t rules = config.rules.size();
    handleLine(section, line, config);
    recordRuleLine(section, logical.number, file, rules, config);
  }
  return config;
}

Result<Config> readProfileFile(const std::string& path) {
  std::string text;
  if (readRegularFile(path, text, kMaxProfileBytes) != FileRead::Ok) return Error::Config;
  return parseProfile(text, path);
}

}  // namespace quor

#include "config/rule_sections.h"

#include "config/profile_syntax.h"
#include "core/log.h"

namespace quor {

bool parseLogicRule(std::string_view line, Config& config) {
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  std::string head = trimSpace(line.substr(0, comma));
  if (head != "AND" && head != "OR" && head != "NOT") return false;

  size_t i = comma + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\v' ||
                             line[i] == '\f' || line[i] == '\r')) {
    ++i;
  }
  size_t open = i;
  size_t close = std::string_view::npos;
  if (open < line.size() && line[open] == '(') {
    int depth = 0;
    for (size_t j = open; j < line.size(); ++j) {
      if (line[j] == '(') {
        ++depth;
      } else if (line[j] == ')') {
        if (depth == 1) {
          close = j;
          break;
        }
        --depth;
      }
    }
  }
  if (close == std::string_view::npos) {
    logWarn("config: [Rule] logic rule '{}' has unbalanced parentheses, dropped", line);
    return true;
  }
  std::vector<std::string> rest = splitList(line.substr(close + 1));
  if (rest.size() < 2 || rest[1].empty()) {
    logWarn("config: [Rule] logic rule '{}' has no policy, dropped", line);
    return true;
  }
  RuleCfg rule;
  rule.kind = std::move(head);
  rule.value = std::string(line.substr(open, close - open + 1));
  rule.policy = rest[1];
  config.rules.push_back(std::move(rule));
  return true;
}

void parseRuleLine(std::string_view line, Config& config) {
  if (parseLogicRule(line, config)) return;
  std::vector<std::string> items = splitList(line);
  if (items.size() < 2) return;
  RuleCfg rule;
  rule.kind = items[0];
  if (rule.kind == "FINAL") {
    rule.policy = items[1];
  } else {
    rule.value = items[1];
    if (items.size() > 2) rule.policy = items[2];
    for (size_t i = 3; i < items.size(); ++i) {
      if (items[i] == "no-resolve") rule.noResolve = true;
    }
  }
  config.rules.push_back(std::move(rule));
}

std::optional<RuleCfg> parseDnsRuleLine(const std::vector<std::string>& items) {
  if (items.size() < 2) return std::nullopt;
  RuleCfg rule;
  rule.kind = items[0];
  if (rule.kind == "FINAL") {
    rule.policy = items[1];
    return rule;
  }
  if (items.size() < 3) return std::nullopt;
  rule.value = items[1];
  rule.policy = items[2];
  return rule;
}

void parseDnsRuleText(std::string_view line, Config& config) {
  if (auto rule = parseDnsRuleLine(splitList(line))) {
    config.dnsRules.push_back(std::move(*rule));
  } else {
    logWarn("config: [DNS Rule] '{}' has no DNS server group, dropped", line);
  }
}

void parseHostKey(std::string_view key, std::string_view value, Config& config) {
  config.hosts.emplace_back(std::string(key), unquote(value));
}

void parseDnsServerKey(std::string_view key, std::string_view value, Config& config) {
  config.dnsServers.emplace_back(std::string(key), splitList(value));
}

}  // namespace quor

// [Rule], [DNS Rule], [Host] and [DNS Server]: split and recorded, not interpreted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quor {

void parseRuleLine(std::string_view line, Config& config);
// True when the line is an AND/OR/NOT rule (appended or dropped with a warning).
bool parseLogicRule(std::string_view line, Config& config);
// None when the line lacks its server group.
std::optional<RuleCfg> parseDnsRuleLine(const std::vector<std::string>& items);
// Whole-line entry point of [DNS Rule]: appends or warns.
void parseDnsRuleText(std::string_view line, Config& config);
void parseHostKey(std::string_view key, std::string_view value, Config& config);
void parseDnsServerKey(std::string_view key, std::string_view value, Config& config);

}  // namespace quor

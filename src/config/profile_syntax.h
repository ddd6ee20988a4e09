// Line splitting and the small value readers every profile section shares.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace quor {

// One logical line: continuation lines joined, numbered by its first physical line.
struct ProfileLine {
  int64_t number = 0;
  std::string text;
};

// Each logical line in turn (a leading BOM dropped), until `each` answers
// false; `each` may move the text out.
void forEachProfileLine(std::string_view text, const std::function<bool(ProfileLine&)>& each);
std::vector<ProfileLine> splitProfileLines(std::string_view text);

std::string trimSpace(std::string_view text);

// Drops everything from the first '#' or ';' outside double quotes.
std::string_view stripInlineComment(std::string_view line);
// Strips one pair of enclosing double quotes; no escapes.
std::string unquote(std::string_view text);
// Comma list; quotes protect commas and enclosing quotes are removed per item.
std::vector<std::string> splitList(std::string_view text);
// trimSpace of the text before the first '='; empty without '='.
std::string keyBeforeEquals(std::string_view text);

// "true"/"1" and "false"/"0"; anything else keeps the flag and warns.
void parseBool(bool& flag, std::string_view section, std::string_view key, std::string_view value);
// Refresh interval in seconds: 0 = off, 1..59 clamped to 60.
uint32_t parseInterval(std::string_view section, std::string_view key, std::string_view value);
// "host:port" split at the last ':'; host kept exactly as written.
bool parseHostPort(std::string_view text, std::string& host, uint16_t& port);

// Leading blanks, optional sign, digits up to the first other character;
// no digits gives 0. Saturates instead of overflowing.
int64_t parseLeadingInt(std::string_view text);
// Unsigned digits only, saturating at 4294967295; ok=false on any other character.
uint32_t parseDigitsSaturating(std::string_view text, bool& ok);

// "<location> <message>"
std::string locationMessage(const ConfigLocation& location, std::string_view message);

}  // namespace quor

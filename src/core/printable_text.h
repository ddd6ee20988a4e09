// Text from outside made safe for one log line.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// Control bytes (C0, DEL, C1) and bytes that are not valid UTF-8 become
// "\xNN", so outside text can never end a line, start a forged one or drive
// a terminal. Valid UTF-8 text is kept as it is.
std::string printableText(std::string_view text);

// True when printableText would change nothing.
bool isPrintableText(std::string_view text);

}  // namespace quor

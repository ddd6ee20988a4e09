// Text from outside made safe for one log line.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// Control bytes (C0, DEL, C1), the bidirectional embedding, override and
// isolate controls (U+202A..U+202E, U+2066..U+2069) and bytes that are not
// valid UTF-8 become "\xNN", so outside text can never end a line, start a
// forged one, reorder what follows it on screen or drive a terminal. Other
// valid UTF-8 text is kept as it is.
std::string printableText(std::string_view text);

// A name from outside (a share link's, a subscription entry's) for a log
// line: printableText of its first maxChars characters, "…" marking a cut.
std::string printableName(std::string_view name, size_t maxChars = 128);

// A refused value (a rule's, a name, a file path) for its warning: it may
// be huge, so the warning quotes its start, made printable.
inline std::string shownValue(std::string_view value) { return printableName(value, 200); }

// True when printableText would change nothing.
bool isPrintableText(std::string_view text);

}  // namespace quor

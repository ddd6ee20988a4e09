#include "core/printable_text.h"

#include <cstdint>

#include "core/encoding.h"

namespace quor {

namespace {

// Length of the valid, printable UTF-8 sequence at s[i], 0 when the byte
// there must be escaped.
size_t printableRun(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x80) return 0;
  size_t n = utf8SequenceLength(s, i);
  if (n == 2 && c == 0xC2 && b(i + 1) < 0xA0) return 0;  // U+0080..U+009F are the C1 controls
  // U+202A..U+202E and U+2066..U+2069: they reorder the rest of the line.
  if (n == 3 && c == 0xE2 && ((b(i + 1) == 0x80 && b(i + 2) >= 0xAA && b(i + 2) <= 0xAE) ||
                              (b(i + 1) == 0x81 && b(i + 2) >= 0xA6 && b(i + 2) <= 0xA9)))
    return 0;
  return n;
}

}  // namespace

bool isPrintableText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = printableRun(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string printableText(std::string_view text) {
  if (isPrintableText(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    size_t n = printableRun(text, i);
    if (n == 0) {
      uint8_t c = static_cast<uint8_t>(text[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string printableName(std::string_view name, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<uint8_t>(name[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars++ == maxChars) return printableText(name.substr(0, i)) + "\xE2\x80\xA6";
  }
  return printableText(name);
}

}  // namespace quor

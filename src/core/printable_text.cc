#include "core/printable_text.h"

#include <cstdint>

namespace quor {

namespace {

// Length of the valid, printable UTF-8 sequence at s[i], 0 when the byte
// there must be escaped.
size_t printableRun(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x80 || c == 0x7F) return 0;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    if (c == 0xC2) lo = 0xA0;  // U+0080..U+009F are the C1 controls
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    uint8_t x = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return 0;
  }
  return need + 1;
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

}  // namespace quor

// Base64, hexadecimal text and UTF-8/UTF-16 conversion.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Standard alphabet with padding, no line breaks.
std::string base64Encode(std::span<const uint8_t> bytes);
inline std::string base64Encode(std::string_view bytes) {
  return base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Lenient: both alphabets (also mixed), white space skipped, '=' ends the
// input, padding optional, a trailing partial group dropped. On a bad
// character answers false with the bytes decoded so far in `out`.
bool base64Decode(std::string_view text, std::vector<uint8_t>& out);

// Two lower-case digits per byte.
std::string toHex(std::span<const uint8_t> bytes);
inline std::string toHex(std::string_view bytes) {
  return toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Pairs of hexadecimal digits (either case); false on an odd length or a
// non-hex digit.
bool decodeHex(std::string_view text, std::vector<uint8_t>& out);

// Bytes of the well-formed UTF-8 sequence that starts at text[i] (1 to 4;
// no overlong forms, surrogates or code points above U+10FFFF), 0 when the
// bytes there are none.
size_t utf8SequenceLength(std::string_view text, size_t i);

// Invalid sequences and unpaired surrogates become U+FFFD; embedded NULs are kept.
std::u16string utf8ToWide(std::string_view text);
std::string wideToUtf8(std::u16string_view text);

}  // namespace quor

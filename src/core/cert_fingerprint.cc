#include "core/cert_fingerprint.h"

#include "core/hex_digit.h"

namespace quor {

bool parseSha256Fingerprint(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == ':') continue;
    int v = hexDigitValue(c);
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0 && out.size() == 32;
}

}  // namespace quor

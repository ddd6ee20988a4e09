#include "quicproxy/hy2/hy2_params.h"

#include <string>

#include "core/hex_digit.h"

namespace quor {

namespace {

struct Unit {
  std::string_view name;
  double bitsPerSec;
};

constexpr Unit kUnits[] = {
    {"", 1e6},          {"m", 1e6},          {"mb", 1e6},       {"mbps", 1e6},     {"mbit", 1e6},
    {"mbit/s", 1e6},    {"k", 1e3},          {"kb", 1e3},       {"kbps", 1e3},     {"kbit", 1e3},
    {"kbit/s", 1e3},    {"g", 1e9},          {"gb", 1e9},       {"gbps", 1e9},     {"gbit", 1e9},
    {"gbit/s", 1e9},    {"t", 1e12},         {"tb", 1e12},      {"tbps", 1e12},    {"b", 1},
    {"bps", 1},         {"mb/s", 8e6},       {"mbyte/s", 8e6},  {"kb/s", 8e3},     {"kbyte/s", 8e3},
    {"gb/s", 8e9},      {"gbyte/s", 8e9},
};

}  // namespace

bool parseBandwidth(std::string_view text, uint64_t& bytesPerSec) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return false;
  double value = 0, scale = 0.1;
  bool digit = false, point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
      if (point) {
        value += (c - '0') * scale;
        scale *= 0.1;
      } else {
        value = value * 10 + (c - '0');
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digit || value <= 0) return false;
  std::string unit;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == ' ') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    unit.push_back(c);
  }
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    double bytes = u.bitsPerSec * value / 8;
    // 2^64 and above do not fit: refused like a value too small.
    if (bytes < 1 || bytes >= 18446744073709551616.0) return false;
    bytesPerSec = static_cast<uint64_t>(bytes);
    return true;
  }
  return false;
}

}  // namespace quor

#include "core/port_ranges.h"

namespace quor {

namespace {

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool parsePort(std::string_view s, uint16_t& out) {
  s = trimSpaces(s);
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

uint64_t PortRanges::count() const {
  uint64_t n = 0;
  for (auto [lo, hi] : ranges) n += uint64_t(hi) - lo + 1;
  return n;
}

uint16_t PortRanges::portAt(uint64_t i) const {
  for (auto [lo, hi] : ranges) {
    uint64_t size = uint64_t(hi) - lo + 1;
    if (i < size) return static_cast<uint16_t>(lo + i);
    i -= size;
  }
  return ranges.empty() ? 0 : ranges.front().first;
}

bool parsePortRanges(std::string_view text, PortRanges& out) {
  out.ranges.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(",;", pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    uint16_t lo = 0, hi = 0;
    size_t dash = piece.find('-');
    if (dash != std::string_view::npos) {
      if (!parsePort(piece.substr(0, dash), lo) || !parsePort(piece.substr(dash + 1), hi) || hi < lo) {
        out.ranges.clear();
        return false;
      }
    } else {
      if (!parsePort(piece, lo)) {
        out.ranges.clear();
        return false;
      }
      hi = lo;
    }
    out.ranges.emplace_back(lo, hi);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return !out.ranges.empty();
}

}  // namespace quor

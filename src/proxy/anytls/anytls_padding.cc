#include "proxy/anytls/anytls_padding.h"

#include <algorithm>
#include <charconv>

#include "core/digest.h"
#include "core/encoding.h"
#include "core/monotonic_clock.h"

namespace quor::anytls {

const std::string_view kDefaultPaddingScheme =
    "stop=8\n0=30-30\n1=100-400\n2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n3=9-9,500-1000\n"
    "4=500-1000\n5=500-1000\n6=500-1000\n7=500-1000";

namespace {

bool isTrim(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isTrim(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrim(s.back())) s.remove_suffix(1);
  return s;
}

// Leading decimal digits as a 64-bit number; false without a digit or on overflow.
bool leadingDigits(std::string_view s, uint64_t& out, size_t* used = nullptr) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || (!s.empty() && s.front() == '-')) return false;
  if (used) *used = size_t(p - s.data());
  return true;
}

// An optional minus sign and leading digits; trailing characters ignored.
bool leadingInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc();
}

// One size-list part: -1 for a check entry, a size, or 0 when the part adds
// nothing; `ok` is false when the part is not a check or a readable range.
int32_t readPart(std::string_view part, uint64_t* rng, bool& ok) {
  ok = true;
  part = trim(part);
  if (part == "c") return -1;
  size_t dash = part.find('-');
  int64_t a = 0, b = 0;
  if (dash == std::string_view::npos || !leadingInt(part.substr(0, dash), a) || !leadingInt(part.substr(dash + 1), b)) {
    ok = false;
    return 0;
  }
  int32_t lo = int32_t(std::min(a, b)), hi = int32_t(std::max(a, b));
  if (lo <= 0 || hi <= 0) {
    ok = false;
    return 0;
  }
  int32_t size = lo;
  if (rng && hi - 1 > lo) size = lo + int32_t(nextRng(*rng) % uint64_t(hi - lo));
  return size;
}

// Appends one waste frame of n zero bytes (n clamped to what the frame holds).
void appendWaste(std::vector<uint8_t>& out, uint64_t n) {
  n = std::min<uint64_t>(n, kMaxWasteData);
  const uint8_t head[7] = {0, 0, 0, 0, 0, uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), head, head + 7);
  out.insert(out.end(), n, 0);
}

}  // namespace

PaddingScheme PaddingScheme::parse(std::string_view text) {
  std::string word(trim(text));
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (word.empty() || word == "default") return parseText(kDefaultPaddingScheme);
  if (word == "off" || word == "none" || word == "0") return {};
  return parseText(text);
}

PaddingScheme PaddingScheme::parseText(std::string_view text) {
  PaddingScheme s;
  s.text = std::string(text);
  auto digest = md5(asBytes(text));
  s.md5Hex = toHex(std::span<const uint8_t>(digest));
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    uint64_t n = 0;
    size_t used = 0;
    if (key == "stop") {
      if (leadingDigits(value, n)) s.stopCount = uint32_t(n);
    } else if (leadingDigits(key, n, &used) && used == key.size()) {
      s.lines.emplace_back(int32_t(n), std::string(value));
    }
  }
  return s;
}

std::vector<int32_t> PaddingScheme::packetSizes(uint32_t index, uint64_t& rng) const {
  std::vector<int32_t> sizes;
  auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return uint32_t(l.first) == index; });
  if (it == lines.end()) return sizes;
  std::string_view value = it->second;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    bool ok = false;
    int32_t v = readPart(value.substr(pos, comma - pos), &rng, ok);
    if (ok) sizes.push_back(v);
    pos = comma + 1;
  }
  return sizes;
}

bool PaddingScheme::valid() const {
  for (const auto& [index, value] : lines) {
    std::string_view v = value;
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t comma = v.find(',', pos);
      if (comma == std::string_view::npos) comma = v.size();
      std::string_view part = trim(v.substr(pos, comma - pos));
      bool ok = false;
      int32_t size = readPart(part, nullptr, ok);
      if (!ok) return false;
      // The upper end of a range bounds what can be drawn from it.
      size_t dash = part.find('-');
      int64_t a = 0, b = 0;
      if (size > 0 && leadingInt(part.substr(0, dash), a) && leadingInt(part.substr(dash + 1), b) &&
          std::max(a, b) > int64_t(kMaxWasteData))
        return false;
      pos = comma + 1;
    }
  }
  return true;
}

void splitPacket(std::span<const uint8_t> data, const std::vector<int32_t>& sizes, std::vector<uint8_t>& out,
                 std::vector<uint64_t>& chunks) {
  out.clear();
  chunks.clear();
  size_t at = 0;
  for (int32_t s : sizes) {
    const uint64_t remaining = data.size() - at;
    if (s == -1) {
      if (remaining == 0) break;
      continue;
    }
    if (s <= 0) continue;
    const uint64_t size = uint64_t(s);
    if (remaining > size) {
      out.insert(out.end(), data.begin() + at, data.begin() + at + size);
      at += size;
      chunks.push_back(size);
    } else if (remaining > 0) {
      const size_t before = out.size();
      out.insert(out.end(), data.begin() + at, data.end());
      at = data.size();
      if (size > remaining + 7) appendWaste(out, size - remaining - 7);
      chunks.push_back(out.size() - before);
    } else {
      const size_t before = out.size();
      appendWaste(out, size);
      chunks.push_back(out.size() - before);
    }
  }
  if (at < data.size()) {
    out.insert(out.end(), data.begin() + at, data.end());
    chunks.push_back(data.size() - at);
  }
}

uint64_t nextRng(uint64_t& state) {
  uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

uint64_t seedRng() {
  int local = 0;
  return ((monotonicMs() * 0x9E3779B97F4A7C15ULL) ^ uint64_t(reinterpret_cast<uintptr_t>(&local))) | 1;
}

}  // namespace quor::anytls

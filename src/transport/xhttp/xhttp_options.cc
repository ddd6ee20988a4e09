#include "transport/xhttp/xhttp_options.h"

#include <chrono>

#include "core/random.h"

namespace quor {

XhttpOptions::XhttpOptions() : userAgent(chromeUserAgent("155")) {}

bool XhttpOptions::anyMuxSet() const {
  return muxConcurrency.max != 0 || muxConnections.max != 0 || muxReuseTimes.max != 0 ||
         muxRequestTimes.max != 0 || muxReusableSecs.max != 0;
}

bool parseXhttpMode(std::string_view text, XhttpMode& mode) {
  std::string t(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t.empty() || t == "auto") mode = XhttpMode::Auto;
  else if (t == "packet-up") mode = XhttpMode::PacketUp;
  else if (t == "stream-up") mode = XhttpMode::StreamUp;
  else if (t == "stream-one") mode = XhttpMode::StreamOne;
  else return false;
  return true;
}

const char* xhttpModeName(XhttpMode mode) {
  switch (mode) {
    case XhttpMode::Auto: return "auto";
    case XhttpMode::PacketUp: return "packet-up";
    case XhttpMode::StreamUp: return "stream-up";
    case XhttpMode::StreamOne: return "stream-one";
  }
  return "?";
}

XhttpMode effectiveXhttpMode(const XhttpOptions& o) {
  if (o.mode != XhttpMode::Auto) return o.mode;
  if (!o.reality) return XhttpMode::PacketUp;
  return o.splitLegs ? XhttpMode::StreamUp : XhttpMode::StreamOne;
}

std::string normalizeXhttpPath(std::string_view path) {
  std::string p(path.substr(0, path.find('?')));
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

std::string xhttpPathQuery(std::string_view path) {
  size_t q = path.find('?');
  return q == std::string_view::npos ? std::string() : std::string(path.substr(q));
}

namespace {

bool parseU32(std::string_view t, uint32_t& out) {
  if (t.empty() || t.size() > 10) return false;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool parseUintRange(std::string_view text, UintRange& out) {
  size_t dash = text.find('-');
  uint32_t a = 0, b = 0;
  if (dash == std::string_view::npos) {
    if (!parseU32(text, a)) return false;
    out = {a, a};
    return true;
  }
  if (!parseU32(text.substr(0, dash), a) || !parseU32(text.substr(dash + 1), b)) return false;
  out = a <= b ? UintRange{a, b} : UintRange{b, a};
  return true;
}

std::string chromeUserAgent(std::string_view version) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::string(version) + ".0.0.0 Safari/537.36";
}

uint64_t mixXhttpSeed(uint64_t deviceBits, uint64_t clockBits) {
  uint64_t s = deviceBits ^ clockBits;
  return s == 0 ? 0x9E3779B97F4A7C15ull : s;
}

uint64_t seedXhttpRng() {
  uint8_t b[8];
  fillRandom(b);
  uint64_t device = 0;
  for (uint8_t x : b) device = (device << 8) | x;
  auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return mixXhttpSeed(device, ticks);
}

uint64_t xhttpRngNext(uint64_t& x) {
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  return x * 0x2545F4914F6CDD1Dull;
}

uint32_t randomBetween(uint64_t& state, uint32_t a, uint32_t b) {
  if (a >= b) return a;
  uint64_t span = static_cast<uint64_t>(b) - a + 1;
  return a + static_cast<uint32_t>(xhttpRngNext(state) % span);
}

uint32_t pickFromRange(uint64_t& state, const UintRange& r) {
  if (r.max == 0) return 0;
  return randomBetween(state, r.min, r.max);
}

std::string formatSessionId(const uint8_t in[16]) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = in[i];
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::string makeSessionId() {
  uint8_t b[16];
  fillRandom(b);
  return formatSessionId(b);
}

std::string xhttpPadding(uint64_t& state, const UintRange& r) { return std::string(pickFromRange(state, r), 'X'); }

}  // namespace quor

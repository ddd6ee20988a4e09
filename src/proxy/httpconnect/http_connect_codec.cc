#include "proxy/httpconnect/http_connect_codec.h"

#include <random>

#include "core/encoding.h"
#include "core/random.h"

namespace quor {

namespace {

constexpr std::string_view kOpen = "<random-string(";
constexpr std::string_view kClose = ")>";
constexpr uint32_t kRandomMax = 1024;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::mt19937& threadRng() {
  thread_local std::mt19937 rng = [] {
    uint32_t seed[8];
    fillRandom({reinterpret_cast<uint8_t*>(seed), sizeof seed});
    std::seed_seq seq(seed, seed + 8);
    return std::mt19937(seq);
  }();
  return rng;
}

std::string randomString(uint32_t lo, uint32_t hi) {
  hi = std::min(hi, kRandomMax);
  lo = std::min(lo, hi);
  auto& rng = threadRng();
  uint32_t len = lo == hi ? lo : std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  std::string s(len, 'A');
  for (auto& c : s) c = kAlphabet[rng() >> 26];
  return s;
}

bool parseDigits(std::string_view t, uint32_t& v) {
  if (t.empty() || t.size() > 6) return false;
  v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  return true;
}

std::string_view trimPiece(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string httpAuthority(const Endpoint& t) {
  const std::string port = std::to_string(t.port);
  if (!t.host.empty()) return t.host + ":" + port;
  if (t.ipv6 || t.ip.find(':') != std::string::npos) return "[" + t.ip + "]:" + port;
  return t.ip + ":" + port;
}

std::string proxyBasicAuth(const Credentials& c) {
  return "Basic " + base64Encode(c.username + ":" + c.password);
}

h1::HeaderList buildProxyHeaders(const Endpoint& target, const HttpProxyOptions& options, bool http11) {
  h1::HeaderList list;
  if (http11) list.add("Host", httpAuthority(target));
  if (options.credentials.present()) list.add("Proxy-Authorization", proxyBasicAuth(options.credentials));
  if (http11) list.add("Proxy-Connection", "Keep-Alive");
  // A configured header replaces the value of an earlier one of its name.
  for (const auto& [name, value] : options.headers) list.set(name, expandRandomStrings(value));
  return list;
}

bool parseLengthRange(std::string_view text, uint32_t& lo, uint32_t& hi) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!parseDigits(text, lo)) return false;
    hi = lo;
    return true;
  }
  if (!parseDigits(text.substr(0, dash), lo) || !parseDigits(text.substr(dash + 1), hi)) return false;
  return hi >= lo;
}

std::string expandRandomStrings(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find(kClose, open + kOpen.size());
    uint32_t lo = 0, hi = 0;
    if (close == std::string_view::npos ||
        !parseLengthRange(text.substr(open + kOpen.size(), close - open - kOpen.size()), lo, hi)) {
      out.append(text.substr(pos, open + 1 - pos));
      pos = open + 1;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out.append(randomString(lo, hi));
    pos = close + kClose.size();
  }
  out.append(text.substr(pos));
  return out;
}

Error connectStatusError(int32_t status, std::string& message) {
  const std::string s = std::to_string(status);
  if (status >= 200 && status <= 299) return Error::Ok;
  switch (status) {
    case 401:
    case 407:
      message = "proxy authentication failed (" + s + ", check username/password)";
      return Error::Proto;
    case 403:
      message = "proxy refused the target (403)";
      return Error::Rejected;
    case 405:
    case 501:
      message = "proxy does not support CONNECT (" + s + ")";
      return Error::Proto;
    case 502:
    case 503:
      message = "proxy could not reach target (" + s + ")";
      return Error::Io;
    case 504:
      message = "proxy could not reach target (504)";
      return Error::Timeout;
    default:
      message = "unexpected proxy response status " + s;
      return Error::Proto;
  }
}

HeaderPairs parseHttpHeaderOption(std::string_view text, std::string& rejected) {
  HeaderPairs out;
  rejected.clear();
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t semi = text.find(';', pos);
    if (semi == std::string_view::npos) semi = text.size();
    std::string_view piece = trimPiece(text.substr(pos, semi - pos));
    pos = semi + 1;
    if (piece.empty()) continue;
    size_t colon = piece.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view{} : trimPiece(piece.substr(0, colon));
    if (name.empty()) {
      if (!rejected.empty()) rejected += ", ";
      rejected += piece;
      continue;
    }
    out.emplace_back(std::string(name), std::string(trimPiece(piece.substr(colon + 1))));
  }
  return out;
}

}  // namespace quor

#include "dispatch/sniff.h"

#include <algorithm>
#include <cstring>

namespace quor {

namespace {

constexpr std::string_view kMethods[] = {"GET ",     "POST ",  "HEAD ",  "PUT ",     "DELETE ",
                                         "OPTIONS ", "PATCH ", "TRACE ", "CONNECT ", "PROPFIND "};
constexpr size_t kHttpLimit = 16388;

std::string_view asText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string lowerNoDot(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

SniffResult giveUp(sniff::Proto p) { return SniffResult{1, p, {}}; }
SniffResult needMore(sniff::Proto p) { return SniffResult{0, p, {}}; }

SniffResult found(sniff::Proto p, std::string_view raw) {
  std::string host = lowerNoDot(raw);
  if (!isValidSniHost(host)) return giveUp(p);
  return SniffResult{2, p, std::move(host)};
}

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

}  // namespace

bool isValidSniHost(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  if (n.front() == '.' || n.front() == '-' || n.back() == '.') return false;
  bool allDigits = true;
  for (char c : n) {
    if (!((c >= '0' && c <= '9') || c == '.')) allDigits = false;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  if (allDigits) return false;
  return n.find("..") == std::string_view::npos;
}

SniffResult sniffTls(std::span<const uint8_t> b) {
  const auto P = sniff::Proto::Tls;
  size_t n = b.size();
  if ((n >= 1 && b[0] != 22) || (n >= 2 && b[1] != 3)) return giveUp(P);
  if (n < 5) return needMore(P);
  size_t L = be16(&b[3]);
  if (L < 4 || L > 16389) return giveUp(P);
  if (n >= 6 && b[5] != 1) return giveUp(P);
  if (n < L + 5) return needMore(P);
  size_t H = (size_t(b[6]) << 16) | (size_t(b[7]) << 8) | b[8];
  if (H + 4 > L || H < 35) return giveUp(P);
  size_t end = 9 + H;
  size_t pos = 43;
  if (pos >= end) return giveUp(P);
  size_t S = b[43];
  pos = 44;
  if (pos + S + 2 > end) return giveUp(P);
  pos += S;
  size_t C = be16(&b[pos]);
  pos += 2;
  if (pos + C + 1 > end) return giveUp(P);
  pos += C;
  size_t M = b[pos];
  pos += 1;
  if (pos + M > end) return giveUp(P);
  pos += M;
  if (pos + 2 > end) return giveUp(P);
  size_t E = be16(&b[pos]);
  pos += 2;
  if (pos + E > end || E < 4) return giveUp(P);
  size_t extEnd = pos + E;
  while (pos + 4 <= extEnd) {
    size_t type = be16(&b[pos]);
    size_t len = be16(&b[pos + 2]);
    pos += 4;
    if (pos + len > extEnd) return giveUp(P);
    if (type != 0) {
      pos += len;
      if (extEnd - pos < 4) return giveUp(P);
      continue;
    }
    if (len < 2) return giveUp(P);
    size_t K = be16(&b[pos]);
    if (K + 2 > len || K < 3) return giveUp(P);
    size_t q = pos + 2, listEnd = pos + 2 + K;
    while (q + 3 <= listEnd) {
      uint8_t nameType = b[q];
      size_t nameLen = be16(&b[q + 1]);
      q += 3;
      if (q + nameLen > listEnd) return giveUp(P);
      if (nameType != 0) {
        q += nameLen;
        if (listEnd - q < 3) return giveUp(P);
        continue;
      }
      return found(P, std::string_view(reinterpret_cast<const char*>(&b[q]), nameLen));
    }
    return giveUp(P);
  }
  return giveUp(P);
}

SniffResult sniffHttp(std::span<const uint8_t> b) {
  const auto P = sniff::Proto::Http;
  std::string_view t = asText(b);
  bool matched = false, prefixOfMethod = false;
  for (auto m : kMethods) {
    if (t.size() >= m.size()) {
      if (t.substr(0, m.size()) == m) matched = true;
    } else if (m.substr(0, t.size()) == t) {
      prefixOfMethod = true;
    }
  }
  if (!matched) return prefixOfMethod ? needMore(P) : giveUp(P);
  size_t headEnd = t.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return t.size() > kHttpLimit ? giveUp(P) : needMore(P);
  size_t pos = t.find("\r\n");
  while (pos < headEnd) {
    size_t lineStart = pos + 2;
    size_t lineEnd = t.find("\r\n", lineStart);
    std::string_view line = t.substr(lineStart, lineEnd - lineStart);
    pos = lineEnd;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.size() != 4 || lowerNoDot(name) != "host") continue;
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (!v.empty() && v.front() != '[') {
      size_t c = v.rfind(':');
      if (c != std::string_view::npos) v = v.substr(0, c);
    }
    return found(P, v);
  }
  return giveUp(P);
}

SniffResult sniffHost(std::span<const uint8_t> bytes) {
  SniffResult tls = sniffTls(bytes);
  if (tls.status == 2) return tls;
  SniffResult http = sniffHttp(bytes);
  if (http.status == 2) return http;
  if (tls.status == 0 || http.status == 0) return SniffResult{0, sniff::Proto::None, {}};
  return SniffResult{1, sniff::Proto::None, {}};
}

std::string_view classifyPayload(std::span<const uint8_t> b, bool isUdp, uint16_t port) {
  size_t n = b.size();
  if (isUdp) {
    if (n >= 20 && (b[0] & 0xC0) == 0 && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42) {
      size_t len = be16(&b[2]);
      if (len % 4 == 0 && n == len + 20) return "stun";
    }
    if (n >= 7 && (b[0] & 0xC0) == 0xC0) {
      uint32_t v = (uint32_t(b[1]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | b[4];
      if (v == 1 || v == 0x6b3343cf || (v & 0xFFFFFF00u) == 0xff000000u) return "quic";
    }
    if (port == 53) return "dns";
    if (port == 3478 || port == 19302) return "stun";
    return {};
  }
  if (n >= 5 && b[0] == 22 && b[1] == 3 && b[2] <= 4 && (n <= 5 || b[5] == 1) && be16(&b[3]) >= 4) return "tls";
  std::string_view t = asText(b);
  for (auto m : kMethods)
    if (t.substr(0, m.size()) == m) return "http";
  if (t.substr(0, 12) == "PRI * HTTP/2") return "http";
  if (port == 53) return "dns";
  return {};
}

}  // namespace quor

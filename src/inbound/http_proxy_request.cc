#include "inbound/http_proxy_request.h"

#include "core/encoding.h"
#include "core/ip_addr.h"
#include "core/socks_addr.h"

namespace quor {

namespace {

std::string_view text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Head length including CR LF CR LF, or 0 when there is none yet.
size_t headEnd(std::string_view t) {
  size_t p = t.find("\r\n\r\n");
  return p == std::string_view::npos ? 0 : p + 4;
}

// 1 to 5 decimal digits, 1..65535; 0 otherwise (a larger port is refused, never wrapped).
uint16_t readPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return 0;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

enum class HostCheck { Ok, Bad };

// Builds the endpoint; a bracketed host must be an IPv6 literal, any other
// host an IPv4 or IPv6 literal or a name of host characters only.
HostCheck makeEndpoint(std::string_view host, bool bracketed, uint16_t port, Endpoint& out) {
  if (host.empty()) return HostCheck::Bad;
  uint8_t addr[16];
  bool v6 = false;
  if (parseIp(host, addr, v6)) {
    if (bracketed && !v6) return HostCheck::Bad;
    out = Endpoint::fromIp(std::string(host), port, v6);
    return HostCheck::Ok;
  }
  if (bracketed) return HostCheck::Bad;
  for (char c : host)
    if (!isHostNameChar(c)) return HostCheck::Bad;
  out = Endpoint::fromHost(std::string(host), port);
  return HostCheck::Ok;
}

bool hasUnsafeByte(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

HttpParseResult parseConnectRequest(std::span<const uint8_t> buf, Endpoint& target, uint64_t& headLength) {
  std::string_view t = text(buf);
  size_t hl = headEnd(t);
  if (hl == 0) return t.size() > kHttpHeadLimit ? HttpParseResult::TooLarge : HttpParseResult::NeedMore;
  std::string_view head = t.substr(0, hl);
  size_t sp1 = head.find(' ');
  if (sp1 == std::string_view::npos) return HttpParseResult::Malformed;
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HttpParseResult::Malformed;
  if (head.substr(0, sp1) != "CONNECT") return HttpParseResult::Plain;
  std::string_view tgt = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // The second space may lie past the request line: such a target carries
  // line breaks and must never reach a request line or a log.
  if (hasUnsafeByte(tgt)) return HttpParseResult::BadTarget;
  size_t colon = tgt.rfind(':');
  if (colon == std::string_view::npos) return HttpParseResult::Malformed;
  uint16_t port = readPort(tgt.substr(colon + 1));
  if (port == 0) return HttpParseResult::Malformed;
  std::string_view host = tgt.substr(0, colon);
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return HttpParseResult::BadTarget;
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  Endpoint ep;
  if (makeEndpoint(host, bracketed, port, ep) != HostCheck::Ok) return HttpParseResult::BadTarget;
  target = std::move(ep);
  headLength = hl;
  return HttpParseResult::Connect;
}

HttpParseResult parseForwardRequest(std::span<const uint8_t> buf, ForwardRequest& out) {
  std::string_view t = text(buf);
  size_t hl = headEnd(t);
  if (hl == 0) return t.size() > kHttpHeadLimit ? HttpParseResult::TooLarge : HttpParseResult::NeedMore;
  std::string_view head = t.substr(0, hl);
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return HttpParseResult::Malformed;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return HttpParseResult::Malformed;
  std::string_view method = line.substr(0, sp1);
  std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || uri.size() <= 7 || !ieq(uri.substr(0, 7), "http://")) return HttpParseResult::Malformed;
  if (hasUnsafeByte(method) || hasUnsafeByte(version)) return HttpParseResult::Malformed;
  std::string_view rest = uri.substr(7);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (authority.empty()) return HttpParseResult::Malformed;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  uint16_t port = 80;
  bool bracketed = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return HttpParseResult::Malformed;
    host = authority.substr(1, close - 1);
    bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return HttpParseResult::Malformed;
      port = readPort(after.substr(1));
    }
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = readPort(authority.substr(c + 1));
  } else {
    host = authority;
  }
  if (host.empty() || port == 0) return HttpParseResult::Malformed;
  Endpoint ep;
  if (makeEndpoint(host, bracketed, port, ep) != HostCheck::Ok) return HttpParseResult::Malformed;

  // Hop-by-hop headers go, except Transfer-Encoding: the body is forwarded
  // with the framing it arrived with, so its header must stay with it.
  static constexpr std::string_view kDrop[] = {"proxy-connection", "proxy-authorization", "proxy-authenticate",
                                               "connection",       "keep-alive",          "te",
                                               "trailer",          "upgrade"};
  std::string h;
  h.reserve(hl + 64);
  h.append(method).append(" ").append(path).append(" ").append(version).append("\r\n");
  bool hasHost = false;
  size_t pos = lineEnd + 2;
  while (pos < hl) {
    size_t e = head.find("\r\n", pos);
    std::string_view hdr = head.substr(pos, e - pos);
    pos = e + 2;
    if (hdr.empty()) break;
    size_t colon = hdr.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = hdr.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.empty()) continue;
    bool drop = false;
    for (auto d : kDrop)
      if (ieq(name, d)) drop = true;
    if (drop) continue;
    if (ieq(name, "host")) hasHost = true;
    h.append(hdr).append("\r\n");
  }
  if (!hasHost) h.append("Host: ").append(authority).append("\r\n");
  h.append("Connection: close\r\n\r\n");
  out.target = std::move(ep);
  out.head.assign(h.begin(), h.end());
  out.headLength = hl;
  return HttpParseResult::Plain;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

bool checkProxyAuthorization(std::span<const uint8_t> headBytes, std::string_view username,
                             std::string_view password, bool* headerPresent) {
  if (headerPresent) *headerPresent = false;
  std::string_view head = text(headBytes);
  size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return false;
  pos += 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    pos = e + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!ieq(trim(line.substr(0, colon)), "proxy-authorization")) continue;
    if (headerPresent) *headerPresent = true;
    std::string_view value = trim(line.substr(colon + 1));
    size_t sp = value.find(' ');
    if (sp == std::string_view::npos || !ieq(value.substr(0, sp), "basic")) return false;
    std::vector<uint8_t> decoded;
    if (!base64Decode(trim(value.substr(sp + 1)), decoded)) return false;
    std::string expected;
    expected.append(username).append(":").append(password);
    return constantTimeEqual(decoded, std::span<const uint8_t>(
                                          reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));
  }
  return false;
}

std::string_view connectReplyFor(Error e) {
  switch (e) {
    case Error::Ok: return "HTTP/1.1 200 Connection Established\r\n\r\n";
    case Error::Timeout: return "HTTP/1.1 504 Gateway Timeout\r\n\r\n";
    case Error::Rejected: return "HTTP/1.1 403 Forbidden\r\n\r\n";
    default: return "HTTP/1.1 502 Bad Gateway\r\n\r\n";
  }
}

std::string_view proxyAuthRequiredReply() {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"quor\"\r\n"
         "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace quor

#include "subscription/share_link.h"

#include <vector>

#include "config/param_reads.h"
#include "core/encoding.h"
#include "subscription/xhttp_settings.h"

namespace quor::subscription {

namespace {

std::string decodeBase64Text(std::string_view text, bool& ok) {
  std::vector<uint8_t> raw;
  ok = base64Decode(text, raw) && !raw.empty();
  return std::string(raw.begin(), raw.end());
}

void setIf(ParamMap& p, const char* key, const std::string& v) {
  if (!v.empty()) p[key] = v;
}

// Percent-decoded credentials; without ':' a Base64 form is tried.
std::string credentialsOf(std::string_view userinfo) {
  std::string cred = percentDecodeComponent(userinfo);
  if (cred.find(':') == std::string::npos) {
    bool ok = false;
    std::string dec = decodeBase64Text(cred, ok);
    if (ok) cred = dec;
  }
  return cred;
}

// Query keys that ask for a check of the server: left unread, the entry would
// connect checking less than its link says.
constexpr std::string_view kSecurityParams[] = {"pinSHA256", "pcs", "pinnedPeerCertSha256",
                                                "pinnedPeerCertificateChainSha256", "fingerprint", "ca",
                                                "cert", "certificate", "pbk", "vcn"};

// Marks `key` read when it holds `value`, which asks for nothing more than
// the reader does anyway.
void noteWhenIs(const ParamMap& q, const char* key, std::string_view value) {
  if (auto it = q.find(key); it != q.end() && it->second == value) ParamReads::note(q, key);
}

bool readLink(const std::string& scheme, std::string rest, const ParamMap& q, const std::string& displayName,
              OutboundCfg& out, std::string& reason);

}  // namespace

ParamMap parseQueryParams(std::string_view query) {
  ParamMap out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) out[std::string(piece)] = "";
    else out[std::string(piece.substr(0, eq))] = percentDecode(piece.substr(eq + 1));
  }
  return out;
}

std::string queryValue(const ParamMap& query, const std::string& key) {
  ParamReads::note(query, key);
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::vector<OutboundCfg> parseShareLinkLines(std::string_view body, ImportReport& report, size_t maxEntries) {
  std::vector<OutboundCfg> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = trimSpace(body.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.size() <= 2 || line.front() == '#' || line.find("://") == std::string_view::npos) continue;
    if (out.size() >= maxEntries) {
      report.truncated = true;
      break;
    }
    ++report.total;
    OutboundCfg entry;
    std::string reason;
    std::vector<std::string> unread;
    if (parseShareLink(line, entry, reason, &unread)) {
      out.push_back(std::move(entry));
      for (const std::string& key : unread) report.unread.note(key);
    } else {
      ++report.skipped[reason.empty() ? "<无法解析>" : reason];
    }
  }
  return out;
}

bool parseShareLink(std::string_view line, OutboundCfg& out, std::string& reason, std::vector<std::string>* unread) {
  size_t sep = line.find("://");
  if (line.size() <= 2 || sep == std::string_view::npos) return false;
  std::string scheme(line.substr(0, sep));
  reason = scheme;
  if (scheme.empty()) return false;
  std::string rest(line.substr(sep + 3));
  std::string displayName;
  if (size_t h = rest.find('#'); h != std::string::npos) {
    displayName = percentDecodeComponent(std::string_view(rest).substr(h + 1));
    rest.resize(h);
  }
  std::string query;
  if (size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  const ParamMap q = parseQueryParams(query);
  ParamReads reads(q);
  if (scheme == "mierus") {
    if (!parseMieruLink(rest, query, displayName, out, reason)) return false;
    // Its reader walks the raw query, where these keys repeat.
    for (const char* key : {"port", "protocol", "traffic-pattern"}) ParamReads::note(q, key);
  } else if (!readLink(scheme, std::move(rest), q, displayName, out, reason)) {
    return false;
  }
  std::vector<std::string> left;
  for (std::string& key : reads.unread()) {
    if (q.at(key).empty()) continue;  // "key=" or a bare "key" asks for nothing
    for (std::string_view security : kSecurityParams) {
      if (key != security) continue;
      reason = scheme + "(" + key + " 未支持：不能照办的安全设置)";
      out = OutboundCfg();
      return false;
    }
    left.push_back(std::move(key));
  }
  if (unread) *unread = std::move(left);
  return true;
}

namespace {

bool readLink(const std::string& scheme, std::string rest, const ParamMap& q, const std::string& displayName,
              OutboundCfg& out, std::string& reason) {
  if (scheme == "ss" && (rest.empty() || rest.find('@') == std::string::npos)) {
    bool ok = false;
    std::string dec = decodeBase64Text(rest, ok);
    if (ok && dec.find('@') != std::string::npos) rest = dec;
  }
  std::string userinfo, hostPart = rest;
  if (size_t at = rest.rfind('@'); at != std::string::npos) {
    userinfo = rest.substr(0, at);
    hostPart = rest.substr(at + 1);
  }
  if (scheme == "hysteria2" || scheme == "hy2") return parseHysteria2Link(hostPart, userinfo, q, displayName, out);

  size_t colon = hostPart.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = hostPart.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  uint64_t port = leadingNumber(std::string_view(hostPart).substr(colon + 1));
  if (host.empty() || port < 1 || port > 65535) return false;
  if (scheme == "masque") return parseMasqueLink(host, uint32_t(port), userinfo, q, displayName, out, reason);
  if (!isSupportedProxyType(scheme)) return false;

  out.name = displayName.empty() ? host + ":" + std::to_string(port) : displayName;
  out.type = scheme;
  out.server = host;
  out.port = uint16_t(port);
  ParamMap& p = out.params;

  std::string sni = queryValue(q, "sni");
  if (sni.empty()) sni = queryValue(q, "servername");
  if (sni.empty()) sni = queryValue(q, "peer");
  setIf(p, "sni", sni);
  setIf(p, "client-fingerprint", queryValue(q, "client-fingerprint"));
  setIf(p, "fingerprint", queryValue(q, "fp"));
  setIf(p, "alpn", queryValue(q, "alpn"));
  if (parseBoolWord(queryValue(q, "insecure")) || parseBoolWord(queryValue(q, "allowInsecure")) ||
      parseBoolWord(queryValue(q, "skip-cert-verify")))
    p["insecure"] = "true";
  applyEchParam(queryValue(q, "ech"), p);
  if (echNeedsDnsLookup(p)) {
    reason += "(ECH DNS 查询未支持)";
    return false;
  }

  std::string type = queryValue(q, "type");
  noteWhenIs(q, "headerType", "none");
  if (!transportSupported(type)) {
    reason += "(" + type + " 传输未支持)";
    return false;
  }
  if (type == "ws") {
    p["network"] = "ws";
    setIf(p, "ws-path", queryValue(q, "path"));
    setIf(p, "ws-host", queryValue(q, "host"));
  } else if (type == "xhttp" || type == "splithttp") {
    p["network"] = "xhttp";
    setIf(p, "xhttp-path", queryValue(q, "path"));
    setIf(p, "xhttp-host", queryValue(q, "host"));
    setIf(p, "xhttp-mode", queryValue(q, "mode"));
    std::string extra = queryValue(q, "extra");
    std::string detail;
    if (!extra.empty() && !applyXhttpExtra(extra, p, detail)) {
      reason += "(xhttp " + detail + ")";
      return false;
    }
  }

  if (scheme == "vless") {
    p["uuid"] = userinfo;
    // The only encryption a VLESS client here speaks is none.
    if (std::string enc = queryValue(q, "encryption"); !enc.empty() && enc != "none") {
      reason += "(encryption 未支持)";
      return false;
    }
    setIf(p, "flow", queryValue(q, "flow"));
    std::string security = queryValue(q, "security");
    std::string pbk = queryValue(q, "pbk");
    if (security == "reality" || !pbk.empty()) {
      p["reality"] = "true";
      p["public-key"] = pbk;
      setIf(p, "short-id", queryValue(q, "sid"));
    } else if (security == "tls") {
      p["tls"] = "true";
    } else if (security == "none") {
      p["tls"] = "false";
    }
  } else if (scheme == "anytls") {
    p["password"] = userinfo;
    noteWhenIs(q, "security", "tls");
  } else if (scheme == "trojan") {
    p["password"] = percentDecodeComponent(userinfo);
    noteWhenIs(q, "security", "tls");
  } else if (scheme == "ss") {
    std::string cred = credentialsOf(userinfo);
    size_t c = cred.find(':');
    if (c == std::string::npos) return false;
    p["cipher"] = cred.substr(0, c);
    p["password"] = cred.substr(c + 1);
    setIf(p, "plugin", queryValue(q, "plugin"));
  } else if (scheme == "socks5" || scheme == "socks" || scheme == "http") {
    // An http link's credentials are kept too: dropping them would leave an
    // entry that the proxy refuses.
    if (!userinfo.empty()) {
      std::string cred = credentialsOf(userinfo);
      size_t c = cred.find(':');
      if (c == std::string::npos) {
        p["username"] = cred;
      } else {
        p["username"] = cred.substr(0, c);
        p["password"] = cred.substr(c + 1);
      }
    }
    if (scheme != "http" && parseBoolWord(queryValue(q, "tls"))) p["tls"] = "true";
  }
  return true;
}

}  // namespace

bool parseHysteria2Link(std::string_view hostPart, std::string_view userinfo, const ParamMap& q,
                        const std::string& displayName, OutboundCfg& out) {
  while (!hostPart.empty() && hostPart.back() == '/') hostPart.remove_suffix(1);
  std::string host, portText;
  bool hasPort = false;
  if (!hostPart.empty() && hostPart.front() == '[') {
    size_t close = hostPart.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(hostPart.substr(1, close - 1));
    if (close + 1 < hostPart.size() && hostPart[close + 1] == ':') {
      hasPort = true;
      portText = std::string(hostPart.substr(close + 2));
    }
  } else if (size_t c = hostPart.rfind(':'); c != std::string_view::npos) {
    host = std::string(hostPart.substr(0, c));
    hasPort = true;
    portText = std::string(hostPart.substr(c + 1));
  } else {
    host = std::string(hostPart);
  }
  if (host.empty()) return false;
  uint64_t port = 443;
  ParamMap& p = out.params;
  if (hasPort) {
    port = leadingNumber(portText);
    if (portText.find(',') != std::string::npos || portText.find('-') != std::string::npos) p["port-hopping"] = portText;
    if (port < 1 || port > 65535) {
      p.clear();
      return false;
    }
  }
  out.name = displayName.empty() ? host + ":" + std::to_string(port) : displayName;
  out.type = "hysteria2";
  out.server = host;
  out.port = uint16_t(port);
  setIf(p, "password", percentDecodeComponent(userinfo));
  setIf(p, "password", queryValue(q, "auth"));
  setIf(p, "sni", queryValue(q, "sni"));
  setIf(p, "alpn", queryValue(q, "alpn"));
  if (parseBoolWord(queryValue(q, "insecure")) || parseBoolWord(queryValue(q, "allowInsecure"))) p["insecure"] = "true";
  if (std::string obfs = queryValue(q, "obfs"); obfs != "none") setIf(p, "obfs", obfs);
  setIf(p, "obfs-password", queryValue(q, "obfs-password"));
  setIf(p, "port-hopping", queryValue(q, "mport"));
  setIf(p, "pin-sha256", queryValue(q, "pinSHA256"));
  setIf(p, "download-bandwidth", queryValue(q, "downmbps"));
  setIf(p, "upload-bandwidth", queryValue(q, "upmbps"));
  applyEchParam(queryValue(q, "ech"), p);
  return true;
}

bool parseMasqueLink(const std::string& host, uint32_t port, std::string_view userinfo, const ParamMap& q,
                     const std::string& displayName, OutboundCfg& out, std::string& reason) {
  std::string mode = queryValue(q, "mode");
  if (mode.empty()) mode = "ip";
  out.name = displayName.empty() ? host + ":" + std::to_string(port) : displayName;
  out.type = "masque";
  out.server = host;
  out.port = uint16_t(port);
  ParamMap& p = out.params;
  p["mode"] = mode;
  if (!userinfo.empty()) p["password"] = percentDecodeComponent(userinfo);
  setIf(p, "username", queryValue(q, "user"));
  setIf(p, "sni", queryValue(q, "sni"));
  std::string transport = queryValue(q, "network");
  setIf(p, "transport", transport);
  setIf(p, "path", queryValue(q, "path"));
  setIf(p, "port-hopping", queryValue(q, "ports"));
  setIf(p, "pin-sha256", queryValue(q, "pinSHA256"));
  applyEchParam(queryValue(q, "ech"), p);
  if (parseBoolWord(queryValue(q, "insecure"))) p["insecure"] = "true";
  if (std::string udp = queryValue(q, "udp"); !udp.empty()) p["udp"] = parseBoolWord(udp) ? "true" : "false";
  if (mode != "flow" && mode != "ip") {
    reason = "masque(mode=" + mode + " 未知)";
    return false;
  }
  if (!transport.empty() && transport != "h3" && transport != "h2") {
    reason = "masque(" + transport + " 承载未支持)";
    return false;
  }
  if (mode == "flow" && transport == "h2") {
    reason = "masque(flow 模式 h2 承载未支持)";
    return false;
  }
  if (echNeedsDnsLookup(p)) {
    reason = "masque(ECH DNS 查询未支持)";
    return false;
  }
  return true;
}

bool parseMieruLink(std::string_view rest, std::string_view query, const std::string& displayName, OutboundCfg& out,
                    std::string& reason) {
  size_t at = rest.rfind('@');
  if (rest.empty() || at == std::string_view::npos) return false;
  std::string_view userinfo = rest.substr(0, at);
  std::string_view host = rest.substr(at + 1);
  if (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (userinfo.find(':') == std::string_view::npos || host.empty()) return false;
  std::vector<std::string> ports, protocols;
  std::string pattern;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, eq);
    std::string value = percentDecode(piece.substr(eq + 1));
    if (key == "port") ports.push_back(value);
    else if (key == "protocol") protocols.push_back(value);
    else if (key == "traffic-pattern") pattern = value;
  }
  uint32_t port = 0;
  for (size_t i = 0; i < ports.size() && port == 0; ++i) {
    std::string proto = i < protocols.size() ? protocols[i] : "TCP";
    if (proto == "TCP" || proto == "tcp") port = parsePortRangeStart(ports[i]);
  }
  if (port == 0) {
    if (!ports.empty()) reason = "mieru(UDP 传输未支持)";
    return false;
  }
  std::string h(host);
  out.name = displayName.empty() ? h + ":" + std::to_string(port) : displayName;
  out.type = "mieru";
  out.server = h;
  out.port = uint16_t(port);
  std::string cred = percentDecodeComponent(userinfo);
  size_t c = cred.find(':');
  out.params["username"] = cred.substr(0, c);
  out.params["password"] = c == std::string::npos ? std::string() : cred.substr(c + 1);
  setIf(out.params, "traffic-pattern", pattern);
  return true;
}

}  // namespace quor::subscription

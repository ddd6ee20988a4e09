#include "subscription/clash_yaml.h"

#include <yaml-cpp/yaml.h>

#include "subscription/xhttp_settings.h"

namespace quor::subscription {

namespace {

constexpr std::string_view kDownloadPrefix = "download-settings.";

// Nested keys are stored under their own names; only the subtree of
// "download-settings" keeps a prefix, so its "path" cannot replace the
// proxy's own.
void flattenMap(const YAML::Node& map, const std::string& prefix, ParamMap& out);

std::string joinSequence(const YAML::Node& seq, const std::string& prefix, ParamMap& out) {
  std::string joined;
  for (const YAML::Node& e : seq) {
    if (e.IsScalar()) {
      if (e.Scalar().empty()) continue;
      if (!joined.empty()) joined += ',';
      joined += e.Scalar();
    } else if (e.IsMap()) {
      flattenMap(e, prefix, out);
    }
  }
  return joined;
}

void flattenMap(const YAML::Node& map, const std::string& prefix, ParamMap& out) {
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string key = it->first.Scalar();
    // A copy: the iterator hands out its pair as a temporary.
    const YAML::Node v = it->second;
    if (v.IsMap()) {
      flattenMap(v, key == "download-settings" ? std::string(kDownloadPrefix) : prefix, out);
    } else if (v.IsSequence()) {
      out[prefix + key] = joinSequence(v, prefix, out);
    } else if (v.IsScalar()) {
      out[prefix + key] = v.Scalar();
    } else {
      out[prefix + key] = "";
    }
  }
}

std::string valueOf(const ParamMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// The lines from the left-margin "proxies:" up to the next top-level key.
std::string proxiesBlock(std::string_view body) {
  std::string out;
  bool inside = false;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (!inside) {
      if (isLeftMarginProxies(line)) {
        inside = true;
        out.append("proxies:\n");
      }
      continue;
    }
    std::string_view t = trimSpace(line);
    if (!t.empty() && line.front() != ' ' && line.front() != '\t' && t.front() != '-' && t.front() != '#') break;
    out.append(line);
    out += '\n';
  }
  return out;
}

// Panels indent with tabs now and then, which YAML forbids; each leading tab
// counts as one column, as a space would.
std::string untabIndentation(std::string_view body) {
  std::string out(body);
  bool lineStart = true;
  for (char& c : out) {
    if (c == '\n') {
      lineStart = true;
    } else if (lineStart && c == '\t') {
      c = ' ';
    } else if (c != ' ') {
      lineStart = false;
    }
  }
  return out;
}

bool loadProxies(const std::string& text, YAML::Node& proxies) {
  try {
    YAML::Node doc = YAML::Load(text);
    if (!doc.IsMap()) return false;
    YAML::Node p = doc["proxies"];
    if (!p) return false;
    proxies = p;
    return true;
  } catch (const YAML::Exception&) {
    return false;
  }
}

void flushItem(const ParamMap& item, std::vector<OutboundCfg>& out, ImportReport& report) {
  OutboundCfg entry;
  std::string reason;
  if (convertClashProxy(item, entry, reason)) out.push_back(std::move(entry));
  else ++report.skipped[reason.empty() ? "<无 type>" : reason];
  ++report.total;
}

}  // namespace

std::vector<OutboundCfg> parseClashYamlProxies(std::string_view body, ImportReport& report) {
  std::vector<OutboundCfg> out;
  const std::string text = untabIndentation(body);
  std::string block = proxiesBlock(text);
  if (block.empty()) return out;
  YAML::Node proxies;
  // The whole document first; when another section of it is not valid YAML,
  // the proxy list alone.
  if (!loadProxies(text, proxies) && !loadProxies(block, proxies)) {
    report.skipped["<YAML 无法解析>"] += 1;
    report.total += 1;
    return out;
  }
  if (!proxies.IsSequence()) return out;
  for (const YAML::Node& item : proxies) {
    ParamMap map;
    try {
      if (item.IsMap()) flattenMap(item, "", map);
    } catch (const YAML::Exception&) {
      map.clear();
    }
    flushItem(map, out, report);
  }
  return out;
}

bool convertClashProxy(const ParamMap& m, OutboundCfg& out, std::string& reason) {
  const std::string type = valueOf(m, "type");
  reason = type;
  if (type.empty()) return false;
  if (!isSupportedProxyType(type)) {
    if (type == "masque") reason += "(Clash YAML 不收，请用 Surge 行或 masque:// 链接)";
    return false;
  }
  const std::string network = valueOf(m, "network");
  if (!transportSupported(network)) {
    reason += "(" + network + " 传输未支持)";
    return false;
  }
  const std::string name = valueOf(m, "name");
  const std::string server = valueOf(m, "server");
  const std::string rawPort = valueOf(m, "port");
  uint64_t port = leadingNumber(rawPort);
  if (type == "mieru" && port < 1) port = parsePortRangeStart(valueOf(m, "port-range"));
  if ((type == "hysteria2" || type == "hy2") && port < 1) port = leadingNumber(valueOf(m, "ports"));
  const std::string transport = valueOf(m, "transport");
  if (type == "mieru" && (transport == "UDP" || transport == "udp")) {
    reason += "(UDP 传输未支持)";
    return false;
  }
  if (server.empty() || port < 1 || port > 65535) return false;

  out.name = name.empty() ? server + ":" + rawPort : name;
  out.type = type;
  out.server = server;
  out.port = uint16_t(port);
  ParamMap& p = out.params;
  auto set = [&](const char* param, const std::string& v) {
    if (!v.empty()) p[param] = v;
  };
  auto always = [&](const char* param, const char* key) { p[param] = valueOf(m, key); };
  auto ifPresent = [&](const char* param, const char* key) {
    if (m.count(key)) p[param] = parseBoolWord(valueOf(m, key)) ? "true" : "false";
  };

  std::string sni = valueOf(m, "sni");
  if (sni.empty()) sni = valueOf(m, "servername");
  set("sni", sni);
  set("fingerprint", valueOf(m, "client-fingerprint"));
  set("alpn", valueOf(m, "alpn"));
  if (parseBoolWord(valueOf(m, "skip-cert-verify"))) p["insecure"] = "true";
  if (parseBoolWord(valueOf(m, "enable"))) {
    std::string config = valueOf(m, "config");
    if (!config.empty()) {
      p["ech-config"] = config;
    } else {
      p["ech"] = "true";
      set("ech-query-name", valueOf(m, "query-server-name"));
    }
    if (echNeedsDnsLookup(p)) {
      reason += "(ECH DNS 查询未支持)";
      return false;
    }
  }

  std::string host = valueOf(m, "Host");
  if (host.empty()) host = valueOf(m, "host");
  if (network == "ws") {
    p["network"] = "ws";
    set("ws-path", valueOf(m, "path"));
    set("ws-host", host);
  } else if (network == "xhttp" || network == "splithttp") {
    p["network"] = "xhttp";
    set("xhttp-path", valueOf(m, "path"));
    set("xhttp-host", host);
    set("xhttp-mode", valueOf(m, "mode"));
    applyDownloadSettingsYaml(m, sni, host, p);
  }

  if (type == "vless") {
    always("uuid", "uuid");
    set("flow", valueOf(m, "flow"));
    std::string pk = valueOf(m, "public-key");
    if (!pk.empty()) {
      p["reality"] = "true";
      p["public-key"] = pk;
      set("short-id", valueOf(m, "short-id"));
    } else {
      ifPresent("tls", "tls");
    }
  } else if (type == "anytls" || type == "trojan") {
    always("password", "password");
  } else if (type == "ss" || type == "shadowsocks") {
    always("cipher", "cipher");
    always("password", "password");
    ifPresent("udp", "udp");
    set("plugin", valueOf(m, "plugin"));
  } else if (type == "mieru") {
    always("username", "username");
    always("password", "password");
    set("traffic-pattern", valueOf(m, "traffic-pattern"));
    set("transport", transport);
    ifPresent("udp", "udp");
  } else if (type == "hysteria2" || type == "hy2") {
    out.type = "hysteria2";
    always("password", "password");
    set("upload-bandwidth", valueOf(m, "up"));
    set("download-bandwidth", valueOf(m, "down"));
    if (std::string obfs = valueOf(m, "obfs"); obfs != "none") set("obfs", obfs);
    set("obfs-password", valueOf(m, "obfs-password"));
    set("port-hopping", valueOf(m, "ports"));
    set("port-hopping-interval", valueOf(m, "hop-interval"));
    set("pin-sha256", valueOf(m, "fingerprint"));
    ifPresent("udp", "udp");
  } else if (type == "snell") {
    always("psk", "psk");
    set("version", valueOf(m, "version"));
    if (std::string mode = valueOf(m, "mode"); mode != "none") set("obfs", mode);
    set("obfs-host", valueOf(m, "host"));
    ifPresent("reuse", "reuse");
    ifPresent("udp", "udp");
  } else if (type == "http") {
    set("username", valueOf(m, "username"));
    set("password", valueOf(m, "password"));
    if (parseBoolWord(valueOf(m, "tls"))) out.type = "https";
  } else if (type == "socks5" || type == "socks") {
    set("username", valueOf(m, "username"));
    set("password", valueOf(m, "password"));
    ifPresent("tls", "tls");
    ifPresent("udp", "udp");
  }
  return true;
}

}  // namespace quor::subscription

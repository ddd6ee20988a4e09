#include "control/api_documents.h"

#include "core/ascii.h"
#include <cctype>

#include "config/config.h"
#include "core/monotonic_clock.h"
#include "core/process_memory.h"
#include "core/wall_clock.h"

namespace quor::control {

namespace {

void splitListen(const std::string& setting, std::string& ip, std::string& port) {
  size_t colon = setting.rfind(':');
  if (setting.empty() || colon == std::string::npos) return;
  ip = setting.substr(0, colon);
  port = setting.substr(colon + 1);
}

}  // namespace

std::string dumpJson(const ApiJson& doc) { return doc.dump(-1, ' ', false, ApiJson::error_handler_t::replace); }

ApiJson apiProviderBaseJson(const std::string& name, const char* type, uint64_t updatedAtMs) {
  ApiJson o = ApiJson::object();
  o["name"] = name;
  o["type"] = type;
  o["vehicleType"] = "HTTP";
  o["updatedAt"] = formatIsoUtc(updatedAtMs);
  return o;
}

ApiJson apiProxyProviderJson(const ControlFacade::ProxyProviderInfo& p) {
  ApiJson o = apiProviderBaseJson(p.name, "Proxy", p.updatedAt);
  ApiJson proxies = ApiJson::array();
  for (const auto& c : p.proxies) {
    ApiJson e = ApiJson::object();
    e["name"] = c.name;
    e["type"] = "Unknown";
    e["udp"] = true;
    e["history"] = ApiJson::array();
    proxies.push_back(std::move(e));
  }
  o["proxies"] = std::move(proxies);
  if (p.hasUsage) {
    ApiJson info = ApiJson::object();
    info["Upload"] = p.upload;
    info["Download"] = p.download;
    info["Total"] = p.total;
    info["Expire"] = static_cast<int64_t>(p.expire);
    o["subscriptionInfo"] = std::move(info);
  }
  o["quorUrl"] = p.url;
  o["quorPath"] = p.cachePath;
  o["quorUpdating"] = p.updating;
  return o;
}

ApiJson apiRuleProviderJson(const ControlFacade::RuleProviderInfo& p) {
  ApiJson o = apiProviderBaseJson(p.name, "Rule", p.updatedAt);
  o["behavior"] = "classical";
  o["format"] = "text";
  o["ruleCount"] = p.rules;
  o["quorUrl"] = p.url;
  o["quorPath"] = p.cachePath;
  o["quorBytes"] = p.bytes;
  o["quorLoaded"] = p.loaded;
  o["quorUpdating"] = p.updating;
  return o;
}

std::string inboundTypeName(std::string_view inbound) {
  if (inbound == "tun-in") return "Tun";
  if (inbound == "socks-in") return "Socks5";
  if (inbound == "http-in") return "HTTP";
  if (inbound == "mixed-in") return "Mixed";
  if (inbound == "dns-in") return "DNS";
  if (inbound == "tproxy-in") return "TProxy";
  if (inbound == "divert-in") return "Divert";
  return "Inner";
}

ApiJson apiConnectionJson(const ConnTable::Entry& e, const Config* config) {
  const ConnTable::Meta& m = e.meta;
  std::string inIp, inPort;
  if (config) {
    if (m.inbound == "socks-in") splitListen(config->general.socksListen, inIp, inPort);
    else if (m.inbound == "http-in") splitListen(config->general.httpListen, inIp, inPort);
    else if (m.inbound == "mixed-in") splitListen(config->general.mixedListen, inIp, inPort);
    else if (m.inbound == "tproxy-in") splitListen(config->general.tproxyListen, inIp, inPort);
  }
  ApiJson md = ApiJson::object();
  md["network"] = m.network;
  md["type"] = inboundTypeName(m.inbound);
  md["inboundName"] = m.inbound;
  md["inboundUser"] = "";
  md["sourceIP"] = m.sourceIp;
  md["sourcePort"] = std::to_string(m.sourcePort);
  md["destinationIP"] = m.targetHost.empty() ? m.targetIp : std::string();
  md["destinationPort"] = std::to_string(m.targetPort);
  md["remoteDestination"] = m.targetIp;
  md["host"] = m.targetHost;
  md["sniffHost"] = "";
  md["dnsMode"] = config && config->tun.fakeIp ? "fake-ip" : "normal";
  md["uid"] = 0;
  md["process"] = m.process;
  md["processPath"] = m.processPath;
  md["specialProxy"] = "";
  md["specialRules"] = "";
  md["dscp"] = 0;
  md["sourceGeoIP"] = nullptr;
  md["destinationGeoIP"] = nullptr;
  md["sourceIPASN"] = "";
  md["destinationIPASN"] = "";
  md["inboundIP"] = inIp;
  md["inboundPort"] = inPort;
  ApiJson o = ApiJson::object();
  o["id"] = std::to_string(e.id);
  o["metadata"] = std::move(md);
  o["upload"] = e.upBytes;
  o["download"] = e.downBytes;
  o["start"] = formatIsoUtc(e.startMs);
  ApiJson chains = ApiJson::array();
  if (m.chain.empty()) chains.push_back(m.policy);
  for (const auto& c : m.chain) chains.push_back(c);
  o["chains"] = std::move(chains);
  o["rule"] = m.rule;
  o["rulePayload"] = m.rulePayload;
  return o;
}

std::string apiConnectionsJson(const ControlFacade& facade) {
  ApiJson doc = ApiJson::object();
  doc["downloadTotal"] = facade.downloadTotal();
  doc["uploadTotal"] = facade.uploadTotal();
  ApiJson list = ApiJson::array();
  for (const auto& e : facade.listConnections()) list.push_back(apiConnectionJson(e, facade.loadedConfig()));
  doc["connections"] = std::move(list);
  doc["memory"] = 0;
  return dumpJson(doc);
}

ApiJson apiProxyJson(const ControlFacade::ProxyInfo& p) {
  ApiJson o = ApiJson::object();
  o["name"] = p.name;
  o["type"] = p.type;
  ApiJson history = ApiJson::array();
  if (p.delayMs >= 0) {
    uint64_t now = monotonicMs();
    uint64_t age = p.delayAtMs < now ? now - p.delayAtMs : 0;
    int64_t wall = wallClockMs() - static_cast<int64_t>(age);
    history.push_back(ApiJson{{"time", formatIsoUtc(wall > 0 ? static_cast<uint64_t>(wall) : 0)},
                              {"delay", p.delayMs}});
  }
  o["history"] = std::move(history);
  if (p.isGroup) {
    o["now"] = p.current;
    o["all"] = p.members;
    o["hidden"] = p.hidden;
  }
  o["udp"] = p.type != "Reject";
  return o;
}

std::string apiMemoryJson() {
  ApiJson o = ApiJson::object();
  o["inuse"] = processPrivateBytes();
  o["oslimit"] = 0;
  return dumpJson(o);
}

std::string apiLogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    default: return "silent";
  }
}

ApiJson apiLogEntry(LogLevel level, std::string_view line) {
  ApiJson o = ApiJson::object();
  o["type"] = apiLogLevelName(level);
  o["payload"] = std::string(line);
  return o;
}

LogLevel parseApiLogLevel(std::string_view text) {
  std::string t = toLowerAscii(text);
  if (t.empty()) return LogLevel::Debug;
  if (t == "warning") return LogLevel::Warn;
  return parseLogLevel(t);
}

std::optional<int> parseModeName(std::string_view text) {
  std::string t = toLowerAscii(text);
  if (t == "rule") return 0;
  if (t == "global") return 1;
  if (t == "direct") return 2;
  return std::nullopt;
}

std::string modeName(int mode) { return mode == 1 ? "global" : mode == 2 ? "direct" : "rule"; }

}  // namespace quor::control

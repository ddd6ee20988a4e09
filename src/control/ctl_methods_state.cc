// Methods on the running state: status, mode, traffic events, connections,
// DNS, statistics and sleep.
#include <algorithm>

#include "control/control_facade.h"
#include "control/ctl_params.h"
#include "control/ctl_server.h"
#include "core/ascii.h"
#include "core/ip_addr.h"
#include "core/monotonic_clock.h"
#include "core/process_memory.h"
#include "diag/icons/icon_service.h"
#include "dns/dns_query_log.h"

namespace quor {
namespace {

CtlJson connectionDoc(const ConnTable::Entry& e) {
  const auto& m = e.meta;
  CtlJson d{{"id", e.id},
            {"src", hostPort(m.sourceIp, m.sourcePort)},
            {"dst", hostPort(m.targetIp.empty() ? m.targetHost : m.targetIp, m.targetPort)},
            {"host", m.targetHost},
            {"rule", m.rulePayload.empty() ? m.rule : m.rule + "(" + m.rulePayload + ")"},
            {"outbound", m.policy},
            {"upBytes", e.upBytes},
            {"downBytes", e.downBytes},
            {"startMs", e.startMs},
            {"network", m.network},
            {"process", m.process},
            {"proto", m.proto},
            {"peakUpBps", e.peakUpBps},
            {"peakDownBps", e.peakDownBps}};
  if (m.pid != 0) d["pid"] = m.pid;
  if (!m.processPath.empty()) d["processPath"] = m.processPath;
  if (!m.remote.empty()) d["remote"] = m.remote;
  if (!m.local.empty()) d["local"] = m.local;
  if (!m.iface.empty()) d["iface"] = m.iface;
  if (m.dialMs >= 0) d["dialMs"] = m.dialMs;
  if (m.firstByteMs >= 0) d["firstByteMs"] = m.firstByteMs;
  return d;
}

CtlJson pair(const TrafficStats::Pair& p) { return CtlJson::array({p.up, p.down}); }

// A non-negative integer "id", or none.
bool readId(const CtlJson& params, uint64_t& id) {
  if (!params.is_object()) return false;
  auto it = params.find("id");
  if (it == params.end()) return false;
  if (it->is_number_unsigned()) {
    id = it->get<uint64_t>();
    return true;
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    id = static_cast<uint64_t>(it->get<int64_t>());
    return true;
  }
  return false;
}

}  // namespace

bool CtlServer::runStateMethod(const Request& r) {
  const std::string& m = r.method;
  control::ControlFacade& f = facade_;
  if (m == "status") {
    int mode = f.currentMode();
    Json d{{"mode", mode == 1 ? "global" : mode == 2 ? "direct" : "rule"},
           {"uptimeMs", monotonicMs() - startMs_},
           {"configPath", configPath_},
           {"tunEnabled", f.tunEnabled()},
           {"tunAvailable", f.tunAvailable()},
           {"divertEnabled", f.divertEnabled()},
           {"divertAvailable", f.divertAvailable()},
           {"memoryBytes", processPrivateBytes()},
           {"paused", f.asleep()}};
    if (const NetworkState* n = f.network()) {
      d["network"] = Json{{"known", n->valid}, {"type", n->type}, {"ssid", n->ssid}, {"bssid", n->bssid},
                          {"router", n->router}};
    }
    reply(r, std::move(d));
  } else if (m == "network.set") {
    control::ControlFacade::NetworkInfo info;
    info.known = true;
    std::string* fields[] = {&info.type, &info.ssid, &info.bssid, &info.router};
    const char* names[] = {"type", "ssid", "bssid", "router"};
    for (size_t i = 0; i < 4; ++i) {
      if (!r.params.is_object()) break;
      auto it = r.params.find(names[i]);
      if (it == r.params.end() || it->is_null()) continue;
      if (!it->is_string()) return fail(r, 1000, std::string(names[i]) + " 必须是字符串"), true;
      *fields[i] = it->get<std::string>();
    }
    if (!info.type.empty()) {
      std::string upper = info.type;
      for (char& c : upper) c = asciiUpper(c);
      if (upper != "WIFI" && upper != "CELLULAR" && upper != "WIRED")
        return fail(r, 1000, "type 只能是 WIFI / CELLULAR / WIRED"), true;
    }
    if (!f.currentNetwork(std::move(info))) return fail(r, 1002, "本次运行不支持推送网络信息（宿主未接上）"), true;
    reply(r, Json::object());
  } else if (m == "mode.set") {
    std::string mode = paramString(r.params, "mode");
    int want = mode == "rule" ? 0 : mode == "global" ? 1 : mode == "direct" ? 2 : -1;
    if (want < 0) return fail(r, 1000, "mode 只能是 rule / global / direct"), true;
    int code = f.setMode(want);
    if (code == 1) fail(r, 1002, "本次运行不支持切换分流模式（宿主未接上路由）");
    else if (code == 2) fail(r, 1002, "没有可用的 GLOBAL 出站，无法切到全局模式");
    else reply(r, Json::object());
  } else if (m == "icons.subscribe" || m == "icons.unsubscribe") {
    iconsSubscribed_ = m == "icons.subscribe";
    reply(r, Json::object());
  } else if (m == "icons.get") {
    replyIcons(r);
  } else if (m == "icons.clear") {
    if (!f.siteIcons()) return fail(r, 1002, "site icon service unavailable"), true;
    if (!f.siteIcons()->clear()) return fail(r, 1003, "cannot clear site icon cache"), true;
    reply(r, Json::object());
  } else if (m == "traffic.subscribe") {
    trafficIntervalMs_ = std::max<uint32_t>(paramU32(r.params, "intervalMs", 1000), 200);
    lastSampleMs_ = 0;
    if (!trafficSubscribed_) {
      trafficSubscribed_ = true;
      armTrafficTimer();
    }
    reply(r, Json::object());
  } else if (m == "traffic.unsubscribe") {
    trafficSubscribed_ = false;
    if (trafficTimer_ != 0) loop_.cancelTimer(trafficTimer_);
    trafficTimer_ = 0;
    reply(r, Json::object());
  } else if (m == "connections.list") {
    Json list = Json::array();
    for (const auto& e : f.listConnections()) list.push_back(connectionDoc(e));
    reply(r, Json{{"connections", std::move(list)}});
  } else if (m == "connections.recent") {
    uint64_t seq = f.connectionSeq();
    Json list = Json::array();
    for (const auto& h : f.recentConnections(paramU64(r.params, "afterSeq", 0), paramLimit(r.params))) {
      Json d = connectionDoc(h.entry);
      d["seq"] = h.seq;
      d["endMs"] = static_cast<uint64_t>(std::max<int64_t>(h.endMs, 0));
      if (!h.closeReason.empty()) d["error"] = h.closeReason;
      list.push_back(std::move(d));
    }
    reply(r, Json{{"seq", seq}, {"connections", std::move(list)}});
  } else if (m == "dns.flush") {
    std::optional<uint64_t> flushed = f.flushDns();
    if (!flushed) return fail(r, 1002, "本次运行没有可清理的 DNS 解析器"), true;
    reply(r, Json{{"flushed", *flushed}});
  } else if (m == "fakeip.flush") {
    std::optional<uint64_t> flushed = f.flushFakeIp();
    if (!flushed) return fail(r, 1002, "本次运行没有 Fake-IP 池"), true;
    reply(r, Json{{"flushed", *flushed}});
  } else if (m == "dns.recent") {
    Json list = Json::array();
    uint64_t seq = 0;
    if (f.queryLog()) {
      DnsRecentLog& log = f.queryLog()->recent();
      seq = log.latestSeq();
      for (const auto& [s, q] : log.since(paramU64(r.params, "afterSeq", 0), paramLimit(r.params))) {
        list.push_back(Json{{"seq", s},
                            {"timeMs", static_cast<uint64_t>(std::max<int64_t>(q.timeMs, 0))},
                            {"domain", q.domain},
                            {"qtype", q.qtype},
                            {"answers", q.answers},
                            {"fakeIp", q.fakeIp},
                            {"cached", q.cached},
                            {"upstream", q.upstream},
                            {"durationMs", q.durationMs},
                            {"rcode", q.rcode},
                            {"client", q.client}});
        if (!q.path.empty()) {
          Json steps = Json::array();
          for (const auto& n : q.path)
            steps.push_back(Json{{"ms", n.elapsedMs}, {"kind", n.kind}, {"upstream", n.who}, {"detail", n.text}});
          list.back()["path"] = std::move(steps);
        }
      }
    }
    reply(r, Json{{"seq", seq}, {"queries", std::move(list)}});
  } else if (m == "connections.events") {
    uint64_t id = 0;
    if (!readId(r.params, id)) return fail(r, 1000, "缺少 id"), true;
    auto detail = f.connectionEvents(id);
    if (!detail) return fail(r, 1004, "没有这条连接（或已被挤出「最近结束」的环）"), true;
    Json phases = Json::object();
    if (detail->ruleMs >= 0) phases["ruleMs"] = detail->ruleMs;
    if (detail->connectMs >= 0) phases["connectMs"] = detail->connectMs;
    if (detail->activeMs >= 0) phases["activeMs"] = detail->activeMs;
    Json events = Json::array();
    uint64_t omitted = 0;
    if (detail->log) {
      for (const auto& n : detail->log->notes())
        events.push_back(Json{{"tsUs", static_cast<uint64_t>(std::max<int64_t>(n.tsUs, 0))}, {"cat", n.cat},
                              {"msg", n.msg}});
      omitted = detail->log->omitted();
    }
    reply(r, Json{{"id", id}, {"phases", std::move(phases)}, {"events", std::move(events)}, {"omitted", omitted}});
  } else if (m == "stats.traffic") {
    auto rows = f.queryTraffic(paramString(r.params, "by"));
    if (!rows) return fail(r, 1000, "by 只能是 outbound / process / client / host / iface"), true;
    Json list = Json::array();
    for (const auto& row : *rows) {
      list.push_back(Json{{"name", row.key},       {"today", pair(row.today)}, {"m5", pair(row.m5)},
                          {"m15", pair(row.m15)},  {"m60", pair(row.m60)},     {"h6", pair(row.h6)},
                          {"h12", pair(row.h12)},  {"h24", pair(row.h24)},     {"month", pair(row.month)}});
    }
    reply(r, Json{{"rows", std::move(list)}});
  } else if (m == "geoip.lookup") {
    uint8_t a[16];
    bool v6 = false;
    std::string ip = paramString(r.params, "ip");
    if (ip.empty() || !parseIp(ip, a, v6)) return fail(r, 1000, "ip 必须是 IP 字面量"), true;
    control::ControlFacade::GeoInfo g = f.lookupGeoIp(ip);
    Json d = Json::object();
    if (!g.country.empty()) d["country"] = g.country;
    if (g.asn != 0) d["asn"] = g.asn;
    if (!g.aso.empty()) d["aso"] = g.aso;
    reply(r, std::move(d));
  } else if (m == "connections.close") {
    uint64_t id = 0;
    if (!readId(r.params, id)) return fail(r, 1000, "缺少 id"), true;
    if (!f.closeConnection(id)) return fail(r, 1004, "没有这条连接"), true;
    reply(r, Json::object());
  } else if (m == "system.sleep" || m == "system.wake") {
    if (!f.sleepAvailable()) return fail(r, 1002, "本内核未接入休眠控制"), true;
    f.setAsleep(m == "system.sleep");
    reply(r, Json{{"paused", f.asleep()}});
  } else if (m == "connections.closeAll") {
    reply(r, Json{{"closed", f.closeAllConnections()}});
  } else {
    return false;
  }
  return true;
}

}  // namespace quor

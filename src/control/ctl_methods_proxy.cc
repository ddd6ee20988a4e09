// Methods on proxies and groups: listing, selection, latency and exit-address
// tests. The tests answer later, from their completion on the loop.
#include <optional>

#include "control/control_facade.h"
#include "config/config.h"
#include "control/ctl_params.h"
#include "control/ctl_server.h"

namespace quor {
namespace {

// "timeoutMs" of any number kind as a signed 32-bit value (an integer keeps
// its low 32 bits, a fraction is cut toward zero), negative as 0; 0 when
// absent. None for a fraction beyond the 64-bit range, which no conversion
// can represent.
std::optional<uint32_t> timeoutParam(const CtlJson& params) {
  if (!params.is_object()) return 0;
  auto it = params.find("timeoutMs");
  if (it == params.end() || !it->is_number()) return 0;
  uint64_t bits = 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    // -2^63 <= d < 2^63, which also leaves out NaN.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
    bits = static_cast<uint64_t>(static_cast<int64_t>(d));
  } else {
    bits = it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(it->get<int64_t>());
  }
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(bits));
  return t < 0 ? 0u : static_cast<uint32_t>(t);
}

constexpr const char* kBadTimeout = "timeoutMs 超出范围";

}  // namespace

bool CtlServer::runProxyMethod(const Request& r) {
  const std::string& m = r.method;
  control::ControlFacade& f = facade_;
  if (m == "proxies.list") {
    Json groups = Json::array(), proxies = Json::array();
    for (const auto& p : f.listProxies()) {
      if (p.isGroup) {
        groups.push_back(Json{{"name", p.name},
                              {"type", p.type},
                              {"now", p.current},
                              {"members", p.members},
                              {"selectable", p.selectable},
                              {"hidden", p.hidden},
                              {"delayMs", p.delayMs}});
      } else {
        proxies.push_back(Json{{"name", p.name}, {"type", p.type}, {"delayMs", p.delayMs}});
      }
    }
    reply(r, Json{{"groups", std::move(groups)}, {"proxies", std::move(proxies)}});
  } else if (m == "smart.stats") {
    std::string group = paramString(r.params, "group");
    if (group.empty()) return fail(r, 1000, "缺少 group"), true;
    std::vector<control::ControlFacade::SmartMemberStat> stats;
    uint64_t sticky = 0;
    if (!f.smartGroupStats(group, stats, sticky)) return fail(r, 1004, "没有这个 smart 组"), true;
    Json members = Json::array();
    for (const auto& s : stats) {
      members.push_back(Json{{"name", s.name},
                             {"ewmaMs", s.ewmaMs},
                             {"score", s.score},
                             {"penalty", s.penalty},
                             {"priority", s.priority},
                             {"staleness", s.staleness},
                             {"consecFail", s.consecFail},
                             {"conns", s.conns},
                             {"fails", s.fails},
                             {"lastOkAgoMs", s.lastOkAgoMs},
                             {"lastFailAgoMs", s.lastFailAgoMs}});
    }
    reply(r, Json{{"members", std::move(members)}, {"stickyCount", sticky}});
  } else if (m == "proxies.select") {
    std::string group = paramString(r.params, "group"), member = paramString(r.params, "member");
    if (group.empty() || member.empty()) return fail(r, 1000, "缺少 group / member"), true;
    int code = f.selectProxy(group, member);
    if (code == 1) fail(r, 1004, "没有这个组");
    else if (code == 2) fail(r, 1000, "该组不支持手工切换");
    else if (code == 3) fail(r, 1004, "该组里没有这个成员");
    else reply(r, Json::object());
  } else if (m == "proxies.delay") {
    std::string name = paramString(r.params, "name");
    control::ControlFacade::ProxyInfo info;
    if (name.empty() || !f.findProxy(name, info)) return fail(r, 1004, "没有这个节点/组"), true;
    auto done = [this, alive = alive_, client = r.client, id = r.id](int32_t delay) {
      if (!alive->load()) return;
      if (delay < 0) return sendError(client, id, 1002, "测速失败（超时 / 拨不通 / 非 2xx-3xx）");
      sendReply(client, id, Json{{"delayMs", delay}});
    };
    auto timeout = timeoutParam(r.params);
    if (!timeout) return fail(r, 1000, kBadTimeout), true;
    if (!f.testProxyDelay(name, paramString(r.params, "url"), *timeout, std::move(done)))
      fail(r, 1002, "本次运行没有事件循环，测不了");
  } else if (m == "proxies.egress") {
    std::string name = paramString(r.params, "name");
    control::ControlFacade::ProxyInfo info;
    if (name.empty() || !f.findProxy(name, info)) return fail(r, 1004, "没有这个节点/组"), true;
    std::string url = paramString(r.params, "url");
    if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
      return fail(r, 1000, "url 只能是 http:// 或 https://"), true;
    auto done = [this, alive = alive_, client = r.client, id = r.id](control::ControlFacade::EgressResult e) {
      if (!alive->load()) return;
      if (!e.ok) return sendError(client, id, 1002, "取出口 IP 失败：" + e.error);
      sendReply(client, id,
                Json{{"ip", e.ip}, {"country", e.country}, {"countrySource", e.countrySource},
                     {"status", e.status}, {"ms", e.ms}, {"body", e.body}});
    };
    auto timeout = timeoutParam(r.params);
    if (!timeout) return fail(r, 1000, kBadTimeout), true;
    if (!f.probeEgress(name, url, *timeout, std::move(done)))
      fail(r, 1002, "本次运行没有事件循环，测不了");
  } else if (m == "probe.cdn") {
    std::string name = paramString(r.params, "name");
    if (name.empty() || !r.params.contains("ips") || !r.params["ips"].is_array())
      return fail(r, 1000, "需要 name 与 ips（字符串数组）"), true;
    std::vector<std::string> ips;
    for (const Json& ip : r.params["ips"]) {
      if (!ip.is_string()) return fail(r, 1000, "ips 只能是字符串"), true;
      ips.push_back(ip.get<std::string>());
    }
    uint32_t timeout = 0;
    if (r.params.contains("timeoutMs")) {
      const Json& t = r.params["timeoutMs"];
      if (t.is_number_unsigned() || (t.is_number_integer() && t.get<int64_t>() >= 0))
        timeout = uint32_t(std::min<uint64_t>(t.get<uint64_t>(), UINT32_MAX));
    }
    auto done = [this, alive = alive_, client = r.client,
                 id = r.id](std::vector<control::ControlFacade::CdnProbeResult> list) {
      if (!alive->load()) return;
      Json results = Json::array();
      for (const auto& e : list)
        results.push_back(Json{{"ip", e.ip}, {"ok", e.ok}, {"status", e.status}, {"totalMs", e.totalMs},
                               {"dialMs", e.dialMs}, {"rttMs", e.rttMs}, {"reason", e.reason}});
      sendReply(client, id, Json{{"results", std::move(results)}});
    };
    std::string error = f.probeCdn(name, ips, timeout, std::move(done));
    if (error == "没有这个节点") fail(r, 1004, error);
    else if (!error.empty()) fail(r, 1000, error);
  } else if (m == "proxies.groupDelay") {
    std::string group = paramString(r.params, "group");
    control::ControlFacade::ProxyInfo info;
    if (group.empty() || !f.findProxy(group, info) || !info.isGroup) return fail(r, 1004, "没有这个组"), true;
    auto done = [this, alive = alive_, client = r.client, id = r.id](control::ControlFacade::GroupDelays list,
                                                                      bool cancelled) {
      if (!alive->load()) return;
      Json delays = Json::object();
      for (const auto& [member, delay] : list) delays[member] = delay < 0 ? 0 : delay;
      sendReply(client, id, Json{{"delays", std::move(delays)}, {"cancelled", cancelled}});
    };
    auto progress = [this, alive = alive_, group](const std::string& member, int32_t delay) {
      if (!alive->load()) return;
      sendEvent("group.delay", Json{{"group", group}, {"member", member}, {"delayMs", delay < 0 ? 0 : delay}}, true);
    };
    auto timeout = timeoutParam(r.params);
    if (!timeout) return fail(r, 1000, kBadTimeout), true;
    if (!f.testGroupDelays(group, paramString(r.params, "url"), *timeout, std::move(done), std::move(progress)))
      fail(r, 1002, "本次运行没有事件循环，测不了");
  } else if (m == "proxies.groupDelay.cancel") {
    std::string group = paramString(r.params, "group");
    if (group.empty()) return fail(r, 1000, "需要 group"), true;
    reply(r, Json{{"cancelled", f.cancelGroupDelay(group)}});
  } else {
    return false;
  }
  return true;
}

}  // namespace quor

// The four "divert.rules." methods: the include and exclude process rules of
// per-process diversion, changed while it runs.
#include "control/control_facade.h"
#include "control/ctl_params.h"
#include "control/ctl_server.h"

namespace quor {
namespace {

struct RejectedRule {
  ProcessMatchKind kind = ProcessMatchKind::Name;
  std::string value;
  std::string reason;
};

CtlJson ruleDoc(ProcessMatchKind kind, const std::string& value) {
  return CtlJson{{"kind", processMatchKindName(kind)}, {"value", value}};
}

CtlJson ruleList(const std::vector<ProcessMatchEntry>& list) {
  CtlJson a = CtlJson::array();
  for (const auto& e : list) a.push_back(ruleDoc(e.kind, e.value));
  return a;
}

// One of "include" / "exclude": absent or no list gives nothing; bad
// elements are rejected, the rest kept in order.
void parseDivertRuleEntries(const CtlJson& params, const char* key, std::vector<ProcessMatchEntry>& out,
                            std::vector<RejectedRule>& rejected) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_array()) return;
  for (const CtlJson& e : *it) {
    auto value = e.is_object() ? e.find("value") : e.end();
    if (!e.is_object() || value == e.end() || !value->is_string()) {
      rejected.push_back({ProcessMatchKind::Name, "", "条目形状非法（要 {kind, value}）"});
      continue;
    }
    std::string kindText = "name";
    if (auto k = e.find("kind"); k != e.end() && k->is_string()) kindText = k->get<std::string>();
    auto kind = parseProcessMatchKind(kindText);
    if (!kind) {
      rejected.push_back({ProcessMatchKind::Name, value->get<std::string>(), "不支持的 kind: " + kindText});
      continue;
    }
    out.push_back({*kind, value->get<std::string>()});
  }
}

}  // namespace

void CtlServer::replyDivertRules(const Request& r) {
  control::ControlFacade& f = facade_;
  const std::string& m = r.method;
  if (!f.divertRulesAvailable()) {
    return fail(r, 1002,
                "本次运行没有 divert 线路（非 Windows / 未开 QUOR_ENABLE_DIVERT / [Divert] enable = false），规则未改动");
  }
  std::vector<ProcessMatchEntry> include, exclude;
  uint64_t generation = 0;
  if (m == "divert.rules.list") {
    f.listDivertRules(include, exclude, &generation);
    return reply(r, Json{{"include", ruleList(include)}, {"exclude", ruleList(exclude)}, {"generation", generation}});
  }
  if (m == "divert.rules.clear") {
    auto report = f.clearDivertRules();
    return reply(r, Json{{"include", report ? report->includes : 0},
                         {"exclude", report ? report->excludes : 0},
                         {"totalInclude", 0},
                         {"totalExclude", 0}});
  }
  if (!r.params.is_object() || (!r.params.contains("include") && !r.params.contains("exclude")))
    return fail(r, 1000, "缺少 include / exclude 数组");
  std::vector<RejectedRule> rejected;
  parseDivertRuleEntries(r.params, "include", include, rejected);
  parseDivertRuleEntries(r.params, "exclude", exclude, rejected);
  std::optional<ProcessMatchReport> report;
  if (m == "divert.rules.add") {
    auto rp = r.params.find("replace");
    report = f.addDivertRules(include, exclude, rp != r.params.end() && rp->is_boolean() && rp->get<bool>());
  } else {
    report = f.removeDivertRules(include, exclude);
  }
  if (report)
    for (const auto& e : report->errors) rejected.push_back({e.kind, e.value, e.message});
  Json rejectedDocs = Json::array();
  for (const auto& e : rejected) {
    Json d = ruleDoc(e.kind, e.value);
    d["reason"] = e.reason;
    rejectedDocs.push_back(std::move(d));
  }
  f.listDivertRules(include, exclude, &generation);
  reply(r, Json{{"include", report ? report->includes : 0},
                {"exclude", report ? report->excludes : 0},
                {"rejected", std::move(rejectedDocs)},
                {"totalInclude", include.size()},
                {"totalExclude", exclude.size()},
                {"generation", generation}});
}

}  // namespace quor

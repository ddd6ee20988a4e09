#include "config/group_expansion.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/config_diagnostics.h"
#include "core/regex.h"

namespace quor {

namespace {

constexpr std::string_view kArrow = " → ";

std::string join(const std::vector<std::string>& names, size_t from) {
  std::string out;
  for (size_t i = from; i < names.size(); ++i) {
    if (i > from) out += kArrow;
    out += names[i];
  }
  return out;
}

const std::string* findParam(const ProxyGroupCfg& g, const char* key) {
  auto it = g.params.find(key);
  return it == g.params.end() ? nullptr : &it->second;
}

// The description inside "regex '...' is invalid (<description>), dropped".
std::string regexErrorText(const std::string& complaint) {
  size_t open = complaint.rfind(" is invalid (");
  size_t close = complaint.rfind("), dropped");
  if (open == std::string::npos || close == std::string::npos || close < open) return complaint;
  open += std::string_view(" is invalid (").size();
  return complaint.substr(open, close - open);
}

void appendUnique(std::vector<std::string>& out, std::unordered_set<std::string>& seen, const std::string& name) {
  if (seen.insert(name).second) out.push_back(name);
}

class Expander {
 public:
  Expander(std::vector<ProxyGroupCfg>& groups, const std::vector<OutboundCfg>& proxies, GroupExpandReport& report)
      : groups_(groups), proxies_(proxies), report_(report) {
    for (const ProxyGroupCfg& g : groups_) index_[g.name] = &g;
  }

  void run() {
    // Groups a group includes are expanded before it, found without
    // recursion: nesting comes from the profile and may be of any depth.
    struct Frame {
      const ProxyGroupCfg* group;
      std::vector<std::string> includes;
      size_t next = 0;
    };
    std::unordered_set<std::string> entered;
    std::vector<Frame> stack;
    auto push = [&](const ProxyGroupCfg& g) {
      if (!entered.insert(g.name).second) return;
      const std::string* other = findParam(g, "include-other-group");
      stack.push_back({&g, other ? splitGroupNames(*other) : std::vector<std::string>{}});
    };
    for (const ProxyGroupCfg& g : groups_) {
      push(g);
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next < top.includes.size()) {
          auto it = index_.find(top.includes[top.next++]);
          if (it != index_.end()) push(*it->second);
          continue;
        }
        const ProxyGroupCfg* done = top.group;
        stack.pop_back();
        expand(*done);
      }
    }
    for (ProxyGroupCfg& g : groups_) g.members = table_[g.name];
  }

 private:
  void warn(const ProxyGroupCfg& g, std::string_view text) {
    report_.warnings.push_back("[Proxy Group] '" + g.name + "' " + std::string(text));
  }

  // Keeps (keep=true) or removes the candidates the expression finds. The
  // shared engine bounds every match, so a pathological filter cannot hang
  // start-up; its own complaint is captured for the description it carries.
  void applyRegex(const ProxyGroupCfg& g, const std::string& pattern, bool keep, const char* what,
                  std::vector<std::string>& candidates) {
    std::optional<Regex> re;
    std::string complaint;
    {
      ConfigDiagnostics capture;
      re = compileRegex(pattern);
      if (!capture.entries.empty()) complaint = capture.entries.front().message;
    }
    if (!re) {
      warn(g, std::string("的 ") + what + " 正则非法: " + regexErrorText(complaint));
      return;
    }
    std::vector<std::string> out;
    for (std::string& c : candidates) {
      if (re->search(c) == keep) out.push_back(std::move(c));
    }
    candidates = std::move(out);
  }

  const std::vector<std::string>& expand(const ProxyGroupCfg& g) {
    auto done = table_.find(g.name);
    if (done != table_.end()) return done->second;
    table_[g.name];  // entered before recursing

    std::vector<std::string> candidates;
    const std::string* external = findParam(g, "external");
    const std::string* includeAll = findParam(g, "include-all-proxies");
    const std::string* includeOther = findParam(g, "include-other-group");
    const std::string* filter = findParam(g, "filter");
    const std::string* exclude = findParam(g, "exclude");

    if (external) {
      size_t before = candidates.size();
      for (const OutboundCfg& p : proxies_) {
        if (p.provider == *external) candidates.push_back(p.name);
      }
      if (candidates.size() == before) {
        warn(g, "的 external 源没有产出任何**受支持**的节点（拉取失败，或订阅里全是尚未实现的协议）");
      }
    }
    if (includeAll && (*includeAll == "1" || *includeAll == "true" || *includeAll == "yes")) {
      for (const OutboundCfg& p : proxies_) candidates.push_back(p.name);
    }
    if (includeOther) {
      for (const std::string& name : splitGroupNames(*includeOther)) {
        auto it = index_.find(name);
        if (it == index_.end()) {
          warn(g, "的 include-other-group 引用了不存在的组 '" + name + "'");
          continue;
        }
        std::vector<std::string> sub = expand(*it->second);  // copy: the table may rehash
        candidates.insert(candidates.end(), sub.begin(), sub.end());
      }
    }
    if ((filter || exclude) && candidates.empty() && !external && !includeOther && !includeAll) {
      warn(g, "写了 filter/exclude 却没有任何成员来源（external / include-other-group / include-all-proxies），"
              "它们对显式列出的成员无作用，已忽略");
    }
    if (!candidates.empty()) {
      size_t n = candidates.size();
      if (filter) applyRegex(g, *filter, true, "filter", candidates);
      if (exclude) applyRegex(g, *exclude, false, "exclude", candidates);
      if (candidates.empty()) warn(g, "的 filter/exclude 把全部 " + std::to_string(n) + " 个来源成员筛空了");
    }

    std::vector<std::string> finished;
    std::unordered_set<std::string> seen;
    for (const std::string& c : candidates) appendUnique(finished, seen, c);
    for (const std::string& m : g.members) appendUnique(finished, seen, m);
    std::vector<std::string>& slot = table_[g.name];
    slot = std::move(finished);
    return slot;
  }

  std::vector<ProxyGroupCfg>& groups_;
  const std::vector<OutboundCfg>& proxies_;
  GroupExpandReport& report_;
  std::unordered_map<std::string, const ProxyGroupCfg*> index_;
  std::unordered_map<std::string, std::vector<std::string>> table_;
};

}  // namespace

std::vector<std::string> splitGroupNames(std::string_view text) {
  std::vector<std::string> out;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t comma = text.find(',', begin);
    std::string_view item = text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return out;
}

GroupGraph buildGroupGraph(const std::vector<ProxyGroupCfg>& groups) {
  std::set<std::string> names;
  for (const ProxyGroupCfg& g : groups) names.insert(g.name);
  GroupGraph graph;
  for (const ProxyGroupCfg& g : groups) {
    std::vector<std::string>& edges = graph[g.name];
    for (const std::string& m : g.members) {
      if (names.contains(m)) edges.push_back(m);
    }
    if (const std::string* other = findParam(g, "include-other-group")) {
      for (const std::string& n : splitGroupNames(*other)) {
        if (names.contains(n)) edges.push_back(n);
      }
    }
  }
  return graph;
}

std::string findGroupCycle(const GroupGraph& graph) {
  enum class State { New, InProgress, Done };
  std::unordered_map<std::string, State> state;
  // The search's own stack: nesting comes from the profile, of any depth.
  struct Frame {
    const std::string* name;
    const std::vector<std::string>* edges;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string> path;
  auto enter = [&](const std::string& name) {
    state[name] = State::InProgress;
    path.push_back(name);
    auto it = graph.find(name);
    stack.push_back({&name, it == graph.end() ? nullptr : &it->second});
  };
  for (const auto& [name, edges] : graph) {
    if (state[name] == State::Done) continue;
    path.clear();
    enter(name);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.edges && top.next < top.edges->size()) {
        const std::string& next = (*top.edges)[top.next++];
        State s = state[next];
        if (s == State::InProgress) {
          size_t first = 0;
          while (path[first] != next) ++first;
          return join(path, first) + std::string(kArrow) + next;
        }
        if (s == State::New) enter(next);
        continue;
      }
      state[*top.name] = State::Done;
      path.pop_back();
      stack.pop_back();
    }
  }
  return {};
}

std::string findDeepGroup(const GroupGraph& graph, size_t limit) {
  // Levels beneath each group, children first, on the search's own stack.
  std::unordered_map<std::string_view, size_t> levels;
  struct Frame {
    std::string_view name;
    const std::vector<std::string>* edges;
    size_t next = 0, deepest = 0;
  };
  std::vector<Frame> stack;
  for (const auto& [start, startEdges] : graph) {
    if (levels.contains(start)) continue;
    stack.push_back({start, &startEdges});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next < top.edges->size()) {
        const std::string& child = (*top.edges)[top.next++];
        if (auto done = levels.find(child); done != levels.end()) {
          top.deepest = std::max(top.deepest, done->second + 1);
        } else if (auto it = graph.find(child); it != graph.end()) {
          stack.push_back({it->first, &it->second});
        }
        continue;
      }
      const size_t mine = top.deepest;
      const std::string_view name = top.name;
      stack.pop_back();
      if (mine > limit) return std::string(name);
      levels.emplace(name, mine);
      if (!stack.empty()) stack.back().deepest = std::max(stack.back().deepest, mine + 1);
    }
  }
  return {};
}

GroupExpandReport expandProxyGroups(std::vector<ProxyGroupCfg>& groups, const std::vector<OutboundCfg>& proxies) {
  GroupExpandReport report;
  const GroupGraph graph = buildGroupGraph(groups);
  std::string cycle = findGroupCycle(graph);
  if (!cycle.empty()) {
    report.errors.push_back("[Proxy Group] 存在引用环: " + cycle + " —— 请打断它");
    return report;
  }
  if (std::string deep = findDeepGroup(graph, kMaxGroupNesting); !deep.empty()) {
    report.errors.push_back("[Proxy Group] '" + deep + "' 里的组套组超过 " + std::to_string(kMaxGroupNesting) +
                            " 层 —— 请减少层数");
    return report;
  }
  Expander(groups, proxies, report).run();
  return report;
}

void addGlobalGroup(std::vector<ProxyGroupCfg>& groups, const std::vector<OutboundCfg>& proxies) {
  const std::string kGlobal = "GLOBAL";
  for (const ProxyGroupCfg& g : groups) {
    if (g.name == kGlobal) return;
  }
  for (const OutboundCfg& p : proxies) {
    if (p.name == kGlobal) return;
  }

  // Groups that lead to GLOBAL would make it contain itself.
  std::unordered_set<std::string> leading;
  for (const ProxyGroupCfg& g : groups) {
    bool direct = false;
    for (const std::string& m : g.members) direct = direct || m == kGlobal;
    if (const std::string* other = findParam(g, "include-other-group")) {
      for (const std::string& n : splitGroupNames(*other)) direct = direct || n == kGlobal;
    }
    if (direct) leading.insert(g.name);
  }
  // And every group that leads to one of those: backwards from them, once
  // over the graph (a pass per level would be quadratic in deep nesting).
  GroupGraph graph = buildGroupGraph(groups);
  std::unordered_map<std::string_view, std::vector<std::string_view>> ledFrom;
  for (const auto& [name, edges] : graph)
    for (const std::string& e : edges) ledFrom[e].push_back(name);
  std::vector<std::string_view> todo(leading.begin(), leading.end());
  while (!todo.empty()) {
    std::string_view at = todo.back();
    todo.pop_back();
    auto it = ledFrom.find(at);
    if (it == ledFrom.end()) continue;
    for (std::string_view from : it->second)
      if (leading.insert(std::string(from)).second) todo.push_back(from);
  }

  ProxyGroupCfg global;
  global.name = kGlobal;
  global.type = "select";
  std::unordered_set<std::string> seen;
  for (const OutboundCfg& p : proxies) {
    if (!p.name.empty()) appendUnique(global.members, seen, p.name);
  }
  for (const ProxyGroupCfg& g : groups) {
    if (!g.name.empty() && !leading.contains(g.name)) appendUnique(global.members, seen, g.name);
  }
  appendUnique(global.members, seen, "DIRECT");
  appendUnique(global.members, seen, "REJECT");
  groups.push_back(std::move(global));
}

}  // namespace quor

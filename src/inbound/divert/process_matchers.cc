#include "inbound/divert/process_matchers.h"

#include "core/log.h"
#include "rules/process_match.h"

namespace quor {
namespace {

struct KindRow {
  ProcessMatchKind kind;
  std::string_view text;
  std::string_view keyword;
};

constexpr KindRow kKinds[] = {
    {ProcessMatchKind::Name, "name", "PROCESS-NAME"},
    {ProcessMatchKind::NameWildcard, "name-wildcard", "PROCESS-NAME-WILDCARD"},
    {ProcessMatchKind::NameRegex, "name-regex", "PROCESS-NAME-REGEX"},
    {ProcessMatchKind::Path, "path", "PROCESS-PATH"},
    {ProcessMatchKind::PathWildcard, "path-wildcard", "PROCESS-PATH-WILDCARD"},
    {ProcessMatchKind::PathRegex, "path-regex", "PROCESS-PATH-REGEX"},
};

const KindRow* rowOf(ProcessMatchKind kind) {
  for (const auto& r : kKinds)
    if (r.kind == kind) return &r;
  return nullptr;
}

bool isPathKind(ProcessMatchKind k) {
  return k == ProcessMatchKind::Path || k == ProcessMatchKind::PathWildcard || k == ProcessMatchKind::PathRegex;
}

}  // namespace

std::optional<ProcessMatchKind> parseProcessMatchKind(std::string_view text) {
  for (const auto& r : kKinds)
    if (r.text == text) return r.kind;
  return std::nullopt;
}

std::string_view processMatchKindName(ProcessMatchKind kind) {
  const KindRow* r = rowOf(kind);
  return r ? r->text : "name";
}

std::string_view processMatchRuleKeyword(ProcessMatchKind kind) {
  const KindRow* r = rowOf(kind);
  return r ? r->keyword : "PROCESS-?";
}

bool ProcessMatchers::add(ProcessMatchKind kind, std::string value) {
  if (value.empty()) {
    logWarn("{} has empty value, dropped", processMatchRuleKeyword(kind));
    return false;
  }
  ProcessMatcher m;
  m.kind = kind;
  if (kind == ProcessMatchKind::NameRegex || kind == ProcessMatchKind::PathRegex) {
    m.regex = compileRegex(value);
    if (!m.regex) return false;
  }
  m.value = std::move(value);
  list_.push_back(std::move(m));
  return true;
}

bool ProcessMatchers::matches(std::string_view name, std::string_view path) const {
  for (const auto& m : list_) {
    std::string_view subject = isPathKind(m.kind) ? path : name;
    if (subject.empty()) continue;
    bool hit = false;
    switch (m.kind) {
      case ProcessMatchKind::Name: hit = processNameEquals(subject, m.value); break;
      case ProcessMatchKind::NameWildcard: hit = matchWildcard(subject, m.value, false); break;
      case ProcessMatchKind::Path: hit = processPathEquals(subject, m.value); break;
      case ProcessMatchKind::PathWildcard: hit = matchWildcard(subject, m.value, true); break;
      case ProcessMatchKind::NameRegex:
      case ProcessMatchKind::PathRegex: hit = m.regex && m.regex->search(subject); break;
    }
    if (hit) return true;
  }
  return false;
}

}  // namespace quor

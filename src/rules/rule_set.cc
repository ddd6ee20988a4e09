#include "rules/rule_set.h"

#include <unordered_set>
#include <vector>

#include "core/encoding.h"
#include "core/file_util.h"
#include "core/ip_addr.h"
#include "core/ip_prefix.h"
#include "core/log.h"
#include "core/socks_addr.h"
#include "rules/address_ranges.h"
#include "rules/keyword_index.h"
#include "rules/name_table.h"
#include "rules/process_match.h"
#include "rules/rule_kind.h"
#include "rules/text_util.h"

namespace quor {
namespace {

constexpr std::string_view kLanText =
    "DOMAIN-SUFFIX,local\n"
    "IP-CIDR,0.0.0.0/8\n"
    "IP-CIDR,10.0.0.0/8\n"
    "IP-CIDR,100.64.0.0/10\n"
    "IP-CIDR,127.0.0.0/8\n"
    "IP-CIDR,169.254.0.0/16\n"
    "IP-CIDR,172.16.0.0/12\n"
    "IP-CIDR,192.0.0.0/24\n"
    "IP-CIDR,192.0.2.0/24\n"
    "IP-CIDR,192.168.0.0/16\n"
    "IP-CIDR,224.0.0.0/4\n"
    "IP-CIDR6,::1/128\n"
    "IP-CIDR6,fc00::/7\n"
    "IP-CIDR6,fe80::/10\n";

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

enum class LineType { Unknown, Domain, Suffix, Keyword, IpCidr, IpAsn, ProcName, ProcNameWild, ProcPath, ProcPathWild, UserAgent };

LineType lineType(std::string_view type) {
  struct Entry {
    std::string_view name;
    LineType type;
  };
  static constexpr Entry table[] = {
      {"DOMAIN", LineType::Domain},
      {"DOMAIN-SUFFIX", LineType::Suffix},
      {"DOMAIN-KEYWORD", LineType::Keyword},
      {"IP-CIDR", LineType::IpCidr},
      {"IP-CIDR6", LineType::IpCidr},
      {"IP-ASN", LineType::IpAsn},
      {"PROCESS-NAME", LineType::ProcName},
      {"PROCESS-NAME-WILDCARD", LineType::ProcNameWild},
      {"PROCESS-PATH", LineType::ProcPath},
      {"PROCESS-PATH-WILDCARD", LineType::ProcPathWild},
      {"USER-AGENT", LineType::UserAgent},
  };
  for (const auto& e : table)
    if (equalsIgnoreCase(type, e.name)) return e.type;
  return LineType::Unknown;
}

// Fields after the value (the text after the type's comma is split again).
bool hasNoResolveOption(std::string_view rest) {
  size_t comma = rest.find(',');
  while (comma != std::string_view::npos) {
    rest = rest.substr(comma + 1);
    comma = rest.find(',');
    if (equalsIgnoreCase(trimLine(rest.substr(0, comma)), "no-resolve")) return true;
  }
  return false;
}

// Text as a rule list can hold it: UTF-8 without NUL or control bytes other
// than white space. Random bytes and binary files fail at once.
bool looksLikeText(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<uint8_t>(text[i]);
    if ((c < 0x20 && !isWhite(static_cast<char>(c))) || c == 0x7F) return false;
    size_t n = c < 0x80 ? 1 : utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A name a bare line or a DOMAIN value can match: host-name bytes, or UTF-8.
bool isRuleHostName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isHostNameChar(c) && static_cast<uint8_t>(c) < 0x80) return false;
  return true;
}

std::string normalizeName(std::string_view name) {
  std::string s = toLowerAscii(name);
  if (s.size() > 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}

std::string normalizePath(std::string_view path) {
  std::string s = toLowerAscii(path);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

class RuleSetIndex {
 public:
  NameTable names;
  KeywordIndex keywords;
  AddressRanges addresses;
  std::unordered_set<uint32_t> asns;
  StringSet procNames;
  StringSet procPaths;
  std::vector<std::string> nameWildcards;
  std::vector<std::string> pathWildcards;
  std::vector<std::string> userAgents;

  bool matchHost(std::string_view host) const {
    if (names.matches(host)) return true;
    if (keywords.empty()) return false;
    std::string lower = toLowerAscii(host);
    return keywords.matches(lower);
  }
};

RuleSet::RuleSet() = default;
RuleSet::~RuleSet() = default;
RuleSet::RuleSet(RuleSet&&) noexcept = default;
RuleSet& RuleSet::operator=(RuleSet&&) noexcept = default;

std::string_view RuleSet::builtinText() { return kLanText; }

std::string localRuleSetProblem(const std::string& path) {
  uint64_t size = 0;
  FileRead got = checkRegularFile(path, kMaxRuleSetFileBytes, &size);
  if (got == FileRead::Unreadable) return "missing or unreadable";
  if (got != FileRead::Ok) return fileReadReason(got, kMaxRuleSetFileBytes);
  return size == 0 ? "empty" : "";
}

bool RuleSet::openFile(const std::string& path) {
  if (!load(path)) return false;
  reportLoaded(path);
  return true;
}

bool RuleSet::load(const std::string& path) {
  builtin_ = false;
  if (!file_.open(path, kMaxRuleSetFileBytes)) return false;
  name_ = path;
  scan();
  return true;
}

void RuleSet::reportLoaded(std::string_view label) const {
  logDebug("[ruleset] loaded {} ({} rules, {} bytes, indexed in memory{}{})", label, lineCount_, size(),
           (!needsDns_ && !asnNeedsDns_) ? ", no IP lines: no DNS needed to match" : "",
           hasProcessLines_ ? ", has PROCESS-NAME lines: process lookup required on match" : "");
  if (notText_)
    logWarn("[ruleset] {} is not a text file (NUL, control or non-UTF-8 bytes), hardly a rule list", label);
  else if (invalidLines_ > 0)
    logWarn("[ruleset] {}: {} of {} lines are invalid or of a type rule sets do not support, and will never match "
            "(first at line {}: '{}')",
            label, invalidLines_, lineCount_, firstInvalidLine_, firstInvalidText_);
}

bool RuleSet::openBuiltin(std::string_view value) {
  if (!equalsIgnoreCase(value, "LAN")) return false;
  file_.close();
  builtin_ = true;
  name_ = "LAN";
  scan();
  logDebug(
      "[ruleset] built-in rule set {} enabled ({} rules: private/reserved ranges + .local suffix) — contains IP "
      "lines, domain targets will be resolved first; add no-resolve to skip DNS",
      name_, lineCount_);
  return true;
}

void RuleSet::loadText(std::string name, std::string text) {
  builtin_ = false;
  file_.assign(std::move(text));
  name_ = std::move(name);
  scan();
}

void RuleSet::scan() {
  lineCount_ = 0;
  invalidLines_ = firstInvalidLine_ = 0;
  firstInvalidText_.clear();
  needsDns_ = hasProcessLines_ = hasAsnLines_ = asnNeedsDns_ = false;
  auto idx = std::make_unique<RuleSetIndex>();
  std::string_view all = text();
  notText_ = !builtin_ && !looksLikeText(all);
  uint64_t lineNo = 0;
  auto invalid = [&](std::string_view line) {
    if (invalidLines_++ > 0) return;
    firstInvalidLine_ = lineNo;
    firstInvalidText_ = std::string(line.substr(0, 80)) + (line.size() > 80 ? "..." : "");
  };
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
    ++lineNo;
    line = trimLine(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    ++lineCount_;
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) {
      // A bare name; a leading "." or "+." covers the names below it too.
      std::string_view bare = line;
      if (line[0] == '.') {
        bare = line.substr(1);
        idx->names.addSuffix(bare);
      } else if (line.size() > 2 && line[0] == '+' && line[1] == '.') {
        bare = line.substr(2);
        idx->names.addSuffix(bare);
      } else {
        idx->names.addExact(line);
      }
      if (!isRuleHostName(bare)) invalid(line);
      continue;
    }
    LineType type = lineType(trimLine(line.substr(0, comma)));
    std::string_view rest = line.substr(comma + 1);
    std::string_view value = trimLine(rest.substr(0, rest.find(',')));
    bool noResolve = hasNoResolveOption(rest);
    if (type == LineType::Unknown || value.empty()) invalid(line);
    switch (type) {
      case LineType::IpCidr: {
        if (!noResolve) needsDns_ = true;
        IpPrefix p;
        if (!value.empty() && IpPrefix::parse(value, p)) idx->addresses.add(p);
        else if (!value.empty()) invalid(line);
        break;
      }
      case LineType::IpAsn: {
        uint32_t asn = parseAsn(value);
        if (asn != 0) {
          hasAsnLines_ = true;
          if (!noResolve) asnNeedsDns_ = true;
          idx->asns.insert(asn);
        } else if (!value.empty()) {
          invalid(line);
        }
        break;
      }
      case LineType::ProcName:
        hasProcessLines_ = true;
        if (!value.empty()) idx->procNames.insert(normalizeName(value));
        break;
      case LineType::ProcNameWild:
        hasProcessLines_ = true;
        if (!value.empty()) idx->nameWildcards.emplace_back(value);
        break;
      case LineType::ProcPath:
        hasProcessLines_ = true;
        if (!value.empty()) idx->procPaths.insert(normalizePath(value));
        break;
      case LineType::ProcPathWild:
        hasProcessLines_ = true;
        if (!value.empty()) idx->pathWildcards.emplace_back(value);
        break;
      case LineType::Domain:
        if (!value.empty()) idx->names.addExact(value);
        if (!value.empty() && !isRuleHostName(value)) invalid(line);
        break;
      case LineType::Suffix:
        if (!value.empty()) idx->names.addSuffix(value);
        if (!value.empty() && !isRuleHostName(value[0] == '.' ? value.substr(1) : value)) invalid(line);
        break;
      case LineType::Keyword:
        if (!value.empty()) idx->keywords.add(toLowerAscii(value));
        break;
      case LineType::UserAgent:
        if (!value.empty()) idx->userAgents.emplace_back(value);
        break;
      case LineType::Unknown:
        break;
    }
  }
  idx->names.build();
  idx->keywords.build();
  idx->addresses.build();
  index_ = std::move(idx);
}

bool RuleSet::match(const Endpoint& target, const ProcessCtx& ctx, uint32_t asn) const {
  if (!index_ || empty()) return false;
  if (target.host.empty() && target.ip.empty() && ctx.processName.empty() && ctx.processPath.empty()) return false;
  const RuleSetIndex& idx = *index_;
  if (!target.host.empty() && idx.matchHost(target.host)) return true;
  if (!target.ip.empty() && !idx.addresses.empty()) {
    uint8_t addr[16];
    bool v6 = false;
    if (parseIp(target.ip, addr, v6) && idx.addresses.contains(addr, v6)) return true;
  }
  if (asn != 0 && idx.asns.count(asn)) return true;
  if (!ctx.processName.empty()) {
    if (!idx.procNames.empty() && idx.procNames.count(normalizeName(ctx.processName))) return true;
    for (const auto& w : idx.nameWildcards)
      if (matchWildcard(ctx.processName, w, false)) return true;
  }
  if (!ctx.processPath.empty()) {
    if (!idx.procPaths.empty() && idx.procPaths.count(normalizePath(ctx.processPath))) return true;
    for (const auto& w : idx.pathWildcards)
      if (matchWildcard(ctx.processPath, w, true)) return true;
  }
  if (ctx.hasHttp) {
    for (const auto& w : idx.userAgents)
      if (matchWildcard(ctx.userAgent, w, false)) return true;
  }
  return false;
}

}  // namespace quor

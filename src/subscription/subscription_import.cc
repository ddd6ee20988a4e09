#include "subscription/subscription_import.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "config/profile_loader.h"
#include "config/profile_syntax.h"
#include "config/underlying_chain.h"
#include "core/data_dir.h"
#include "core/encoding.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/printable_text.h"
#include "core/url_util.h"
#include "subscription/clash_yaml.h"
#include "subscription/import_rules.h"
#include "subscription/share_link.h"

namespace quor::subscription {

namespace {

bool decodeBody(std::string_view trimmed, std::string& out) {
  std::vector<uint8_t> raw;
  if (!base64Decode(trimmed, raw)) return false;
  out.assign(raw.begin(), raw.end());
  return true;
}

const char* formatLabel(SubFormat f) {
  switch (f) {
    case SubFormat::ClashYaml: return "Clash YAML";
    case SubFormat::Base64Links: return "base64 share links";
    case SubFormat::PlainLinks: return "plain share links";
    case SubFormat::ProxyLines: return "Quor [Proxy] lines";
    default: return "";
  }
}

// The key that names an entry's chain ("underlying-proxy" before
// "dialer-proxy"), or none.
const char* chainKey(const OutboundCfg& e) {
  for (const char* key : {"underlying-proxy", "dialer-proxy"}) {
    auto it = e.params.find(key);
    if (it != e.params.end() && !it->second.empty()) return key;
  }
  return nullptr;
}

// A chained entry whose chain leads to no node is dropped with its reason:
// built without the chain it would reach its server directly, exposing the
// address the chain hides. A chain names a node of the same list first, else
// one the configuration already has.
void dropBrokenChains(std::vector<OutboundCfg>& entries, const Config& cfg, ImportReport& report,
                      const std::string& shown) {
  std::unordered_map<std::string_view, size_t> own;
  for (size_t i = 0; i < entries.size(); ++i) own.try_emplace(entries[i].name, i);
  std::unordered_set<std::string_view> known;
  for (const OutboundCfg& p : cfg.proxies) known.insert(p.name);
  for (const ProxyGroupCfg& g : cfg.proxyGroups) known.insert(g.name);

  enum State : uint8_t { Unknown, Walking, Good, Missing, Broken, Loop };
  std::vector<State> state(entries.size(), Unknown);
  std::vector<size_t> path;
  for (size_t start = 0; start < entries.size(); ++start) {
    // Follow the chain to a settled entry, then settle the whole walk.
    path.clear();
    size_t at = start;
    State end = Good;
    while (true) {
      if (state[at] == Walking) {
        end = Loop;
        break;
      }
      if (state[at] != Unknown) {
        end = state[at] == Good ? Good : Broken;
        break;
      }
      state[at] = Walking;
      path.push_back(at);
      const char* key = chainKey(entries[at]);
      std::string_view target = key ? std::string_view(entries[at].params.at(key)) : std::string_view();
      if (target.empty() || isBuiltinPolicy(target)) break;
      if (auto it = own.find(target); it != own.end()) {
        at = it->second;
        continue;
      }
      end = known.contains(target) ? Good : Missing;
      break;
    }
    // The entry that names a missing node is "missing"; those before it on the walk are "broken".
    for (size_t k = 0; k < path.size(); ++k)
      state[path[k]] = end == Missing ? (k + 1 == path.size() ? Missing : Broken) : end;
  }

  if (std::all_of(state.begin(), state.end(), [](State s) { return s == Good; })) return;
  size_t dropped = 0;
  std::string firstName, firstTarget;
  std::vector<OutboundCfg> kept;
  kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (state[i] == Good) {
      kept.push_back(std::move(entries[i]));
      continue;
    }
    const char* why = state[i] == Missing ? "(前置代理不存在)" : state[i] == Loop ? "(前置代理成环)" : "(前置代理不可用)";
    ++report.skipped[entries[i].type + why];
    if (dropped++ == 0) {
      firstName = entries[i].name;
      firstTarget = entries[i].params.at(chainKey(entries[i]));
    }
  }
  {
    logWarn("[subscription] '{}' entry '{}' chains through '{}', which leads to no usable node: skipped, not dialed "
            "directly ({} such entr{})",
            shown, printableName(firstName), printableName(firstTarget), dropped, dropped == 1 ? "y" : "ies");
    entries = std::move(kept);
  }
}

}  // namespace

bool isHttpSource(std::string_view s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

std::string subscriptionLogName(std::string_view source) { return urlLogName(source); }

SubFormat detectSubFormat(std::string_view body) {
  std::string_view t = trimSpace(body);
  if (t.empty()) return SubFormat::None;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    if (isLeftMarginProxies(body.substr(pos, nl - pos))) return SubFormat::ClashYaml;
    pos = nl + 1;
  }
  if (looksLikeProxyLines(body)) return SubFormat::ProxyLines;
  if (t.size() >= 3 && t.find("://") != std::string_view::npos) return SubFormat::PlainLinks;
  std::string decoded;
  if (decodeBody(t, decoded) && decoded.size() >= 3 && decoded.find("://") != std::string::npos)
    return SubFormat::Base64Links;
  return SubFormat::None;
}

std::vector<OutboundCfg> importSubscription(std::string_view body, ImportReport& report, size_t maxEntries) {
  report.format = detectSubFormat(body);
  switch (report.format) {
    case SubFormat::ClashYaml: return parseClashYamlProxies(body, report, maxEntries);
    case SubFormat::Base64Links: {
      std::string decoded;
      if (!decodeBody(trimSpace(body), decoded)) return {};
      if (detectSubFormat(decoded) == SubFormat::ClashYaml) return parseClashYamlProxies(decoded, report, maxEntries);
      return parseShareLinkLines(decoded, report, maxEntries);
    }
    case SubFormat::PlainLinks: return parseShareLinkLines(body, report, maxEntries);
    case SubFormat::ProxyLines: return importProfileProxyLines(body, report, maxEntries);
    default: return {};
  }
}

std::vector<OutboundCfg> importProfileProxyLines(std::string_view body, ImportReport& report, size_t maxEntries) {
  bool hasHead = false;
  size_t pos = 0;
  while (pos <= body.size() && !hasHead) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) nl = body.size();
    hasHead = trimSpace(body.substr(pos, nl - pos)) == "[Proxy]";
    pos = nl + 1;
  }
  std::vector<OutboundCfg> out;
  // Only the [Proxy] lines are parsed, a batch no longer than the room left
  // at a time: a body of countless lines never builds more than the bound.
  std::string batch;
  size_t batchLines = 0;
  auto parseBatch = [&] {
    if (batchLines == 0) return;
    Result<Config> parsed = parseProfile("[Proxy]\n" + batch);
    batch.clear();
    batchLines = 0;
    if (!parsed) return;
    for (OutboundCfg& e : parsed.value().proxies) {
      ++report.total;
      // A pin is checked, or the entry refused, when the entry is built.
      if (!isSupportedProxyType(e.type) && e.type != "masque" && e.type != "fenk") ++report.skipped[e.type];
      else out.push_back(std::move(e));
    }
  };
  bool inProxy = !hasHead;
  forEachProfileLine(body, [&](const ProfileLine& profileLine) {
    const std::string& logical = profileLine.text;
    std::string_view line = trimSpace(logical);
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    line = trimSpace(stripInlineComment(line));
    if (line.empty()) return true;
    if (line.front() == '[' && line.back() == ']') {
      inProxy = trimSpace(line.substr(1, line.size() - 2)) == "Proxy";
      return true;
    }
    if (!inProxy) return true;
    if (out.size() >= maxEntries) {
      report.truncated = true;
      return false;
    }
    batch += logical;
    batch += '\n';
    if (out.size() + ++batchLines >= maxEntries) parseBatch();
    return true;
  });
  parseBatch();
  return out;
}

SubFileRead readSubscriptionFile(const std::string& path, std::string& body) {
  std::string data;
  switch (readRegularFile(path, data, kMaxSubscriptionBodyBytes)) {
    case FileRead::Ok: break;
    case FileRead::TooLarge: return SubFileRead::TooLarge;
    case FileRead::NotRegular: return SubFileRead::NotRegular;
    default: return SubFileRead::Unreadable;
  }
  if (data.empty()) return SubFileRead::Unreadable;
  body = std::move(data);
  return SubFileRead::Ok;
}

size_t ingestSubscriptionBody(Config& cfg, const std::string& source, std::string_view body, bool fromCache) {
  const std::string shown = subscriptionLogName(source);
  ImportReport report;
  std::vector<OutboundCfg> entries = importSubscription(body, report);
  if (report.format == SubFormat::None) {
    logError("[subscription] '{}' body format not recognized (not Quor [Proxy] lines, Clash YAML, or base64/plain "
             "share links)— common causes: subscription expired, or the server returned a login page",
             shown);
    return 0;
  }
  dropBrokenChains(entries, cfg, report, shown);
  std::string skippedList;
  uint64_t skippedSum = 0;
  for (const auto& [reason, count] : report.skipped) {
    if (!skippedList.empty()) skippedList += "、";
    skippedList += reason + "×" + std::to_string(count);
    skippedSum += count;
  }
  logUnreadKeys(shown, report.unread);
  if (report.truncated)
    logWarn("[subscription] '{}' lists more than {} entries; only the first {} are used", shown,
            kMaxSubscriptionEntries, kMaxSubscriptionEntries);
  std::unordered_set<std::string> taken;
  for (const OutboundCfg& p : cfg.proxies) taken.insert(p.name);
  // The next number to try per name: every smaller one is already taken
  // (names are only ever added), so a list of one name thousands of times
  // over is renamed in one pass.
  std::unordered_map<std::string, uint64_t> nextNumber;
  // A chain into the same list follows its node through a rename.
  std::unordered_map<std::string, std::string> renamedTo;
  size_t renamed = 0;
  for (OutboundCfg& e : entries) {
    e.provider = source;
    e.fromProxyLines = report.format == SubFormat::ProxyLines;
    if (taken.count(e.name)) {
      std::string before = e.name;
      uint64_t& n = nextNumber.try_emplace(e.name, 2).first->second;
      for (;; ++n) {
        std::string candidate = e.name + " #" + std::to_string(n);
        if (!taken.count(candidate)) {
          e.name = std::move(candidate);
          ++n;
          break;
        }
      }
      ++renamed;
      renamedTo.try_emplace(std::move(before), e.name);
    } else {
      // The first of a name keeps it, and chains naming it mean it.
      renamedTo.try_emplace(e.name, e.name);
    }
    taken.insert(e.name);
  }
  for (OutboundCfg& e : entries) {
    if (const char* key = chainKey(e)) {
      std::string& target = e.params[key];
      if (auto it = renamedTo.find(target); it != renamedTo.end()) target = it->second;
    }
    auto insecure = [&e](const char* key) {
      auto it = e.params.find(key);
      return it != e.params.end() && it->second == "true";
    };
    if (insecure("insecure") || insecure("download-insecure"))
      logWarn("[subscription] '{}' entry '{}' turns certificate verification off: its server is not authenticated",
              shown, printableName(e.name));
    cfg.proxies.push_back(std::move(e));
  }
  logInfo("[subscription] '{}'{} → {}: {} total, {} accepted{}{}", shown, fromCache ? " (from disk cache)" : "",
          formatLabel(report.format), report.total, entries.size(),
          skippedSum ? ", skipped " + std::to_string(skippedSum) + " (" + skippedList +
                           ", these types/formats are not yet supported)"
                     : std::string(),
          renamed ? ", " + std::to_string(renamed) + " renamed due to conflict" : std::string());
  return entries.size();
}

std::vector<std::string> subscriptionSources(const Config& cfg) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const ProxyGroupCfg& g : cfg.proxyGroups) {
    auto it = g.params.find("external");
    if (it == g.params.end() || it->second.empty()) continue;
    if (seen.insert(it->second).second) out.push_back(it->second);
  }
  return out;
}

std::string subCacheFileName(std::string_view source) {
  std::string key = stripUserinfo(source);
  uint64_t h = 0x14650fb0739d0383ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 ".sub", h);
  return buf;
}

std::string subCachePath(std::string_view source) {
  std::string dir = dataDir("subs");
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + subCacheFileName(source);
}

void loadCachedSubscriptions(Config& cfg) {
  for (const std::string& source : subscriptionSources(cfg)) {
    std::string path = isHttpSource(source) ? subCachePath(source) : source;
    std::string body;
    SubFileRead read = readSubscriptionFile(path, body);
    if (read == SubFileRead::Ok)
      ingestSubscriptionBody(cfg, source, body, true);
    else if (read == SubFileRead::TooLarge)
      logError("[subscription] '{}' is over the {} byte limit and was not read; groups using this source will have "
               "no members this time",
               subscriptionLogName(source), kMaxSubscriptionBodyBytes);
    else if (read == SubFileRead::NotRegular)
      logError("[subscription] '{}' is not a regular file and was not read; groups using this source will have no "
               "members this time",
               subscriptionLogName(source));
    else
      logWarn("[subscription] '{}' has no disk cache; groups using this source will have no members this time",
              subscriptionLogName(source));
  }
}

}  // namespace quor::subscription

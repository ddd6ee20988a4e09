#include "outbound/factory/outbound_factory.h"

#include "config/param_reads.h"
#include "config/underlying_chain.h"
#include "core/log.h"
#include "core/printable_text.h"
#include "outbound/factory/entry_builders.h"
#include "outbound/factory/proxy_params.h"

namespace quor {

namespace {

// Keys other clients' profiles use for a setting this one names otherwise.
std::string keyHints(const std::vector<std::string>& keys) {
  static constexpr std::pair<std::string_view, std::string_view> kHints[] = {
      {"encrypt-method", "cipher"},
  };
  std::string out;
  for (const std::string& k : keys)
    for (const auto& [foreign, own] : kHints)
      if (k == foreign) out += fmt::format(" ('{}': the key is '{}')", foreign, own);
  return out;
}

}  // namespace

bool OutboundFactory::build(const Config& config, const OutboundCfg& entry, ProxySlot& slot) const {
  ParamReads reads(entry.params);
  slot.unreadKeys.clear();
  bool reached = false;
  bool built = buildEntry(config, entry, slot, reached);
  // A pin its type never looked at would leave the server unchecked: such an
  // entry is not built, whatever its source.
  if (built) {
    for (const std::string& key : reads.unread()) {
      if (key != "pin-sha256" && key != "server-cert-fingerprint-sha256") continue;
      if (entry.params.at(key).empty()) continue;
      logWarn("outbound '{}' (type {}): the certificate pin '{}' cannot be checked by this type, skipped",
              printableName(entry.name), entry.type, key);
      return false;
    }
  }
  // A setting no reader of this type looked at does nothing; say so once per
  // line. Of a subscription's entry that was built only what [Proxy
  // Override] set is named: the rest is what its converter wrote, not what
  // the user did. An entry that was not built names them all: a key of
  // another client's syntax is often why.
  // The rest of a built subscription entry's unread keys go back in the
  // slot, for the table to name once per source.
  // An entry refused before its type's builder looked at anything (its chain,
  // its ip-version, its type word) has had its reason said; its keys were
  // never offered to a reader.
  if (!reached) return built;
  std::vector<std::string> named;
  for (std::string& key : reads.unread()) {
    if (!built || entry.provider.empty() || entry.overridden.contains(key)) named.push_back(std::move(key));
    else slot.unreadKeys.push_back(std::move(key));
  }
  if (named.empty()) return built;
  if (built)
    logWarn("outbound '{}' (type {}): {} {} not read by this type, ignored{}", printableName(entry.name), entry.type,
            named.size() == 1 ? "setting" : "settings", quotedKeyList(named), keyHints(named));
  else
    logWarn("outbound '{}' (type {}) was not built; {} it did not read: {}{}", printableName(entry.name),
            printableName(entry.type, 32), named.size() == 1 ? "setting" : "settings", quotedKeyList(named),
            keyHints(named));
  return built;
}

bool OutboundFactory::buildEntry(const Config& config, const OutboundCfg& entry, ProxySlot& slot,
                                 bool& reached) const {
  slot.entry = entry;
  const std::string ipVersion = entryParam(entry, "ip-version");
  IpVersion ipv;
  if (!parseIpVersion(ipVersion, ipv)) {
    logWarn("outbound '{}' ip-version='{}' not recognized (valid: dual / v4-only / v6-only / prefer-v4 / prefer-v6), "
            "skipped",
            entry.name, ipVersion);
    return false;
  }
  std::string_view under = underlyingProxyOf(entry);
  const bool hasUnderlying = !under.empty() && !isBuiltinPolicy(under);
  if (auto issue = checkUnderlying(config, entry)) {
    logWarn("outbound '{}': {}{}", entry.name, issue->message, issue->fatal ? ", skipped" : "");
    if (issue->fatal) return false;
  }
  const std::string network = entryParam(entry, "network", "tcp");
  const std::string& type = entry.type;
  if (network == "ws" && type != "vless" && type != "trojan" && type != "ss" && type != "shadowsocks")
    logWarn("outbound '{}' has network = ws but ws transport currently only supports vless / trojan / ss (this "
            "type={}); the setting is ignored",
            entry.name, type);
  if (network == "xhttp" && type != "vless")
    logWarn("outbound '{}' has network = xhttp but xhttp transport currently only supports vless (this type={}); the "
            "setting is ignored",
            entry.name, type);
  const OutboundType* row = builders_.find(type);
  if (!row) {
    logWarn("outbound '{}' type '{}' is not yet supported, skipped (rules referencing it will be discarded)", entry.name,
            type);
    return false;
  }
  if (!row->build) {
    logWarn("outbound '{}' type '{}' is not available in this build yet, skipped (rules referencing it will be "
            "discarded)",
            entry.name, type);
    return false;
  }
  EntryBuild b{ctx_, config, entry, slot, hasUnderlying};
  reached = true;
  return row->build(b);
}

}  // namespace quor

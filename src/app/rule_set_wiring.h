// Remote rule sets of the current routing table: which path their downloads
// take (ruleset-proxy, else the FINAL rule's policy, else direct), the
// downloader that loads them, and the DNS queries released once they are in.
#pragma once

#include <memory>
#include <string>

#include "outbound/dialer_adapters.h"
#include "outbound/outbound_index.h"
#include "rules/rule_set_downloader.h"

namespace quor {
class EventLoop;
class HotRouter;
class PolicyResolver;
struct Config;
}  // namespace quor

namespace quor::app {

struct RuleSetContext {
  // The downloader's pooled streams go before the dialers they came from.
  ~RuleSetContext() { downloader.reset(); }
  std::unique_ptr<RuleSetDownloader> downloader;
  std::unique_ptr<Dialer> tlsDialer;
  std::unique_ptr<OutboundDialer> outboundDialer;
  Dialer* downloadDialer = nullptr;
  Dialer* internalTcp = nullptr;
  Dialer* tlsReady = nullptr;
  HotRouter* router = nullptr;
  PolicyResolver* policyResolver = nullptr;
  const Config* config = nullptr;
  const OutboundIndex* outbounds = nullptr;
  EventLoop* loop = nullptr;
  std::string folder;
};

void startRuleSetDownloads(RuleSetContext& ctx);

}  // namespace quor::app

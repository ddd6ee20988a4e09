// A subscription body (fetched, read from a local file or from the disk
// cache) detected, imported and appended to the configuration's proxies,
// each entry tagged with its source; plus the disk-cache file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "subscription/import_report.h"

namespace quor::subscription {

SubFormat detectSubFormat(std::string_view body);
// Reads no further once `maxEntries` entries were accepted and another
// follows (report.truncated).
std::vector<OutboundCfg> importSubscription(std::string_view body, ImportReport& report,
                                            size_t maxEntries = kMaxSubscriptionEntries);
std::vector<OutboundCfg> importProfileProxyLines(std::string_view body, ImportReport& report,
                                                 size_t maxEntries = kMaxSubscriptionEntries);

// Bodies larger than this are refused whole (fetched, refreshed, a local
// file or a cache file); a list longer than the entry bound keeps its first
// entries.
constexpr uint64_t kMaxSubscriptionBodyBytes = 8ull << 20;

// A local source or a cache file, read no further than the body bound. Only
// a regular file is opened, and the open never waits (a FIFO cannot hold the
// loop).
enum class SubFileRead { Ok, Unreadable, TooLarge, NotRegular };
SubFileRead readSubscriptionFile(const std::string& path, std::string& body);

// Appends the accepted entries (renamed "<name> #2", ... when a name is
// taken; at most kMaxSubscriptionEntries, with a warning past that) and logs
// one report line; answers the number appended.
size_t ingestSubscriptionBody(Config& cfg, const std::string& source, std::string_view body, bool fromCache);

// Every source from disk only: local files directly, URLs from their cache.
void loadCachedSubscriptions(Config& cfg);

// "<16 hex digits>.sub"; the userinfo takes no part.
std::string subCacheFileName(std::string_view source);
// dataDir("subs") joined with the file name.
std::string subCachePath(std::string_view source);

// The distinct non-empty "external" values of the groups, in first-use order.
std::vector<std::string> subscriptionSources(const Config& cfg);
bool isHttpSource(std::string_view source);

// How a source appears in logs: a URL as its scheme and authority only (its
// secret is usually a path or query token, sometimes a userinfo), a local
// file as its path.
std::string subscriptionLogName(std::string_view source);

}  // namespace quor::subscription

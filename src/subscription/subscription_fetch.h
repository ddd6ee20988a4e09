// The start-up fetch of every subscription source, with the small helpers
// the shell's refresh of one source shares: the URL to request, the usage
// header and the hint for a refused fetch.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.h"
#include "core/dialer.h"
#include "core/event_loop.h"

namespace quor::subscription {

// The "subscription-userinfo" header: byte counts and the expiry as given.
struct SubInfo {
  uint64_t upload = 0;
  uint64_t download = 0;
  uint64_t total = 0;
  uint64_t expire = 0;
  bool valid = false;
};
using SubInfoTable = std::unordered_map<std::string, SubInfo>;

constexpr uint32_t kFetchDeadlineMs = 15000;

// Fetches every source at once (one shared deadline), caches each body that
// imported at least one entry, and ingests it into `cfg`; a source without a
// usable answer is ingested from its disk cache. Runs `loop` on the calling
// thread only while requests are pending; nothing of the fetch stays on the
// loop afterwards. Always true.
bool fetchSubscriptions(EventLoop& loop, Config& cfg, Dialer& dialer, SubInfoTable* infos,
                        uint32_t deadlineMs = kFetchDeadlineMs);

// The URL to request: a userinfo already there wins, then the group's
// username/password, then the managed-config URL's userinfo, which is only
// sent to an https source on the same host and port.
std::string splitSubUrlCredentials(std::string_view source, const std::unordered_map<std::string, std::string>& params,
                                   std::string_view managedConfigUrl);
bool parseSubscriptionUserinfo(std::string_view header, SubInfo& out);
std::string subFetchHint(int32_t status);

// True when the body imports at least one entry: only such a body replaces
// the disk cache (a login page or a JSON error never does). Otherwise `why`
// gets the reason, for the refresh's failure line.
bool bodyIsUsable(std::string_view body, std::string* why = nullptr);

}  // namespace quor::subscription

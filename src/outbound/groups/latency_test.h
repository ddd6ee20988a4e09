// One HTTP latency measurement through an outbound, shared by the control
// plane's single-proxy test and diagnostics.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace quor {

class HttpClient;
class Outbound;

// done(ms), -1 on failure; ms is the probe's warm round trip when it has one.
void testOutboundDelay(HttpClient& client, Outbound& outbound, std::string_view url, uint32_t timeoutMs, bool probe,
                       std::function<void(int32_t)> done);

}  // namespace quor

// What the xhttp dialer and its streams share: the settings of one leg, the
// optional separate download leg, the transfer modes, the text functions the
// outbound factory parses keys with, the small per-object random source and
// the session identifier. Nothing here does input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"

namespace quor {

enum class XhttpMode : int32_t { Auto = 0, PacketUp = 1, StreamUp = 2, StreamOne = 3 };

// Always min <= max; a max of 0 counts as not set.
struct UintRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const UintRange&) const = default;
};

struct XhttpOptions {
  std::string path = "/";  // may carry a query beginning with "?"
  std::string host;        // request authority; empty: the server's name or address
  XhttpMode mode = XhttpMode::Auto;
  bool reality = false;
  bool splitLegs = false;  // set by the dialer when a download leg is in use
  bool http1 = false;
  bool tls = true;
  UintRange padding{100, 1000};
  bool noGrpcHeader = false;
  UintRange maxEachPost{1000000, 1000000};
  UintRange minPostIntervalMs{30, 30};
  UintRange muxConcurrency;
  UintRange muxConnections;
  UintRange muxReuseTimes;
  UintRange muxRequestTimes;
  UintRange muxReusableSecs;
  int32_t keepAliveSecs = 0;  // negative: no PING; 0: the default interval
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  std::string userAgent;

  XhttpOptions();
  bool anyMuxSet() const;
};

struct XhttpDownloadLeg {
  Dialer* dialer = nullptr;  // not owned
  Endpoint server;
  XhttpOptions options;
  bool enabled = false;      // the factory's verdict on the "download-" keys
};

// Case-insensitive mode names; empty is auto. Nothing else is accepted.
bool parseXhttpMode(std::string_view text, XhttpMode& mode);
const char* xhttpModeName(XhttpMode mode);
// "auto" resolved for one stream of these options.
XhttpMode effectiveXhttpMode(const XhttpOptions& o);
// The path without its query, beginning and ending with "/".
std::string normalizeXhttpPath(std::string_view path);
// From the first "?" to the end; empty without one.
std::string xhttpPathQuery(std::string_view path);
// "n" or "a-b" (stored smaller first), each 1 to 10 digits up to 2^32-1;
// anything else is refused and leaves `out` unchanged.
bool parseUintRange(std::string_view text, UintRange& out);
std::string chromeUserAgent(std::string_view version);

// A small non-secret generator (xorshift64*) for pool choices, intervals and
// padding lengths. Its seed comes from the system's secure generator.
uint64_t seedXhttpRng();
uint64_t xhttpRngNext(uint64_t& state);
uint32_t randomBetween(uint64_t& state, uint32_t a, uint32_t b);
uint32_t pickFromRange(uint64_t& state, const UintRange& r);
// The seed rule: random-device part XOR clock part, never 0.
uint64_t mixXhttpSeed(uint64_t deviceBits, uint64_t clockBits);

// A version-4 UUID text from the secure generator: the server tells sessions
// apart by it, so it must not be predictable from earlier ones.
std::string makeSessionId();
// The bytes of a session identifier written as its text (version and variant bits set).
std::string formatSessionId(const uint8_t bytes[16]);
// N bytes of "X".
std::string xhttpPadding(uint64_t& state, const UintRange& r);

}  // namespace quor

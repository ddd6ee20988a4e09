// Network conditions (SSID, BSSID, ROUTER, TYPE with a wildcard pattern) and
// the current network as the front end reports it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

struct NetworkState {
  bool valid = false;
  std::string type;    // upper case
  std::string ssid;    // as reported
  std::string bssid;   // lower case
  std::string router;  // as reported
  uint64_t generation = 0;

  // Stores a report; true when it differs from the stored one.
  bool update(std::string_view type, std::string_view ssid, std::string_view bssid, std::string_view router);
};

struct NetCondition {
  enum Kind : int32_t { Ssid = 0, Bssid = 1, Router = 2, Type = 3 };
  int32_t kind = Ssid;
  std::string value;

  // "KIND:pattern" or a bare pattern (an SSID); false for an empty pattern.
  static bool parse(std::string_view text, NetCondition& out);
  static bool matchesPattern(const NetCondition& cond, const NetworkState& state);
};

}  // namespace quor

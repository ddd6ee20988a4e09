// Parses a profile snippet with the warnings collected instead of logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/profile_loader.h"
#include "core/config_diagnostics.h"

namespace quor::test {

struct Parsed {
  Config config;
  std::vector<std::string> warnings;
};

inline Parsed parseCollecting(std::string_view text) {
  ConfigDiagnostics diag;
  Result<Config> r = parseProfile(text);
  Parsed out{r.hasValue() ? r.take() : Config{}, {}};
  for (auto& e : diag.entries) out.warnings.push_back(e.message);
  return out;
}

// Runs fn with a collector open and returns what it collected.
template <typename Fn>
std::vector<std::string> collectWarnings(Fn&& fn) {
  ConfigDiagnostics diag;
  fn();
  std::vector<std::string> out;
  for (auto& e : diag.entries) out.push_back(e.message);
  return out;
}

}  // namespace quor::test

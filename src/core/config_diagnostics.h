// Per-thread stack of collectors that take configuration warnings instead of
// the log, so a check can hand them back to its caller.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/log_level.h"

namespace quor {

class ConfigDiagnostics {
 public:
  struct Entry {
    LogLevel level;
    std::string message;
  };

  ConfigDiagnostics();
  ~ConfigDiagnostics();
  ConfigDiagnostics(const ConfigDiagnostics&) = delete;
  ConfigDiagnostics& operator=(const ConfigDiagnostics&) = delete;

  static ConfigDiagnostics* current();
  void add(LogLevel level, std::string message) { entries.push_back({level, std::move(message)}); }

  std::vector<Entry> entries;

 private:
  ConfigDiagnostics* previous_;
};

}  // namespace quor

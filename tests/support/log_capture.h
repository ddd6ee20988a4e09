// Collects every log line written while it lives (through the log tap).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace quor::test {

struct LogCapture {
  LogCapture() {
    setLogTap([this](LogLevel, std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(line);
    });
  }
  ~LogCapture() { setLogTap({}); }
  bool has(std::string_view s) const {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  size_t count(std::string_view s) const {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(s) != std::string::npos;
    return n;
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace quor::test

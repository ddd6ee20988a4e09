// The records a diagnostics run takes and hands out: the request, each
// report line, and the one final record with its measured values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor::diag {

struct Request {
  std::string name;
  std::string test;  // "tcp", "udp", "nat", "download", "upload"
  std::string url;
  uint64_t bytes = 0;
  uint32_t timeoutMs = 0;
  uint32_t durationMs = 0;
  uint32_t concurrency = 1;
};

struct Line {
  struct Progress {
    uint64_t bytes = 0;
    uint64_t bps = 0;
  };
  struct Interval {
    uint32_t from = 0, to = 0;  // whole seconds since the first transferred byte
    uint64_t bytes = 0;
    uint64_t bps = 0;
  };
  std::string runId;
  uint64_t tsUs = 0;  // system clock, microseconds since 1970-01-01 UTC
  std::string level;  // "info", "ok", "warn", "error"
  std::string text;
  std::optional<Progress> progress;
  std::optional<Interval> interval;  // only with progress
};

struct Done {
  std::string runId;
  bool ok = false;
  std::string error;
  std::vector<std::pair<std::string, int64_t>> numbers;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<std::pair<std::string, std::vector<int64_t>>> arrays;
};

using LineSink = std::function<void(const Line&)>;
using DoneSink = std::function<void(Done)>;

}  // namespace quor::diag

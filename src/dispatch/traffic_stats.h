// Byte totals per outbound, process, client, host and interface, by minute
// for the last 24 hours and by local calendar day for two months.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/conn_table.h"

namespace quor {

class TrafficStats {
 public:
  static constexpr size_t kDims = 5;
  static constexpr std::array<std::string_view, kDims> kDimNames{"outbound", "process", "client", "host",
                                                                  "iface"};

  struct MinuteBucket {
    uint32_t minute = 0;
    uint64_t up = 0;
    uint64_t down = 0;
  };
  struct DayTotals {
    uint64_t up = 0;
    uint64_t down = 0;
  };
  struct Entry {
    std::deque<MinuteBucket> minutes;
    std::map<uint32_t, DayTotals> days;
    uint64_t windowBytes = 0;
  };
  struct Pair {
    uint64_t up = 0;
    uint64_t down = 0;
    uint64_t total() const { return up + down; }
  };
  struct Row {
    std::string key;
    Pair today, m5, m15, m60, h6, h12, h24, month;
  };

  explicit TrafficStats(uint64_t maxKeys);

  void addConnection(const ConnTable::Meta& meta, uint64_t up, uint64_t down, uint64_t nowMs);
  void record(size_t dim, std::string_view key, uint64_t up, uint64_t down, uint64_t nowMs);
  std::vector<Row> top(size_t dim, uint64_t nowMs, uint64_t limit);
  static std::optional<size_t> parseDimension(std::string_view name);
  std::string save() const;
  bool load(std::string_view text);

  bool dirty() const { return dirty_; }
  void clearDirty() { dirty_ = false; }

  static uint32_t dayKey(uint64_t ms);
  static void prune(Entry& e, uint32_t minute, uint32_t day);

  const std::unordered_map<std::string, Entry>& dimension(size_t d) const { return dims_[d]; }

 private:
  uint64_t maxKeys_;
  std::array<std::unordered_map<std::string, Entry>, kDims> dims_;
  bool dirty_ = false;
};

}  // namespace quor

// The resolver's answer cache: LRU by name, TTL clamped to 60..3600 s, no
// negative entries. Times are monotonic milliseconds passed by the caller.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace quor {

struct DnsAnswer {
  std::string address;
  bool ipv6 = false;
  bool operator==(const DnsAnswer&) const = default;
};

class DnsCache {
 public:
  explicit DnsCache(uint64_t maxEntries) : max_(maxEntries) {}
  bool lookup(const std::string& name, uint64_t nowMs, std::vector<DnsAnswer>& out);
  void store(const std::string& name, std::vector<DnsAnswer> answers, uint32_t ttlSeconds, uint64_t nowMs);
  uint64_t clear();
  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string name;
    std::vector<DnsAnswer> answers;
    uint64_t expiresMs = 0;
  };
  uint64_t max_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace quor

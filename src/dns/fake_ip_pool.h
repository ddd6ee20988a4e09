// Synthetic IPv4 addresses for domain names, so traffic captured by address
// can be routed by name. Least recently used mappings are taken over when the
// pool is full; the table is persisted by the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dns/dns_message.h"

namespace quor {

class FakeIpPool {
 public:
  FakeIpPool(std::string_view range, size_t limit);

  bool valid() const { return valid_; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return byDomain_.size(); }
  uint32_t network() const { return network_; }
  uint32_t hostMask() const { return hostMask_; }

  // A complete reply for A/AAAA/SVCB/HTTPS queries, 0 when not answered here.
  size_t answer(ByteSpan query, MutableByteSpan out);
  // Slot of a domain, created or taken over; npos when the range has no
  // usable slot.
  size_t allocate(std::string domain);
  void touch(size_t index);
  bool contains(std::string_view ipText) const;
  std::optional<std::string> domainOf(std::string_view ipText);
  size_t flush();
  size_t restore(std::vector<std::pair<uint64_t, std::string>> entries);
  std::vector<std::pair<uint64_t, std::string>> snapshot() const;
  bool takeDirty();
  // A save that failed puts the flag back so the next save retries.
  void markDirty() { dirty_ = true; }
  void setAlwaysRealIp(std::vector<std::string> patterns);

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  // The range's network and broadcast addresses are never handed out.
  bool reserved(size_t index) const { return index == 0 || index == hostMask_; }
  size_t usableSlots() const;
  bool isAlwaysReal(std::string_view name) const;
  static bool parseDotted(std::string_view text, uint32_t& out);

  bool valid_ = false;
  uint32_t network_ = 0;
  uint32_t hostMask_ = 0;
  size_t capacity_ = 0;
  size_t cursor_ = 0;
  bool dirty_ = false;
  std::vector<std::string> alwaysRealIp_;
  std::vector<std::string> slots_;
  std::unordered_map<std::string, size_t> byDomain_;
  std::list<size_t> recency_;
  std::vector<std::optional<std::list<size_t>::iterator>> recencyPos_;
};

// Whole-name wildcard match: '*' any run (also empty, across dots), '?' one
// character; the pattern is already lower-case, the name is folded here.
bool matchDomainWildcard(std::string_view pattern, std::string_view name);

}  // namespace quor

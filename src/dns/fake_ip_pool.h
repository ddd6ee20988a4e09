// Synthetic IPv4 addresses for domain names, so traffic captured by address
// can be routed by name. Least recently used mappings are taken over when the
// pool is full; the table is persisted by the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dns/dns_message.h"

namespace quor {

// What answer() told the client, for the query log: the question's name and
// type, and the address of an A answer (0 for the empty answers).
struct FakeIpAnswer {
  std::string name;
  uint16_t qtype = 0;
  uint32_t address = 0;
};

class FakeIpPool {
 public:
  FakeIpPool(std::string_view range, size_t limit);

  bool valid() const { return valid_; }
  size_t capacity() const { return capacity_; }
  size_t size() const { return mapped_; }
  uint32_t network() const { return network_; }
  uint32_t hostMask() const { return hostMask_; }

  // A complete reply for A/AAAA/SVCB/HTTPS queries, 0 when not answered here;
  // with `told`, what the reply says (left alone when 0).
  size_t answer(ByteSpan query, MutableByteSpan out, FakeIpAnswer* told = nullptr);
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
  // The name index: open addressing over slot numbers, keyed by the slot's
  // own text, so a lookup hashes the name once and allocates nothing.
  size_t find(std::string_view domain) const;
  void indexInsert(size_t slot);
  void indexErase(size_t slot);
  void unlink(size_t index);

  bool valid_ = false;
  uint32_t network_ = 0;
  uint32_t hostMask_ = 0;
  size_t capacity_ = 0;
  size_t cursor_ = 0;
  bool dirty_ = false;
  std::vector<std::string> alwaysRealIp_;
  std::vector<std::string> slots_;
  size_t mapped_ = 0;
  std::vector<uint32_t> index_;      // slot + 1 per bucket, 0 empty; a power of two, at least twice the slots
  std::vector<uint32_t> slotHash_;   // the hash of each occupied slot's name
  // Occupied slots least recently used first, linked through the slot
  // numbers (kNone ends it; a slot is in it when it has a predecessor or is
  // the oldest).
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  std::vector<uint32_t> prev_, next_;
  uint32_t oldest_ = kNone, newest_ = kNone;
};

// Whole-name wildcard match: '*' any run (also empty, across dots), '?' one
// character; the pattern is already lower-case, the name is folded here.
bool matchDomainWildcard(std::string_view pattern, std::string_view name);

}  // namespace quor

// Host names and domain suffixes of a rule set in one flat open-addressing
// table. A look-up walks the host once from its end, hashing as it goes, and
// probes only at label boundaries: a handful of probes whatever the size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class NameTable {
 public:
  // Names are compared ignoring ASCII case.
  void addExact(std::string_view name) { pending_.push_back({std::string(name), kExact}); }
  void addSuffix(std::string_view suffix);
  // Call once after the last add.
  void build();

  bool empty() const { return count_ == 0 && !emptySuffix_; }
  // An exact name equal to the host, or a suffix the host ends with at a
  // label boundary (or equals).
  bool matches(std::string_view host) const;

 private:
  static constexpr uint8_t kExact = 1;
  static constexpr uint8_t kSuffix = 2;
  // 32 bytes; names of up to kInline bytes live in the slot itself, so a
  // hit costs one memory access.
  static constexpr size_t kInline = 24;
  struct alignas(32) Slot {
    uint32_t check = 0;  // high bits of the hash
    uint16_t length = 0;
    uint8_t flags = 0;  // 0: empty slot
    uint8_t pad = 0;
    union {
      char text[kInline];
      uint32_t offset;  // into arena_ for longer names
    };
    Slot() : text{} {}
  };
  std::string_view nameOf(const Slot& s) const {
    return s.length <= kInline ? std::string_view(s.text, s.length) : std::string_view(arena_).substr(s.offset, s.length);
  }
  struct Pending {
    std::string name;
    uint8_t flags;
  };

  const Slot* find(uint64_t hash, std::string_view lowerOrMixed) const;

  std::vector<Pending> pending_;
  bool mayContain(uint64_t mixed) const;

  std::vector<Slot> slots_;
  std::vector<uint64_t> filter_;  // one bit per name: most probes of a miss stop here
  uint64_t filterMask_ = 0;
  std::string arena_;  // lower-case names back to back
  size_t count_ = 0;
  bool emptySuffix_ = false;  // a bare "." line: every name ending in '.'
};

}  // namespace quor

// Tests a text for any of many keywords at once. Keywords are indexed by
// their first (up to) four bytes; a small bit filter in front of the index
// rejects almost every text position without touching the index, so the
// cost per text byte stays flat however many keywords there are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

class KeywordIndex {
 public:
  // Words and texts are compared byte for byte; callers lower-case both.
  void add(std::string_view word);
  // Call once after the last add.
  void build();
  bool empty() const { return words_.empty(); }
  bool matches(std::string_view text) const;

 private:
  struct Bucket {
    uint64_t key = 0;    // gram length and bytes; 0 marks an empty bucket
    uint32_t first = 0;  // range in order_
    uint32_t count = 0;
  };
  static uint64_t gramKey(const char* p, size_t len);
  static uint64_t mix(uint64_t k);
  const Bucket* findBucket(uint64_t key) const;

  std::vector<std::string> words_;
  std::vector<uint32_t> order_;   // word indexes grouped by gram
  std::vector<Bucket> buckets_;   // open addressing
  std::vector<uint64_t> filter_;  // one bit per hashed gram
  uint64_t filterMask_ = 0;
  bool hasLength_[5] = {};        // gram lengths present (1..4)
};

}  // namespace quor

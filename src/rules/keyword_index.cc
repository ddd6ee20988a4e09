#include "rules/keyword_index.h"

#include <algorithm>
#include <cstring>

namespace quor {

uint64_t KeywordIndex::gramKey(const char* p, size_t len) {
  uint64_t k = len;  // never 0 for a real gram
  for (size_t i = 0; i < len; ++i) k |= uint64_t(static_cast<unsigned char>(p[i])) << (8 * (i + 1));
  return k;
}

uint64_t KeywordIndex::mix(uint64_t k) {
  k ^= k >> 31;
  k *= 0x9E3779B97F4A7C15ull;
  k ^= k >> 29;
  return k;
}

void KeywordIndex::add(std::string_view word) {
  if (!word.empty()) words_.emplace_back(word);
}

void KeywordIndex::build() {
  std::sort(words_.begin(), words_.end());
  words_.erase(std::unique(words_.begin(), words_.end()), words_.end());
  std::vector<std::pair<uint64_t, uint32_t>> keyed;
  keyed.reserve(words_.size());
  for (uint32_t i = 0; i < words_.size(); ++i) {
    size_t len = std::min<size_t>(words_[i].size(), 4);
    hasLength_[len] = true;
    keyed.push_back({gramKey(words_[i].data(), len), i});
  }
  std::sort(keyed.begin(), keyed.end());
  size_t cap = 16;
  while (cap < keyed.size() * 2) cap <<= 1;
  buckets_.assign(words_.empty() ? 0 : cap, Bucket{});
  size_t bits = 4096;
  while (bits < keyed.size() * 16) bits <<= 1;
  filter_.assign(bits / 64, 0);
  filterMask_ = bits - 1;
  order_.clear();
  for (size_t i = 0; i < keyed.size();) {
    size_t j = i;
    while (j < keyed.size() && keyed[j].first == keyed[i].first) order_.push_back(keyed[j++].second);
    uint64_t key = keyed[i].first, h = mix(key);
    filter_[(h & filterMask_) >> 6] |= 1ull << (h & 63);
    for (size_t b = (h >> 20) & (cap - 1);; b = (b + 1) & (cap - 1)) {
      if (buckets_[b].key == 0) {
        buckets_[b] = {key, static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)};
        break;
      }
    }
    i = j;
  }
}

const KeywordIndex::Bucket* KeywordIndex::findBucket(uint64_t key) const {
  uint64_t h = mix(key);
  if (!(filter_[(h & filterMask_) >> 6] & (1ull << (h & 63)))) return nullptr;
  size_t mask = buckets_.size() - 1;
  for (size_t b = (h >> 20) & mask;; b = (b + 1) & mask) {
    if (buckets_[b].key == key) return &buckets_[b];
    if (buckets_[b].key == 0) return nullptr;
  }
}

bool KeywordIndex::matches(std::string_view text) const {
  if (words_.empty()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t room = text.size() - i;
    for (size_t len = 1; len <= 4 && len <= room; ++len) {
      if (!hasLength_[len]) continue;
      const Bucket* b = findBucket(gramKey(text.data() + i, len));
      if (!b) continue;
      for (uint32_t k = 0; k < b->count; ++k) {
        const std::string& w = words_[order_[b->first + k]];
        if (w.size() <= room && std::memcmp(text.data() + i, w.data(), w.size()) == 0) return true;
      }
    }
  }
  return false;
}

}  // namespace quor

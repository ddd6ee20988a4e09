#include "rules/name_table.h"

#include <cstring>

#include "rules/text_util.h"

namespace quor {
namespace {

constexpr uint64_t kBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

uint64_t step(uint64_t h, char c) { return (h ^ static_cast<unsigned char>(asciiLower(c))) * kPrime; }

// Hash of a name read from its last character to its first, so every suffix
// of a host is hashed on the way through it.
uint64_t reverseHash(std::string_view s) {
  uint64_t h = kBasis;
  for (size_t i = s.size(); i-- > 0;) h = step(h, s[i]);
  return h;
}

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

void NameTable::addSuffix(std::string_view suffix) {
  if (suffix.empty()) {
    emptySuffix_ = true;
    return;
  }
  pending_.push_back({std::string(suffix), kSuffix});
}

bool NameTable::mayContain(uint64_t m) const { return filter_[(m & filterMask_) >> 6] & (1ull << (m & 63)); }

void NameTable::build() {
  size_t cap = 16;
  while (cap < pending_.size() * 2) cap <<= 1;
  slots_.assign(cap, Slot{});
  size_t bits = 4096;
  while (bits < pending_.size() * 16) bits <<= 1;
  filter_.assign(bits / 64, 0);
  filterMask_ = bits - 1;
  arena_.clear();
  count_ = 0;
  for (Pending& p : pending_) {
    if (p.name.size() > 0xFFFF) continue;  // longer than any host name
    for (char& c : p.name) c = asciiLower(c);
    uint64_t m = mix(reverseHash(p.name));
    uint32_t check = static_cast<uint32_t>(m >> 32);
    filter_[(m & filterMask_) >> 6] |= 1ull << (m & 63);
    size_t mask = slots_.size() - 1;
    for (size_t i = (m >> 24) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.flags == 0) {
        s.check = check;
        s.length = static_cast<uint16_t>(p.name.size());
        s.flags = p.flags;
        if (p.name.size() <= kInline) {
          std::memcpy(s.text, p.name.data(), p.name.size());
        } else {
          s.offset = static_cast<uint32_t>(arena_.size());
          arena_ += p.name;
        }
        ++count_;
        break;
      }
      if (s.check == check && nameOf(s) == p.name) {
        s.flags |= p.flags;
        break;
      }
    }
  }
  pending_.clear();
  pending_.shrink_to_fit();
  if (count_ == 0) slots_.clear();
}

const NameTable::Slot* NameTable::find(uint64_t hash, std::string_view name) const {
  uint64_t m = mix(hash);
  if (!mayContain(m)) return nullptr;
  uint32_t check = static_cast<uint32_t>(m >> 32);
  size_t mask = slots_.size() - 1;
  for (size_t i = (m >> 24) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.flags == 0) return nullptr;
    if (s.check == check && s.length == name.size() && equalsIgnoreCase(nameOf(s), name))
      return &s;
  }
}

bool NameTable::matches(std::string_view host) const {
  if (host.empty()) return false;
  if (emptySuffix_ && host.back() == '.') return true;
  if (count_ == 0) return false;
  uint64_t h = kBasis;
  for (size_t i = host.size(); i-- > 0;) {
    h = step(h, host[i]);
    if (i != 0 && host[i - 1] != '.') continue;
    const Slot* s = find(h, host.substr(i));
    if (!s) continue;
    if (s->flags & kSuffix) return true;
    if (i == 0 && (s->flags & kExact)) return true;
  }
  return false;
}

}  // namespace quor

#include "dns/fake_ip_pool.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "core/ascii.h"
#include "core/socks_addr.h"
#include "core/log.h"
#include "rules/process_match.h"

namespace quor {
namespace {

uint32_t nameHash(std::string_view s) { return uint32_t(std::hash<std::string_view>{}(s)); }

size_t randomSlot(size_t capacity) {
  if (capacity == 0) return 0;
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) | rd();
  return size_t(v % capacity);
}

}  // namespace

bool matchDomainWildcard(std::string_view p, std::string_view s) { return matchWildcard(s, p, false); }

bool FakeIpPool::parseDotted(std::string_view text, uint32_t& out) {
  uint32_t addr = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    uint32_t v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + uint32_t(text[i] - '0');
      if (v > 255) return false;
      ++i;
    }
    if (i == start) return false;
    addr = (addr << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out = addr;
  return true;
}

FakeIpPool::FakeIpPool(std::string_view range, size_t limit) {
  size_t slash = range.find('/');
  if (slash == std::string_view::npos) return;
  uint32_t addr = 0;
  if (!parseDotted(range.substr(0, slash), addr)) return;
  auto bits = range.substr(slash + 1);
  if (bits.empty() || bits.size() > 2) return;
  uint32_t n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return;
    n = n * 10 + uint32_t(c - '0');
  }
  if (n < 1 || n > 31) return;
  hostMask_ = (uint32_t(1) << (32 - n)) - 1;
  network_ = addr & ~hostMask_;
  capacity_ = std::min<uint64_t>(uint64_t(hostMask_) + 1, limit);
  slots_.assign(capacity_, std::string());
  slotHash_.assign(capacity_, 0);
  prev_.assign(capacity_, kNone);
  next_.assign(capacity_, kNone);
  size_t buckets = 1;
  while (buckets < capacity_ * 2) buckets <<= 1;
  index_.assign(capacity_ ? buckets : 0, 0);
  valid_ = capacity_ > 0;
  cursor_ = randomSlot(capacity_);
}

size_t FakeIpPool::find(std::string_view domain) const {
  if (index_.empty()) return npos;
  const uint32_t h = nameHash(domain);
  const size_t mask = index_.size() - 1;
  for (size_t b = h & mask;; b = (b + 1) & mask) {
    const uint32_t e = index_[b];
    if (e == 0) return npos;
    if (slotHash_[e - 1] == h && slots_[e - 1] == domain) return e - 1;
  }
}

void FakeIpPool::indexInsert(size_t slot) {
  const uint32_t h = slotHash_[slot] = nameHash(slots_[slot]);
  const size_t mask = index_.size() - 1;
  size_t b = h & mask;
  while (index_[b] != 0) b = (b + 1) & mask;
  index_[b] = uint32_t(slot + 1);
  ++mapped_;
}

// Linear probing without tombstones: entries after the hole that could sit
// in it move back, so a probe still ends at the first empty bucket.
void FakeIpPool::indexErase(size_t slot) {
  const size_t mask = index_.size() - 1;
  size_t hole = slotHash_[slot] & mask;
  while (index_[hole] != slot + 1) hole = (hole + 1) & mask;
  for (size_t b = (hole + 1) & mask; index_[b] != 0; b = (b + 1) & mask) {
    const size_t home = slotHash_[index_[b] - 1] & mask;
    if (((b - home) & mask) >= ((b - hole) & mask)) {
      index_[hole] = index_[b];
      hole = b;
    }
  }
  index_[hole] = 0;
  --mapped_;
}

size_t FakeIpPool::usableSlots() const {
  size_t n = capacity_;
  if (n > 0) --n;  // slot 0
  if (hostMask_ < capacity_ && n > 0) --n;
  return n;
}

bool FakeIpPool::isAlwaysReal(std::string_view name) const {
  for (const auto& p : alwaysRealIp_)
    if (matchDomainWildcard(p, name)) return true;
  return false;
}

size_t FakeIpPool::answer(ByteSpan query, MutableByteSpan out, FakeIpAnswer* told) {
  if (!valid_) return 0;
  std::string name;
  uint16_t qtype = 0, qclass = 0;
  size_t qend = parseDnsQuestion(query, name, qtype, qclass);
  if (qend == 0 || qclass != 1) return 0;
  // Only host names get an address: a name with other bytes would be logged,
  // saved and routed as text it is not.
  if (!isCarriableHostName(name)) return 0;
  if (isAlwaysReal(name)) return 0;
  if (qtype != 1 && qtype != 28 && qtype != 64 && qtype != 65) return 0;
  bool isA = qtype == 1;
  if (out.size() < qend + (isA ? 16 : 0)) return 0;
  size_t index = npos;
  bool known = false;
  if (isA) {
    index = find(name);
    known = index != npos;
    if (known) {
      touch(index);
    } else {
      index = allocate(name);
      if (index == npos) return 0;
    }
  }
  std::memcpy(out.data(), query.data(), qend);
  out[2] |= 0x80;
  out[3] = uint8_t((out[3] & 0x0F) | 0x80);
  out[6] = 0;
  out[7] = isA ? 1 : 0;
  std::memset(out.data() + 8, 0, 4);
  uint32_t a = isA ? network_ | uint32_t(index) : 0;
  if (told) {
    told->qtype = qtype;
    told->address = a;
  }
  if (!isA) {
    if (told) told->name = std::move(name);
    return qend;
  }
  const uint8_t rr[12] = {0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04};
  std::memcpy(out.data() + qend, rr, 12);
  out[qend + 12] = uint8_t(a >> 24);
  out[qend + 13] = uint8_t(a >> 16);
  out[qend + 14] = uint8_t(a >> 8);
  out[qend + 15] = uint8_t(a);
  if (!known) logInfo("[fake-ip] {} --> {}.{}.{}.{}", name, a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  if (told) told->name = std::move(name);
  return qend + 16;
}

size_t FakeIpPool::allocate(std::string domain) {
  if (size_t at = find(domain); at != npos) {
    touch(at);
    return at;
  }
  if (usableSlots() == 0) return npos;
  size_t index = npos;
  if (mapped_ < usableSlots()) {
    for (size_t n = 0; n < capacity_; ++n) {
      size_t at = cursor_;
      cursor_ = (cursor_ + 1) % capacity_;
      if (!reserved(at) && slots_[at].empty()) {
        index = at;
        break;
      }
    }
  }
  if (index == npos) {
    if (oldest_ == kNone) return npos;
    index = oldest_;
    indexErase(index);
  }
  slots_[index] = std::move(domain);
  indexInsert(index);
  touch(index);
  dirty_ = true;
  return index;
}

void FakeIpPool::unlink(size_t index) {
  if (prev_[index] == kNone && oldest_ != index) return;
  const uint32_t p = prev_[index], n = next_[index];
  (p == kNone ? oldest_ : next_[p]) = n;
  (n == kNone ? newest_ : prev_[n]) = p;
  prev_[index] = next_[index] = kNone;
}

void FakeIpPool::touch(size_t index) {
  if (index >= capacity_ || newest_ == index) return;
  unlink(index);
  prev_[index] = newest_;
  next_[index] = kNone;
  (newest_ == kNone ? oldest_ : next_[newest_]) = uint32_t(index);
  newest_ = uint32_t(index);
}

bool FakeIpPool::contains(std::string_view ipText) const {
  uint32_t a = 0;
  if (!valid_ || !parseDotted(ipText, a)) return false;
  return (a & ~hostMask_) == network_;
}

std::optional<std::string> FakeIpPool::domainOf(std::string_view ipText) {
  uint32_t a = 0;
  if (!valid_ || !parseDotted(ipText, a) || (a & ~hostMask_) != network_) return std::nullopt;
  size_t index = a & hostMask_;
  if (index >= capacity_ || slots_[index].empty()) return std::nullopt;
  touch(index);
  return slots_[index];
}

size_t FakeIpPool::flush() {
  if (!valid_) return 0;
  size_t n = mapped_;
  for (auto& s : slots_) s.clear();
  std::fill(index_.begin(), index_.end(), 0);
  std::fill(prev_.begin(), prev_.end(), kNone);
  std::fill(next_.begin(), next_.end(), kNone);
  oldest_ = newest_ = kNone;
  mapped_ = 0;
  cursor_ = randomSlot(capacity_);
  if (n > 0) dirty_ = true;
  return n;
}

size_t FakeIpPool::restore(std::vector<std::pair<uint64_t, std::string>> entries) {
  if (!valid_) return 0;
  size_t restored = 0;
  for (auto& [index, domain] : entries) {
    if (index >= capacity_) {
      logWarn("[fake-ip] restore: idx {} exceeds capacity {}, skipping '{}'", index, capacity_, domain);
      continue;
    }
    if (domain.empty()) continue;
    if (!isCarriableHostName(domain)) {
      logWarn("[fake-ip] restore: idx {} holds a name outside the host-name set, skipping", index);
      continue;
    }
    if (reserved(size_t(index))) {
      logWarn("[fake-ip] restore: idx {} is the range's network or broadcast address, skipping '{}'",
              index, domain);
      continue;
    }
    if (!slots_[index].empty() || find(domain) != npos) {
      logWarn("[fake-ip] restore: idx {} / domain '{}' is duplicate, skipping", index, domain);
      continue;
    }
    slots_[index] = std::move(domain);
    indexInsert(size_t(index));
    touch(size_t(index));
    ++restored;
  }
  dirty_ = false;
  return restored;
}

std::vector<std::pair<uint64_t, std::string>> FakeIpPool::snapshot() const {
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(mapped_);
  for (size_t i = 0; i < capacity_; ++i)
    if (!slots_[i].empty()) out.emplace_back(i, slots_[i]);
  return out;
}

bool FakeIpPool::takeDirty() {
  bool d = dirty_;
  dirty_ = false;
  return d;
}

void FakeIpPool::setAlwaysRealIp(std::vector<std::string> patterns) {
  for (auto& p : patterns)
    for (auto& c : p) c = asciiLower(c);
  alwaysRealIp_ = std::move(patterns);
}

}  // namespace quor

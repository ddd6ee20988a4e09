#include "rules/address_ranges.h"

#include <algorithm>

namespace quor {
namespace {

constexpr size_t kBucketThreshold = 256;

}  // namespace

void AddressRanges::add(const IpPrefix& p) {
  if (p.ipv6) {
    U128 a = 0;
    for (int i = 0; i < 16; ++i) a = (a << 8) | p.addr[i];
    U128 span = p.length == 0 ? ~U128(0) : (p.length == 128 ? U128(0) : (~U128(0) >> p.length));
    v6_.push_back({a, a | span});
  } else {
    uint32_t a = uint32_t(p.addr[12]) << 24 | uint32_t(p.addr[13]) << 16 | uint32_t(p.addr[14]) << 8 | p.addr[15];
    uint32_t span = p.length == 0 ? ~0u : (p.length == 32 ? 0u : (~0u >> p.length));
    v4_.push_back({a, a | span});
  }
}

template <typename R>
static void mergeRanges(std::vector<R>& v) {
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) { return a.lo < b.lo; });
  std::vector<R> out;
  for (const R& r : v) {
    // Overlapping or adjacent ranges join (hi + 1 cannot wrap past a range that ends at the top).
    if (!out.empty() && (r.lo <= out.back().hi || r.lo - 1 == out.back().hi)) {
      if (r.hi > out.back().hi) out.back().hi = r.hi;
    } else {
      out.push_back(r);
    }
  }
  out.shrink_to_fit();
  v = std::move(out);
}

void AddressRanges::build() {
  mergeRanges(v4_);
  mergeRanges(v6_);
  bucket_.clear();
  if (v4_.size() < kBucketThreshold) return;
  bucket_.resize(65537);
  size_t i = 0;
  for (uint32_t b = 0; b < 65536; ++b) {
    uint32_t start = b << 16;
    while (i < v4_.size() && v4_[i].hi < start) ++i;
    bucket_[b] = static_cast<uint32_t>(i);
  }
  bucket_[65536] = static_cast<uint32_t>(v4_.size());
}

bool AddressRanges::contains(const uint8_t addr[16], bool isV6) const {
  if (isV6) {
    if (v6_.empty()) return false;
    U128 a = 0;
    for (int i = 0; i < 16; ++i) a = (a << 8) | addr[i];
    auto it = std::lower_bound(v6_.begin(), v6_.end(), a, [](const Range6& r, U128 x) { return r.hi < x; });
    return it != v6_.end() && it->lo <= a;
  }
  if (v4_.empty()) return false;
  uint32_t a = uint32_t(addr[12]) << 24 | uint32_t(addr[13]) << 16 | uint32_t(addr[14]) << 8 | addr[15];
  auto first = v4_.begin(), last = v4_.end();
  if (!bucket_.empty()) {
    first = v4_.begin() + bucket_[a >> 16];
    last = v4_.begin() + std::min<size_t>(v4_.size(), size_t(bucket_[(a >> 16) + 1]) + 1);
  }
  auto it = std::lower_bound(first, last, a, [](const Range4& r, uint32_t x) { return r.hi < x; });
  return it != last && it->lo <= a;
}

}  // namespace quor

#include "rules/mmdb_reader.h"

#include <cstring>

#include "core/ip_addr.h"
#include "core/log.h"
#include "rules/text_util.h"

namespace quor {
namespace {

constexpr uint8_t kMarker[] = {0xAB, 0xCD, 0xEF, 'M', 'a', 'x', 'M', 'i', 'n', 'd', '.', 'c', 'o', 'm'};
constexpr uint64_t kMaxMetadataSearch = 131072;
constexpr uint64_t kMaxEntries = 4096;
constexpr int kMaxDepth = 8;
constexpr int kMaxPointerChain = 8;

enum : uint32_t {
  kPointer = 1,
  kString = 2,
  kDouble = 3,
  kMap = 7,
  kArray = 11,
  kBool = 14,
};

}  // namespace

std::optional<MmdbDecoder::Control> MmdbDecoder::decodeControl(uint64_t off) const {
  if (off >= end_) return std::nullopt;
  uint8_t ctrl = buf_[off++];
  Control c;
  c.type = ctrl >> 5;
  if (c.type == kPointer) {
    uint32_t ss = (ctrl >> 3) & 0x3;
    uint64_t vvv = ctrl & 0x7;
    uint64_t n = ss + 1;
    if (off + n > end_) return std::nullopt;
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; ++i) v = (v << 8) | buf_[off + i];
    static constexpr uint64_t add[] = {0, 2048, 526336, 0};
    if (ss < 3) v = (vvv << (8 * n)) | v;
    v += add[ss];
    c.pointer = base_ + v;
    if (c.pointer >= end_) return std::nullopt;
    c.payload = off + n;
    return c;
  }
  if (c.type == 0) {
    if (off >= end_) return std::nullopt;
    c.type = 7u + buf_[off++];
  }
  uint64_t size = ctrl & 0x1f;
  if (size >= 29) {
    uint64_t n = size - 28;
    if (off + n > end_) return std::nullopt;
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; ++i) v = (v << 8) | buf_[off + i];
    off += n;
    static constexpr uint64_t base[] = {29, 285, 65821};
    size = base[n - 1] + v;
  }
  c.size = size;
  c.payload = off;
  return c;
}

std::optional<uint64_t> MmdbDecoder::resolvePointer(uint64_t off) const {
  for (int i = 0; i <= kMaxPointerChain; ++i) {
    auto c = decodeControl(off);
    if (!c) return std::nullopt;
    if (c->type != kPointer) return off;
    off = c->pointer;
  }
  return std::nullopt;
}

std::optional<uint64_t> MmdbDecoder::skipValue(uint64_t off, int depth) const {
  if (depth > kMaxDepth) return std::nullopt;
  auto c = decodeControl(off);
  if (!c) return std::nullopt;
  if (c->type == kPointer) return c->payload;
  if (c->type == kMap || c->type == kArray) {
    if (c->size > kMaxEntries) return std::nullopt;
    uint64_t items = c->type == kMap ? c->size * 2 : c->size;
    uint64_t at = c->payload;
    for (uint64_t i = 0; i < items; ++i) {
      auto next = skipValue(at, depth + 1);
      if (!next) return std::nullopt;
      at = *next;
    }
    return at;
  }
  uint64_t payload = c->type == kBool ? 0 : c->size;
  if (c->payload + payload > end_) return std::nullopt;
  return c->payload + payload;
}

std::optional<uint64_t> MmdbDecoder::findKey(uint64_t mapOff, std::string_view key) const {
  auto at = resolvePointer(mapOff);
  if (!at) return std::nullopt;
  auto c = decodeControl(*at);
  if (!c || c->type != kMap || c->size > kMaxEntries) return std::nullopt;
  uint64_t pos = c->payload;
  for (uint64_t i = 0; i < c->size; ++i) {
    auto k = decodeString(pos);
    if (!k) return std::nullopt;
    auto valueOff = skipValue(pos);  // steps over the key (or the pointer to it)
    if (!valueOff) return std::nullopt;
    if (*k == key) return *valueOff;
    auto next = skipValue(*valueOff);
    if (!next) return std::nullopt;
    pos = *next;
  }
  return std::nullopt;
}

std::optional<uint64_t> MmdbDecoder::decodeUInt(uint64_t off) const {
  auto at = resolvePointer(off);
  if (!at) return std::nullopt;
  auto c = decodeControl(*at);
  if (!c || c->size > 8 || c->payload + c->size > end_) return std::nullopt;
  uint64_t v = 0;
  for (uint64_t i = 0; i < c->size; ++i) v = (v << 8) | buf_[c->payload + i];
  return v;
}

std::optional<std::string_view> MmdbDecoder::decodeString(uint64_t off) const {
  auto at = resolvePointer(off);
  if (!at) return std::nullopt;
  auto c = decodeControl(*at);
  if (!c || c->type != kString || c->payload + c->size > end_) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(buf_ + c->payload), c->size);
}

bool MmdbReader::fail(const std::string& path) {
  (void)path;
  close();
  return false;
}

void MmdbReader::close() {
  file_.close();
  nodeCount_ = 0;
  recordSize_ = 0;
  ipVersion_ = 0;
  treeSize_ = 0;
  dataStart_ = 0;
  ipv4Start_ = 0;
  hasIpv4Subtree_ = false;
}

bool MmdbReader::open(const std::string& path) {
  close();
  // Far above any GeoIP or ASN database, far below what would exhaust memory.
  if (!file_.open(path, 1ull << 30)) return fail(path);
  const uint8_t* buf = file_.bytes();
  uint64_t size = file_.size();

  uint64_t metaStart = 0;
  bool found = false;
  if (size >= sizeof(kMarker)) {
    uint64_t lowest = size > kMaxMetadataSearch ? size - kMaxMetadataSearch : 0;
    for (uint64_t pos = size - sizeof(kMarker) + 1; pos-- > lowest;) {
      if (std::memcmp(buf + pos, kMarker, sizeof(kMarker)) == 0) {
        metaStart = pos + sizeof(kMarker);
        found = true;
        break;
      }
    }
  }
  if (!found) {
    logWarn("[geoip] {} is not a valid mmdb (metadata marker not found)", path);
    return fail(path);
  }

  MmdbDecoder meta(buf, size, metaStart);
  auto field = [&](std::string_view key) -> std::optional<uint64_t> {
    auto off = meta.findKey(metaStart, key);
    if (!off) return std::nullopt;
    return meta.decodeUInt(*off);
  };
  auto nodes = field("node_count");
  auto recSize = field("record_size");
  auto ipVer = field("ip_version");
  if (!nodes || !recSize || !ipVer || *nodes > 0xFFFFFFFFull) {
    logWarn("[geoip] {} metadata is missing required fields (node_count/record_size/ip_version)", path);
    return fail(path);
  }
  if (*recSize != 24 && *recSize != 28 && *recSize != 32) {
    logWarn("[geoip] {} record_size={} is not supported (only 24/28/32)", path, *recSize);
    return fail(path);
  }
  if (*ipVer != 4 && *ipVer != 6) {
    logWarn("[geoip] {} ip_version={} is invalid", path, *ipVer);
    return fail(path);
  }
  nodeCount_ = static_cast<uint32_t>(*nodes);
  recordSize_ = static_cast<uint16_t>(*recSize);
  ipVersion_ = static_cast<uint16_t>(*ipVer);
  treeSize_ = static_cast<uint64_t>(recordSize_) * nodeCount_ / 4;
  dataStart_ = treeSize_ + 16;
  if (nodeCount_ == 0 || dataStart_ >= metaStart) {
    logWarn("[geoip] {} is malformed (tree extends past metadata)", path);
    return fail(path);
  }

  ipv4Start_ = 0;
  hasIpv4Subtree_ = true;
  if (ipVersion_ == 6) {
    uint32_t node = 0;
    for (int i = 0; i < 96; ++i) {
      auto r = readRecord(node, 0);
      if (!r || *r >= nodeCount_) {
        hasIpv4Subtree_ = false;
        break;
      }
      node = *r;
    }
    if (hasIpv4Subtree_) ipv4Start_ = node;
  }
  logInfo("[geoip] loaded {} ({} bytes, node_count={} record_size={} ipv{})", path, size, nodeCount_, recordSize_,
          ipVersion_);
  return true;
}

std::optional<uint32_t> MmdbReader::readRecord(uint32_t node, int side) const {
  uint64_t bytesPerNode = recordSize_ / 4;
  uint64_t off = static_cast<uint64_t>(node) * bytesPerNode;
  if (off + bytesPerNode > treeSize_ || off + bytesPerNode > file_.size()) return std::nullopt;
  const uint8_t* p = file_.bytes() + off;
  switch (recordSize_) {
    case 24:
      return side == 0 ? (uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2])
                       : (uint32_t(p[3]) << 16 | uint32_t(p[4]) << 8 | p[5]);
    case 28:
      return side == 0 ? ((uint32_t(p[3]) >> 4) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2])
                       : ((uint32_t(p[3]) & 0x0F) << 24 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 8 | p[6]);
    case 32:
      return side == 0 ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                       : (uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7]);
    default:
      return std::nullopt;
  }
}

std::optional<uint64_t> MmdbReader::findData(std::string_view address) const {
  if (!isOpen()) return std::nullopt;
  uint8_t addr[16];
  bool v6 = false;
  if (!parseIp(address, addr, v6)) return std::nullopt;
  uint32_t node = 0;
  int bit = 0;
  if (v6) {
    if (ipVersion_ == 4) return std::nullopt;
  } else {
    bit = 96;
    if (ipVersion_ == 6) {
      if (!hasIpv4Subtree_) return std::nullopt;
      node = ipv4Start_;
    }
  }
  for (; bit < 128; ++bit) {
    int side = (addr[bit / 8] >> (7 - bit % 8)) & 1;
    auto r = readRecord(node, side);
    if (!r) return std::nullopt;
    if (*r == nodeCount_) return std::nullopt;
    if (*r > nodeCount_) {
      uint64_t off = dataStart_ + (*r - nodeCount_) - 16;
      if (off >= file_.size()) return std::nullopt;
      return off;
    }
    node = *r;
  }
  return std::nullopt;
}

std::string_view MmdbReader::lookupCountry(std::string_view address) const {
  auto rec = findData(address);
  if (!rec) return {};
  MmdbDecoder d(file_.bytes(), file_.size(), dataStart_);
  for (std::string_view key : {std::string_view("country"), std::string_view("registered_country")}) {
    auto c = d.findKey(*rec, key);
    if (!c) continue;
    auto iso = d.findKey(*c, "iso_code");
    if (!iso) continue;
    auto s = d.decodeString(*iso);
    if (s) return *s;
  }
  return {};
}

bool MmdbReader::lookupAsn(std::string_view address, uint32_t& asn, std::string_view& org) const {
  asn = 0;
  org = {};
  auto rec = findData(address);
  if (!rec) return false;
  MmdbDecoder d(file_.bytes(), file_.size(), dataStart_);
  if (auto off = d.findKey(*rec, "autonomous_system_number")) {
    auto v = d.decodeUInt(*off);
    if (v && *v <= 0xFFFFFFFFull) asn = static_cast<uint32_t>(*v);
  }
  if (auto off = d.findKey(*rec, "autonomous_system_organization")) {
    if (auto s = d.decodeString(*off)) org = *s;
  }
  return asn != 0 || !org.empty();
}

bool MmdbReader::countryMatches(std::string_view address, std::string_view code) const {
  std::string_view found = lookupCountry(address);
  return !found.empty() && equalsIgnoreCase(found, code);
}

}  // namespace quor

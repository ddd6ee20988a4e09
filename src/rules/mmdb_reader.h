// Country and autonomous-system look-ups in MaxMind DB (format 2) files:
// the search tree over address bits, then the data and metadata sections.
// Only the values routing needs are decoded; every read is bounds-checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rules/file_contents.h"

namespace quor {

// A cursor over encoded values; pointers are relative to `base`.
class MmdbDecoder {
 public:
  MmdbDecoder(const uint8_t* buf, uint64_t end, uint64_t base) : buf_(buf), end_(end), base_(base) {}

  struct Control {
    uint32_t type = 0;
    uint64_t size = 0;
    uint64_t payload = 0;  // offset of the payload (or of the next value for a pointer)
    uint64_t pointer = 0;  // pointer target, type 1 only
  };

  std::optional<Control> decodeControl(uint64_t off) const;
  std::optional<uint64_t> resolvePointer(uint64_t off) const;
  std::optional<uint64_t> findKey(uint64_t mapOff, std::string_view key) const;
  std::optional<uint64_t> decodeUInt(uint64_t off) const;
  std::optional<std::string_view> decodeString(uint64_t off) const;
  std::optional<uint64_t> skipValue(uint64_t off, int depth = 0) const;

 private:
  const uint8_t* buf_;
  uint64_t end_;
  uint64_t base_;
};

class MmdbReader {
 public:
  bool open(const std::string& path);
  void close();
  bool isOpen() const { return file_.isOpen() && nodeCount_ != 0; }

  // ISO code of "country", else "registered_country"; empty when none. The
  // view lives as long as the reader.
  std::string_view lookupCountry(std::string_view address) const;
  bool lookupAsn(std::string_view address, uint32_t& asn, std::string_view& org) const;
  bool countryMatches(std::string_view address, std::string_view code) const;

  uint32_t nodeCount() const { return nodeCount_; }
  uint16_t ipVersion() const { return ipVersion_; }
  bool hasIpv4Subtree() const { return hasIpv4Subtree_; }

 private:
  std::optional<uint32_t> readRecord(uint32_t node, int side) const;
  std::optional<uint64_t> findData(std::string_view address) const;
  bool fail(const std::string& path);

  FileContents file_;
  uint32_t nodeCount_ = 0;
  uint16_t recordSize_ = 0;
  uint16_t ipVersion_ = 0;
  uint64_t treeSize_ = 0;
  uint64_t dataStart_ = 0;
  uint32_t ipv4Start_ = 0;
  bool hasIpv4Subtree_ = false;
};

}  // namespace quor

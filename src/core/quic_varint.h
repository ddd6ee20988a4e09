// QUIC variable-length integers: a 2-bit length prefix (1, 2, 4 or 8 bytes)
// in the top bits of the first byte, big-endian. Used by HTTP/3 datagrams
// and the QUIC proxy protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quor {

// Largest value a varint can carry (2^62 - 1).
constexpr uint64_t kQuicVarintMax = (uint64_t{1} << 62) - 1;

// Appends v in its shortest form; values above kQuicVarintMax are clamped.
void appendQuicVarint(std::vector<uint8_t>& out, uint64_t v);
// Bytes the shortest form of v takes.
size_t quicVarintSize(uint64_t v);
// Reads one varint from the start of data; answers the bytes it took, or 0
// when data is shorter than the prefix says.
size_t readQuicVarint(const uint8_t* data, size_t len, uint64_t& value);

// A read cursor over bytes it does not own.
struct ByteReader {
  const uint8_t* data = nullptr;
  size_t size = 0;

  ByteReader() = default;
  ByteReader(const uint8_t* d, size_t n) : data(d), size(n) {}
  explicit ByteReader(std::span<const uint8_t> s) : data(s.data()), size(s.size()) {}

  bool empty() const { return size == 0; }
  std::span<const uint8_t> span() const { return {data, size}; }
  // False when the reader is empty or shorter than the announced length;
  // otherwise the value, and rest starts after the integer.
  bool readQuicVarint(uint64_t& value, ByteReader& rest) const;
};

}  // namespace quor

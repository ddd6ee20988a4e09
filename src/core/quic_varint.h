// QUIC variable-length integers: a 2-bit length prefix (1, 2, 4 or 8 bytes)
// in the top bits of the first byte, big-endian. Used by HTTP/3 datagrams
// and the QUIC proxy protocols.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace quor

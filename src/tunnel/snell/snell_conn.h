// One connection to a Snell server: the dialed stream, its record codecs
// (which live as long as the connection, also across reuse) and buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/stream.h"
#include "tunnel/snell/snell_config.h"

namespace quor {

struct SnellConn {
  static constexpr uint64_t kCompact = 262144;
  static constexpr size_t kReadSize = 16384;

  StreamPtr stream;
  std::unique_ptr<snell::RecordWriter> writer;
  std::unique_ptr<snell::RecordReader> reader;
  std::vector<uint8_t> out;
  uint64_t outSent = 0;
  std::vector<uint8_t> in;
  uint64_t inUsed = 0;
  uint64_t generation = 0;

  uint64_t unsent() const { return out.size() - outSent; }
  uint64_t undecoded() const { return in.size() - inUsed; }
  // Writes waiting output: Ok when all is written, Again, or the stream's error.
  Error flushOut();
  // Drops `n` decoded input bytes; the front is compacted only when all is
  // used or much has been.
  void consume(size_t n);
};

}  // namespace quor

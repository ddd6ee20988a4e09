// Base of client streams that send a request header built in full before
// any payload (Trojan, VLESS): every sending operation writes the rest of
// the header first; the payload then passes unchanged. Reading belongs to
// the protocol.
#pragma once

#include <cstdint>
#include <vector>

#include "core/wrapped_stream.h"

namespace quor {

class PrefixedStream : public WrappedStream {
 public:
  // Ok once the whole header is written; else the inner stream's answer.
  Error flushPending();
  bool headerSent() const { return headerWritten_ == header_.size(); }

  IoResult write(const void* data, size_t len) override;
  Error flush() override;
  uint32_t pending() const override;
  void setInterest(uint32_t events) override;
  // shutdownWrite is the inner stream's: an unsent header stays unsent.

 protected:
  PrefixedStream(StreamPtr inner, std::vector<uint8_t> header)
      : WrappedStream(std::move(inner)), header_(std::move(header)) {}

  std::vector<uint8_t> header_;
  uint64_t headerWritten_ = 0;
};

}  // namespace quor

// Incremental HTTP/1 message delimiting: where a head ends, and where a body
// ends (content length, chunked coding, until close). The caller owns the
// state and feeds bytes as they arrive; nothing is copied.
#pragma once

#include <cstdint>
#include <string_view>

#include "transport/http/h1_message.h"

namespace quor::h1 {

struct HeadScanner {
  uint64_t limit = 0;   // largest head accepted, in bytes
  uint64_t resume = 0;  // bytes already searched; back to 0 after each head
};

// `received` runs from the start of the head. On Complete `headLength`
// includes the empty line.
ParseStatus scanHeadEnd(HeadScanner& scanner, std::string_view received, uint64_t& headLength);

struct FeedResult {
  uint64_t consumed = 0;  // bytes of this body among those given, framing included
  bool done = false;
  bool error = false;  // the framing breaks at byte index `consumed`
};

struct BodyDecoder {
  BodyKind kind = BodyKind::None;
  bool done = true;
  uint64_t remaining = 0;
  int32_t state = 0;
  uint64_t size = 0;
  uint64_t digits = 0;
  uint64_t line = 0;
  uint64_t trailer = 0;
  bool sizeEnded = false;

  void reset(const BodyFraming& framing);
  FeedResult feed(std::string_view bytes);

 private:
  FeedResult feedChunked(std::string_view bytes);
};

}  // namespace quor::h1

// Cuts the control channel's incoming bytes into frames as they arrive: a
// 4-byte little-endian length, then that many bytes of JSON text. A length
// above the limit ends the connection before its body comes; a frame that
// nests too deeply is refused while it is read, its rest skipped unkept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "core/json_depth.h"

namespace quor {

struct CtlInFrame {
  std::string text;  // empty for a frame refused as too deep
  uint32_t size = 0;  // the length its prefix announced
  bool tooDeep = false;
  // For a refused frame, from the part read before it went too deep: the
  // request's id (0 when none was seen) and whether it is an object at all.
  uint64_t id = 0;
  bool isObject = false;
};

class CtlFrameReader {
 public:
  CtlFrameReader(uint32_t maxFrame, size_t maxDepth) : maxFrame_(maxFrame), maxDepth_(maxDepth), depth_(maxDepth) {}

  // Cuts what `bytes` completes into frames(); false once a length above the
  // limit arrived (badLength() tells it; nothing more is read).
  bool feed(std::string_view bytes);
  std::deque<CtlInFrame>& frames() { return frames_; }
  uint32_t badLength() const { return badLength_; }
  void reset();

 private:
  void finishFrame();

  uint32_t maxFrame_;
  size_t maxDepth_;
  JsonDepthScanner depth_;
  std::deque<CtlInFrame> frames_;
  unsigned char head_[4] = {};
  size_t headLen_ = 0;
  bool inBody_ = false;
  uint32_t bodyLeft_ = 0;
  uint32_t bodySize_ = 0;
  std::string body_;
  uint32_t badLength_ = 0;
};

// The top-level "id" of a request and whether the text opens an object,
// from a text that may stop anywhere; nothing deeper than `maxDepth` is
// looked at.
uint64_t ctlRequestIdOf(std::string_view text, size_t maxDepth, bool& isObject);

}  // namespace quor

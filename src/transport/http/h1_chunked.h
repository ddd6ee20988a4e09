// The HTTP/1.1 chunked coding as a stream: a decoder that hands out the
// payload of the chunks as bytes arrive, and the encoder of one chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor::h1 {

class ChunkedReader {
 public:
  struct Result {
    uint64_t consumed = 0;  // input bytes taken, framing included
    bool done = false;      // the last chunk and its trailer are through
    bool error = false;
  };
  // Appends the payload found in `bytes` to `out`; stops at the body's end.
  Result feed(std::string_view bytes, std::string& out);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, Done };
  State state_ = State::Size;
  uint64_t size_ = 0;
  int digits_ = 0;
  uint64_t lineLength_ = 0;
};

// "<hex size>\r\n<data>\r\n"; nothing for empty data (that would end the body).
void appendChunk(std::string& out, std::string_view data);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace quor::h1

#include "transport/http/h1_chunked.h"

#include <algorithm>
#include <charconv>

#include "core/hex_digit.h"

namespace quor::h1 {

namespace {

constexpr int kChunkSizeDigits = 15;
constexpr uint64_t kMaxLine = 4096;

}  // namespace

ChunkedReader::Result ChunkedReader::feed(std::string_view bytes, std::string& out) {
  Result r;
  size_t i = 0;
  auto fail = [&] {
    r.consumed = i;
    r.error = true;
    return r;
  };
  while (i < bytes.size() && state_ != State::Done) {
    char c = bytes[i];
    switch (state_) {
      case State::Size: {
        int v = hexDigitValue(c);
        if (v >= 0) {
          if (++digits_ > kChunkSizeDigits) return fail();
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          ++i;
        } else if (digits_ == 0) {
          return fail();
        } else if (c == '\r') {
          state_ = State::SizeLf;
          ++i;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Extension;
          lineLength_ = 0;
          ++i;
        } else {
          return fail();
        }
        break;
      }
      case State::Extension:
        if (c == '\r') state_ = State::SizeLf;
        else if (c == '\n' || ++lineLength_ > kMaxLine) return fail();
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return fail();
        ++i;
        digits_ = 0;
        if (size_ == 0) {
          state_ = State::Trailer;
          lineLength_ = 0;
        } else {
          state_ = State::Data;
        }
        break;
      case State::Data: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(size_, bytes.size() - i));
        out.append(bytes.substr(i, n));
        i += n;
        size_ -= n;
        if (size_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
        if (c != '\r') return fail();
        state_ = State::DataLf;
        ++i;
        break;
      case State::DataLf:
        if (c != '\n') return fail();
        state_ = State::Size;
        ++i;
        break;
      case State::Trailer:
        if (c == '\r') state_ = State::TrailerLf;
        else if (c == '\n' || ++lineLength_ > kMaxLine) return fail();
        ++i;
        break;
      case State::TrailerLf:
        if (c != '\n') return fail();
        ++i;
        state_ = lineLength_ == 0 ? State::Done : State::Trailer;
        lineLength_ = 0;
        break;
      case State::Done: break;
    }
  }
  r.consumed = i;
  r.done = state_ == State::Done;
  return r;
}

void appendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char hex[20];
  auto end = std::to_chars(hex, hex + sizeof hex, data.size(), 16).ptr;
  out.append(hex, end);
  out += "\r\n";
  out.append(data);
  out += "\r\n";
}

}  // namespace quor::h1

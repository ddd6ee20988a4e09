#include "transport/http/h1_body.h"

#include <algorithm>

namespace quor::h1 {
namespace {

constexpr uint64_t kMaxSizeLine = 4096;
constexpr uint64_t kMaxSizeDigits = 16;
constexpr uint64_t kMaxTrailer = 65536;
constexpr uint64_t kMaxChunk = 9223372036854775807ULL;

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum : int32_t { Size = 0, Extension = 1, SizeLf = 2, Data = 3, DataCr = 4, DataLf = 5, Trailer = 6, TrailerLf = 7 };

}  // namespace

ParseStatus scanHeadEnd(HeadScanner& scanner, std::string_view received, uint64_t& headLength) {
  uint64_t window = std::min<uint64_t>(scanner.limit, received.size());
  uint64_t start = scanner.resume < 3 ? 0 : scanner.resume - 3;
  std::string_view w = received.substr(0, window);
  size_t at = start < w.size() ? w.find("\r\n\r\n", start) : std::string_view::npos;
  if (at != std::string_view::npos) {
    headLength = at + 4;
    return ParseStatus::Complete;
  }
  scanner.resume = window;
  return received.size() < scanner.limit ? ParseStatus::Incomplete : ParseStatus::TooLarge;
}

void BodyDecoder::reset(const BodyFraming& framing) {
  kind = framing.kind;
  remaining = framing.length;
  state = 0;
  size = 0;
  digits = 0;
  line = 0;
  trailer = 0;
  sizeEnded = false;
  done = kind == BodyKind::None || kind == BodyKind::Upgrade || (kind == BodyKind::ContentLength && remaining == 0);
}

FeedResult BodyDecoder::feed(std::string_view bytes) {
  if (done) return {0, true, false};
  switch (kind) {
    case BodyKind::ContentLength: {
      uint64_t n = std::min<uint64_t>(bytes.size(), remaining);
      remaining -= n;
      done = remaining == 0;
      return {n, done, false};
    }
    case BodyKind::UntilClose:
      return {bytes.size(), false, false};
    case BodyKind::Chunked:
      return feedChunked(bytes);
    case BodyKind::None:
    case BodyKind::Upgrade:
      break;
  }
  done = true;
  return {0, true, false};
}

FeedResult BodyDecoder::feedChunked(std::string_view bytes) {
  const size_t n = bytes.size();
  size_t i = 0;
  auto fail = [&] { return FeedResult{i, false, true}; };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (state) {
      case Size: {
        if (++line > kMaxSizeLine) return fail();
        int d = hexDigit(c);
        if (d >= 0) {
          if (sizeEnded || ++digits > kMaxSizeDigits) return fail();
          if (size > (kMaxChunk - static_cast<uint64_t>(d)) / 16) return fail();
          size = size * 16 + static_cast<uint64_t>(d);
        } else if (c == ' ' || c == '\t') {
          if (digits == 0) return fail();
          sizeEnded = true;
        } else if (c == ';') {
          if (digits == 0) return fail();
          state = Extension;
        } else if (c == '\r') {
          if (digits == 0) return fail();
          state = SizeLf;
        } else {
          return fail();
        }
        ++i;
        break;
      }
      case Extension:
        if (++line > kMaxSizeLine) return fail();
        if (c == '\r') {
          state = SizeLf;
        } else if (c != '\t' && (c < 0x20 || c == 0x7F)) {
          return fail();
        }
        ++i;
        break;
      case SizeLf:
        if (c != '\n') return fail();
        if (size > 0) {
          remaining = size;
          state = Data;
        } else {
          line = 0;
          state = Trailer;
        }
        ++i;
        break;
      case Data: {
        uint64_t take = std::min<uint64_t>(n - i, remaining);
        remaining -= take;
        i += static_cast<size_t>(take);
        if (remaining == 0) state = DataCr;
        break;
      }
      case DataCr:
        if (c != '\r') return fail();
        state = DataLf;
        ++i;
        break;
      case DataLf:
        if (c != '\n') return fail();
        state = Size;
        size = digits = line = 0;
        sizeEnded = false;
        ++i;
        break;
      case Trailer:
        if (++trailer > kMaxTrailer) return fail();
        if (c == '\r') {
          state = TrailerLf;
        } else if (c == '\t' || (c >= 0x20 && c != 0x7F)) {
          ++line;
        } else {
          return fail();
        }
        ++i;
        break;
      case TrailerLf:
        if (c != '\n' || ++trailer > kMaxTrailer) return fail();
        ++i;
        if (line == 0) {
          done = true;
          return {i, true, false};
        }
        line = 0;
        state = Trailer;
        break;
      default:
        return fail();
    }
  }
  return {n, false, false};
}

}  // namespace quor::h1

#include "transport/http/h1_body.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::h1 {
namespace {

TEST(H1HeadScanner, FindsTheEndAcrossDeliveriesWithinTheLimit) {
  HeadScanner s{8192, 0};
  uint64_t len = 0;
  EXPECT_EQ(scanHeadEnd(s, std::string(8191, 'a'), len), ParseStatus::Incomplete);
  s.resume = 0;
  EXPECT_EQ(scanHeadEnd(s, std::string(8192, 'a'), len), ParseStatus::TooLarge);
  // The end right at the limit still counts; one byte past it does not.
  s.resume = 0;
  EXPECT_EQ(scanHeadEnd(s, std::string(8188, 'a') + "\r\n\r\n", len), ParseStatus::Complete);
  EXPECT_EQ(len, 8192u);
  s.resume = 0;
  EXPECT_EQ(scanHeadEnd(s, std::string(8189, 'a') + "\r\n\r\n", len), ParseStatus::TooLarge);

  // "\r\n" + "\r\n" split over two calls; bytes after the head are not part of it.
  HeadScanner t{8192, 0};
  std::string buf = "HTTP/1.1 200 OK\r\nA: b\r\n";
  EXPECT_EQ(scanHeadEnd(t, buf, len), ParseStatus::Incomplete);
  EXPECT_EQ(t.resume, buf.size());
  buf += "\r\nbody";
  ASSERT_EQ(scanHeadEnd(t, buf, len), ParseStatus::Complete);
  EXPECT_EQ(len, buf.size() - 4);
}

struct Fed {
  uint64_t consumed = 0;
  bool done = false;
  bool error = false;
};

// Feeds `bytes` whole or one byte per call, like a caller that passes on what
// follows the consumed count.
Fed feedAll(BodyKind kind, const std::string& bytes, bool byteWise, uint64_t length = 0) {
  BodyDecoder d;
  BodyFraming f;
  f.kind = kind;
  f.length = length;
  d.reset(f);
  Fed out;
  size_t pos = 0;
  while (pos < bytes.size() && !out.done) {
    size_t n = byteWise ? 1 : bytes.size() - pos;
    FeedResult r = d.feed(std::string_view(bytes).substr(pos, n));
    out.consumed += r.consumed;
    if (r.error) {
      out.error = true;
      return out;
    }
    out.done = r.done;
    pos += n;
  }
  return out;
}

TEST(H1BodyDecoder, ChunkedBodies) {
  struct Case {
    std::string bytes;
    bool done;
    bool error;
    uint64_t consumed;  // the offending index on error, the body's end when done
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true, false, 15},
      {"5\r\nhello\r\n0\r\n\r\nNEXT", true, false, 15},
      {"5;name=\"v\"\r\nhello\r\n0\r\nTrailer: x\r\n\r\n", true, false, 36},
      {"5 \r\nhello\r\n0\r\n\r\n", true, false, 16},
      {"A\r\n0123456789\r\n0\r\n\r\n", true, false, 20},
      {"5 5\r\n", false, true, 2},    // a second group of digits
      {" 5\r\n", false, true, 0},     // space before the size
      {"5\n", false, true, 1},        // bare LF after the size
      {"12345678901234567\r\n", false, true, 16},  // 17 digits
      {"5\r\nhelloX", false, true, 8},
      {"5\r\nhello\rX", false, true, 9},
      {";x\r\n", false, true, 0},
      {"g\r\n", false, true, 0},
      {"5\r\nhel", false, false, 6},
      {"0\r\nBad\x01\r\n\r\n", false, true, 6},
  };
  for (bool byteWise : {false, true}) {
    for (auto& c : cases) {
      Fed f = feedAll(BodyKind::Chunked, c.bytes, byteWise);
      EXPECT_EQ(f.done, c.done) << c.bytes << " bytewise=" << byteWise;
      EXPECT_EQ(f.error, c.error) << c.bytes << " bytewise=" << byteWise;
      EXPECT_EQ(f.consumed, c.consumed) << c.bytes << " bytewise=" << byteWise;
    }
  }
}

TEST(H1BodyDecoder, LimitsOfSizeLineAndTrailer) {
  EXPECT_FALSE(feedAll(BodyKind::Chunked, "1;" + std::string(4093, 'e') + "\r\nx\r\n0\r\n\r\n", false).error);
  EXPECT_TRUE(feedAll(BodyKind::Chunked, "1;" + std::string(4094, 'e') + "\r\n", false).error);
  std::string trailer = "X: " + std::string(65536 - 7, 't') + "\r\n";  // with the final CRLF: 65536 bytes
  EXPECT_TRUE(feedAll(BodyKind::Chunked, "0\r\n" + trailer + "\r\n", false).done);
  EXPECT_TRUE(feedAll(BodyKind::Chunked, "0\r\nY" + trailer + "\r\n", false).error);
  // The largest size that fits a signed 64-bit length is accepted, one more is not.
  EXPECT_FALSE(feedAll(BodyKind::Chunked, "7fffffffffffffff\r\n", false).error);
  EXPECT_TRUE(feedAll(BodyKind::Chunked, "8000000000000000\r\n", false).error);
}

TEST(H1BodyDecoder, OtherKinds) {
  Fed f = feedAll(BodyKind::ContentLength, "abcdefgh", false, 5);
  EXPECT_TRUE(f.done);
  EXPECT_EQ(f.consumed, 5u);
  f = feedAll(BodyKind::ContentLength, "abcdefgh", true, 5);
  EXPECT_TRUE(f.done);
  EXPECT_EQ(f.consumed, 5u);
  f = feedAll(BodyKind::UntilClose, "abc", false);
  EXPECT_FALSE(f.done);
  EXPECT_EQ(f.consumed, 3u);

  BodyDecoder d;
  BodyFraming none;
  d.reset(none);
  EXPECT_TRUE(d.done);
  FeedResult r = d.feed("next message");
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.consumed, 0u);
  BodyFraming zero;
  zero.kind = BodyKind::ContentLength;
  d.reset(zero);
  EXPECT_TRUE(d.done);
}

}  // namespace
}  // namespace quor::h1

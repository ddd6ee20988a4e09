#include "transport/http/h1_chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::h1 {
namespace {

struct ChunkFed {
  std::string payload;
  uint64_t consumed = 0;
  bool done = false;
  bool error = false;
};

// Feeds `wire` in pieces of `step` bytes, as a socket might hand it over.
ChunkFed feedInSteps(const std::string& wire, size_t step) {
  ChunkedReader reader;
  ChunkFed f;
  for (size_t i = 0; i < wire.size() && !f.done && !f.error; i += step) {
    auto r = reader.feed(std::string_view(wire).substr(i, step), f.payload);
    f.consumed += r.consumed;
    f.done = r.done;
    f.error = r.error;
  }
  return f;
}

TEST(H1Chunked, DecodesWhateverTheSplitAndStopsAtTheBodysEnd) {
  struct Case {
    std::string body;
    std::string after;
    std::string payload;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "", "hello"},
      {"3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", "NEXT", "abc0123456789"},
      {"1\r\nx\r\n0\r\nX-Trailer: 1\r\n\r\n", "GET /", "x"},
  };
  for (const auto& c : cases) {
    std::string wire = c.body + c.after;
    for (size_t step : {size_t(1), size_t(2), size_t(7), wire.size()}) {
      ChunkFed f = feedInSteps(wire, step);
      EXPECT_TRUE(f.done) << wire << " step " << step;
      EXPECT_FALSE(f.error);
      EXPECT_EQ(f.payload, c.payload);
      EXPECT_EQ(f.consumed, c.body.size()) << "bytes after the body are left alone";
    }
  }
}

TEST(H1Chunked, BrokenFramingIsAnError) {
  for (const char* wire : {"g\r\n", "\r\n", "5\r\nhelloXX", "5\nhello", "1234567890abcdef0\r\n"}) {
    ChunkFed f = feedInSteps(wire, 1);
    EXPECT_TRUE(f.error) << wire;
    EXPECT_FALSE(f.done);
  }
}

TEST(H1Chunked, EncodedChunksDecodeBack) {
  std::string wire;
  appendChunk(wire, std::string(300, 'a'));
  appendChunk(wire, "");
  appendChunk(wire, "tail");
  wire += kLastChunk;
  EXPECT_EQ(wire.substr(0, 5), "12c\r\n");
  ChunkFed f = feedInSteps(wire, 3);
  EXPECT_TRUE(f.done);
  EXPECT_EQ(f.payload, std::string(300, 'a') + "tail");
}

}  // namespace
}  // namespace quor::h1

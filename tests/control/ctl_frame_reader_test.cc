// Cutting the control channel's bytes into frames as they arrive.
#include "control/ctl_frame_reader.h"
#include "control/ctl_params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

// Every split of a stream of frames yields the same frames, in order.
TEST(CtlFrameReader, ReassemblesFramesOverAnySplit) {
  const std::string stream = encodeCtlFrame("{\"id\":1}") + encodeCtlFrame("") + encodeCtlFrame("[1,2]") + encodeCtlFrame("{\"a\":\"[[[[\"}");
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    CtlFrameReader r(4194304, 3);
    ASSERT_TRUE(r.feed(std::string_view(stream).substr(0, cut)));
    ASSERT_TRUE(r.feed(std::string_view(stream).substr(cut)));
    std::vector<std::string> got;
    for (const CtlInFrame& f : r.frames()) {
      EXPECT_FALSE(f.tooDeep);
      got.push_back(f.text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"{\"id\":1}", "", "[1,2]", "{\"a\":\"[[[[\"}"})) << cut;
  }
}

// The limit is checked once the four length bytes are in, before any body.
TEST(CtlFrameReader, RefusesALengthAboveTheLimitAtOnce) {
  CtlFrameReader r(4194304, 100);
  EXPECT_TRUE(r.feed(encodeCtlFrame("{}").substr(0, 6) + std::string("\x00\x00\x40", 3)));
  EXPECT_TRUE(r.feed(std::string("\x00", 1)));  // 4194304 itself is allowed
  CtlFrameReader over(4194304, 100);
  EXPECT_FALSE(over.feed(encodeCtlFrame("{}") + std::string("\x01\x00\x40\x00", 4)));
  EXPECT_EQ(over.badLength(), 4194305u);
  ASSERT_EQ(over.frames().size(), 1u) << "the frame before it still counts";
  EXPECT_FALSE(over.feed(encodeCtlFrame("{}")));
}

// A frame nested too deeply keeps only what came before it went too deep:
// the rest of a large body is skipped as it arrives, never buffered.
TEST(CtlFrameReader, RefusesADeepFrameWhileReadingIt) {
  const size_t depth = 1000000;
  const std::string body = "{\"id\":77,\"method\":\"status\",\"params\":" + std::string(depth, '[') +
                           std::string(depth, ']') + "}";
  const std::string bytes = encodeCtlFrame(body) + encodeCtlFrame("{\"id\":78}");
  CtlFrameReader r(4194304, 100);
  for (size_t at = 0; at < bytes.size(); at += 16384) ASSERT_TRUE(r.feed(std::string_view(bytes).substr(at, 16384)));
  ASSERT_EQ(r.frames().size(), 2u);
  const CtlInFrame& deep = r.frames()[0];
  EXPECT_TRUE(deep.tooDeep);
  EXPECT_TRUE(deep.text.empty());
  EXPECT_TRUE(deep.isObject);
  EXPECT_EQ(deep.id, 77u);
  EXPECT_EQ(deep.size, body.size());
  EXPECT_EQ(r.frames()[1].text, "{\"id\":78}");
}

TEST(CtlFrameReader, TakesTheIdOfAPartlyReadRequestAsParsingWould) {
  struct Case {
    std::string text;
    uint64_t id;
    bool isObject;
  } cases[] = {
      {"{\"id\":5,\"p\":[[[[[[", 5, true},
      {"{\"p\":[[[[[[", 0, true},               // the id would have come later
      {"{\"id\":-1,\"p\":[[[[[[", 0, true},     // no id: negative
      {"{\"id\":1.5,\"p\":[[[[[[", 0, true},    // fractional
      {"{\"id\":\"7\",\"p\":[[[[[[", 0, true},  // a text
      {"{\"id\":3,\"id\":4,\"p\":[[[[", 4, true},
      {"{\"q\":{\"id\":9},\"p\":[[[[[", 0, true},  // not a top-level member
      {"[[[[[[[[", 0, false},
  };
  for (const auto& c : cases) {
    bool isObject = !c.isObject;
    EXPECT_EQ(ctlRequestIdOf(c.text, 3, isObject), c.id) << c.text;
    EXPECT_EQ(isObject, c.isObject) << c.text;
  }
}

}  // namespace
}  // namespace quor

// The HTTP/1.1-to-HTTP/2 adapter a session writes its requests into.
#include "mitm/h2_upstream.h"

#include <gtest/gtest.h>

#include "support/live_net.h"

namespace quor::mitm {
namespace {

// A request body beyond the origin's flow-control window stays in the
// adapter: that is output still queued, not sent, until the window opens.
TEST(MitmH2Upstream, RequestBytesItStillHoldsAreOutputQueued) {
  auto loop = createEventLoop();
  auto [originFd, stream] = testing::tcpPair();  // an origin that grants no more window
  auto up = H2Upstream::create(*loop, std::move(stream), "a.test");
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->pending() & Event::Writable, 0u);
  const std::string body(200000, 'b');
  const std::string request =
      "POST /up HTTP/1.1\r\nHost: a.test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  IoResult w = up->write(request.data(), request.size());
  ASSERT_TRUE(w.isOk());
  EXPECT_EQ(w.bytes, request.size());
  testing::runUntil(*loop, [] { return false; }, 200);
  EXPECT_NE(up->pending() & Event::Writable, 0u);
  up.reset();
  testing::runUntil(*loop, [] { return false; }, 20);
  ::close(originFd);
}

}  // namespace
}  // namespace quor::mitm

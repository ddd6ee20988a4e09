// The HTTP/1.1-to-HTTP/2 adapter a session writes its requests into.
#include "mitm/h2_upstream.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "mitm/session.h"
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

// An HTTP/2 origin played by the test over the pair's blocking end (made
// non-blocking): it answers every request with an endless body, as fast as
// its window lets it.
class EndlessOrigin {
 public:
  explicit EndlessOrigin(int fd) : fd_(fd) {
    testing::setNonBlocking(fd_);
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_HEADERS && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        static_cast<EndlessOrigin*>(u)->stream = f->hd.stream_id;
        nghttp2_nv status{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                          reinterpret_cast<uint8_t*>(const_cast<char*>("200")), 7, 3, NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider body{};
        body.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t*,
                                nghttp2_data_source*, void* u) -> ssize_t {
          size_t n = std::min<size_t>(len, 16384);
          std::memset(buf, 'o', n);
          static_cast<EndlessOrigin*>(u)->bodySent += n;
          return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(s, f->hd.stream_id, &status, 1, &body);
      }
      return 0;
    });
    nghttp2_session_server_new(&lib_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(lib_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~EndlessOrigin() { nghttp2_session_del(lib_); }

  // Moves whatever can move either way.
  void pump() {
    uint8_t buf[16384];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) nghttp2_session_mem_recv(lib_, buf, n);
    for (;;) {
      if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(lib_, &data);
        if (n <= 0) return;
        out_.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      ssize_t w = ::send(fd_, out_.data() + outOff_, out_.size() - outOff_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w <= 0) return;
      outOff_ += static_cast<size_t>(w);
    }
  }
  // The body waits on the window the reader gives back, and all of it is out.
  bool heldByWindow() const {
    return stream && nghttp2_session_get_stream_remote_window_size(lib_, stream) == 0 && outOff_ == out_.size();
  }
  int32_t stream = 0;
  size_t bodySent = 0;

 private:
  int fd_;
  nghttp2_session* lib_ = nullptr;
  std::string out_;
  size_t outOff_ = 0;
};

// A download nobody reads holds the origin with flow control: the adapter
// takes one back-pressure bound from its stream and the origin's window
// stays unacknowledged. Reading (in pieces that seldom end where the chunks
// do) lets the body flow on and the window grow past 1 MiB, so a download
// is not held to one 64 KiB window per round trip, while what the adapter
// holds stays at the window and does not grow with the bytes passed. A
// reader that stops holds what was granted, and when it reads again after a
// pause the window is back at its start: reading part of what is held
// grants the origin no more than that.
TEST(MitmH2Upstream, AnUnreadDownloadHoldsTheOriginAtTheWindow) {
  auto loop = createEventLoop();
  auto [originFd, stream] = testing::tcpPair();
  EndlessOrigin origin(originFd);
  auto up = H2Upstream::create(*loop, std::move(stream), "a.test");
  ASSERT_NE(up, nullptr);
  const std::string request = "GET /big HTTP/1.1\r\nHost: a.test\r\n\r\n";
  ASSERT_TRUE(up->write(request.data(), request.size()).isOk());
  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    origin.pump();
    // ... and has reached the adapter.
    return origin.heldByWindow() && up->heldBytes() >= origin.bodySent;
  }));
  EXPECT_LE(up->heldBytes(), H2Upstream::kStreamWindow + 2 * Session::kBackPressureBytes);

  size_t got = 0, held = 0;
  size_t ahead = 0;  // most the origin sent ahead of the reads: the window it was given
  EXPECT_TRUE(testing::runUntil(*loop, [&] {
    origin.pump();
    // (got also counts the response head and the chunk framing)
    if (origin.bodySent > got) ahead = std::max(ahead, origin.bodySent - got);
    char buf[10000];
    for (IoResult r; (r = up->read(buf, sizeof buf)).isOk();) got += r.bytes;
    return got > (16u << 20);
  }));
  EXPECT_GE(ahead, 1u << 20);
  // A reader slower than the origin: the adapter never runs dry.
  const size_t fastGot = got;
  EXPECT_TRUE(testing::runUntil(*loop, [&] {
    origin.pump();
    char buf[10000];
    for (int i = 0; i < 10; ++i) {
      IoResult r = up->read(buf, sizeof buf);
      if (!r.isOk()) break;
      got += r.bytes;
    }
    held = std::max(held, up->heldBytes());
    return got - fastGot > (16u << 20);
  }, 60000));
  EXPECT_LE(held, H2Upstream::kMaxStreamWindow + 3 * Session::kBackPressureBytes);

  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    origin.pump();
    return origin.heldByWindow() && up->heldBytes() + got >= origin.bodySent;
  }));
  // The reader pauses; credit for what it read before may still be on its
  // way, and the origin sends that too.
  testing::runUntil(*loop, [&] {
    origin.pump();
    return false;
  }, H2Upstream::kStallMs + 300);
  ASSERT_TRUE(testing::runUntil(*loop, [&] {
    origin.pump();
    return origin.heldByWindow() && up->heldBytes() + got >= origin.bodySent;
  }));
  EXPECT_LE(up->heldBytes(), H2Upstream::kMaxStreamWindow + 2 * Session::kBackPressureBytes);
  const size_t stalledAt = origin.bodySent;
  const size_t stalledHeld = up->heldBytes();
  ASSERT_GT(stalledHeld, H2Upstream::kStreamWindow + 4 * Session::kBackPressureBytes);

  // It comes back and reads half of what is held: a window still grown
  // would give all of that back to the origin at once.
  size_t reread = 0;
  testing::runUntil(*loop, [&] {
    origin.pump();
    char buf[10000];
    while (reread < stalledHeld / 2) {
      IoResult r = up->read(buf, std::min(sizeof buf, stalledHeld / 2 - reread));
      if (!r.isOk()) break;
      reread += r.bytes;
    }
    return false;
  }, 500);
  EXPECT_GE(reread, stalledHeld / 2);
  EXPECT_LE(origin.bodySent - stalledAt, size_t{H2Upstream::kStreamWindow})
      << "the origin sent on after the reader stopped and read " << reread << " bytes";
  up.reset();
  testing::runUntil(*loop, [] { return false; }, 20);
  ::close(originFd);
}

}  // namespace
}  // namespace quor::mitm

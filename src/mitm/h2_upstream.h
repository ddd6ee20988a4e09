// The origin end of a decrypted exchange when the origin speaks HTTP/2: a
// virtual stream that takes the HTTP/1.1 requests a Session writes, sends
// each as one stream of an H2Session over the origin's TLS connection, and
// hands back the responses as HTTP/1.1 (chunked when the origin gave no
// length). Requests follow each other on one connection like keep-alive.
// Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_loop.h"
#include "core/stream.h"
#include "transport/http/h1_body.h"
#include "transport/http/h1_chunked.h"
#include "transport/http/h1_message.h"

namespace quor {
class H2Session;
class H2Stream;
}  // namespace quor

namespace quor::mitm {

class H2Upstream final : public Stream {
 public:
  // Request bytes taken before write answers Again.
  static constexpr size_t kMaxBuffered = 262144;
  // What the origin may send on a stream before it is read: a download the
  // client does not take holds no more than this and one back-pressure bound.
  static constexpr uint32_t kStreamWindow = 65535;
  // A stream whose reader keeps up doubles its window each time a whole
  // window was taken, up to this: one window per round trip is the speed
  // limit, and a reader that stops later holds at most this much.
  static constexpr uint32_t kMaxStreamWindow = 4194304;
  // A session that took nothing for this long while more than kStreamWindow
  // waited finds the window back at kStreamWindow when it reads again.
  static constexpr uint32_t kStallMs = 500;
  // What all adapters of the process together may have grown their windows
  // (or still hold from a grown window) beyond kStreamWindow: many
  // downloads at once cannot each hold kMaxStreamWindow.
  static constexpr size_t kGrownWindowBudget = 33554432;
  // The part of that budget in use now.
  static size_t grownWindowBytes();

  // Null when the HTTP/2 session cannot start over `tls`.
  static std::unique_ptr<H2Upstream> create(EventLoop& loop, StreamPtr tls, std::string authority);
  ~H2Upstream() override;
  H2Upstream(const H2Upstream&) = delete;
  H2Upstream& operator=(const H2Upstream&) = delete;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  uint32_t pending() const override;
  // Request and response bytes held here and in the current stream.
  size_t heldBytes() const;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override { interest_ = events; }
  void abortOnClose() override {}

  struct Private {};
  H2Upstream(Private, EventLoop& loop, std::string authority);

 private:
  enum class Req { Head, Body, Sent };

  void pump();
  bool pumpRequest();
  bool startRequest(const h1::Request& head);
  bool pumpResponse();
  void onResponseHead();
  void endExchange();
  void fail(Error e);
  void notify();
  void adjustWindow(bool readerWaits);
  void resumeAfterStall();
  bool claimGrowth(size_t target);

  EventLoop& loop_;
  std::string authority_;
  std::shared_ptr<H2Session> session_;
  std::unique_ptr<H2Stream> stream_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ReadyCallback ready_;
  uint32_t interest_ = 0;
  uint64_t notifyTimer_ = 0;

  std::string in_;  // request bytes not yet taken apart
  h1::HeadScanner scan_{65536, 0};
  Req req_ = Req::Head;
  h1::BodyFraming reqFraming_;
  uint64_t reqLeft_ = 0;
  h1::ChunkedReader reqChunks_;
  std::string reqBody_;  // decoded request body waiting for the stream
  bool reqBodyEnded_ = false;
  std::string method_;

  uint32_t window_ = kStreamWindow;  // the current stream's receive window
  uint64_t taken_ = 0;               // bytes read from it since the window last changed
  size_t claimed_ = 0;               // this adapter's share of the grown-window budget
  uint64_t lastTakeMs_ = 0;          // the session's last read
  bool headSent_ = false;
  bool respChunked_ = false;
  bool respNoBody_ = false;
  std::string out_;  // response bytes for the reader
  size_t outOff_ = 0;
  bool writeShut_ = false;
  Error error_ = Error::Ok;
};

}  // namespace quor::mitm

// One token-mode CONNECT as a Stream. Nothing of the caller's payload goes
// out before the server's answer and proof have been checked: until then
// writes answer Again and the caller is woken once the answer is in.
#pragma once

#include <memory>
#include <string>

#include "core/event_loop.h"
#include "transport/http/h2_session.h"
#include "transport/http/h2_stream.h"
#include "tunnel/fenk/fenk_keys.h"

namespace quor {

// One TLS 1.3 + HTTP/2 connection to the server and the token its CONNECTs carry.
struct FenkConn {
  std::shared_ptr<H2Session> session;
  fenk::Bytes exported;
  std::string token;
};

class FenkTokenStream final : public Stream {
 public:
  FenkTokenStream(EventLoop& loop, std::shared_ptr<FenkConn> conn, std::unique_ptr<H2Stream> exchange,
                  const fenk::UserKeys& user, std::string name);
  ~FenkTokenStream() override;

  // Evaluates the answer once it is there: Again while awaited, Ok after a
  // good answer with a valid proof, else the failure (kept from then on).
  Error checkResponse();
  H2Stream& exchange() { return *exchange_; }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override { return exchange_->flush(); }
  uint32_t pending() const override { return 0; }
  Socket socket() const override { return kInvalidSocket; }
  Socket pollHandle() const override { return exchange_->pollHandle(); }
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override;
  void setInterest(uint32_t events) override;

 private:
  void onResponse();
  void onExchangeReady(uint32_t events);
  void applyInterest();

  EventLoop& loop_;
  std::shared_ptr<FenkConn> conn_;
  std::unique_ptr<H2Stream> exchange_;
  fenk::UserKeys user_;
  std::string name_;
  Error state_ = Error::Again;
  uint32_t interest_ = 0;
  ReadyCallback ready_;
};

}  // namespace quor

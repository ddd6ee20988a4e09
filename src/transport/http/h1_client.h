// HTTP/1.1 as an HttpTransport: one H1Client serves one target through one
// Dialer and runs each request on a connection of its own (no pipelining).
// A finished request whose connection may be reused returns it to a small
// idle pool when its exchange is destroyed; the next request takes it from
// there instead of dialing. The client sets no time-outs: its user bounds
// how long it waits.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "transport/http/http_transport.h"

namespace quor {

// One connection: its stream, the stream's registration on the loop and an
// input buffer. Whoever holds it (the client while idle, an exchange while it
// carries a request) receives its readiness as the Owner.
class H1Conn {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    virtual void onConnEvent(H1Conn& conn, uint32_t events) = 0;
  };

  static constexpr size_t kMaxUnread = 65536;

  H1Conn(EventLoop& loop, StreamPtr stream) : loop_(loop), stream_(std::move(stream)) {}
  ~H1Conn();
  void unregister();
  H1Conn(const H1Conn&) = delete;
  H1Conn& operator=(const H1Conn&) = delete;

  // Subscribes the stream with interest 3; false when it cannot be.
  bool start();
  // Applies an interest (plus writable while the stream holds output).
  void applyInterest(uint32_t events);
  // Reads while fewer than kMaxUnread bytes are buffered.
  Error fill();
  // Stops readiness at once and destroys the connection from a posted task,
  // so a stream is never destroyed inside its own callback.
  static void close(std::unique_ptr<H1Conn> conn);

  size_t unread() const { return input_.size() - inputOff_; }
  const uint8_t* data() const { return input_.data() + inputOff_; }
  void consume(size_t n) { inputOff_ += n; }
  Stream& stream() { return *stream_; }

  Owner* owner = nullptr;
  uint64_t idleSince = 0;
  bool eof = false;
  Error error = Error::Ok;

 private:
  EventLoop& loop_;
  StreamPtr stream_;
  Socket handle_ = kInvalidSocket;
  bool isVirtual_ = false;
  uint32_t interest_ = 3;
  bool registered_ = false;
  std::vector<uint8_t> input_;
  size_t inputOff_ = 0;
};

class H1Exchange;

class H1Client final : public HttpTransport, public H1Conn::Owner {
 public:
  static constexpr size_t kMaxIdle = 16;
  static constexpr uint64_t kIdleMs = 30000;

  // ownerAlive: the creator's flag; the client is usable only while it
  // exists and is true. Nothing is dialed yet.
  static std::shared_ptr<H1Client> create(EventLoop& loop, Dialer& dialer, Endpoint target,
                                          std::shared_ptr<bool> ownerAlive = nullptr);
  ~H1Client() override;
  H1Client(const H1Client&) = delete;
  H1Client& operator=(const H1Client&) = delete;

  HttpExchangePtr request(const HttpRequest& req) override;
  bool isUsable() const override;
  bool isDraining() const override { return draining_; }
  uint64_t activeCount() const override { return requests_; }
  // Closes every idle connection; exchanges in progress run to their end and
  // their connections are closed instead of pooled.
  void drain() override;
  void onConnEvent(H1Conn& conn, uint32_t events) override;

  size_t idleCount() const { return idle_.size(); }

 private:
  friend class H1Exchange;
  struct Private {};

 public:
  H1Client(Private, EventLoop& loop, Dialer& dialer, Endpoint target, std::shared_ptr<bool> ownerAlive);

 private:
  void pool(std::unique_ptr<H1Conn> conn);
  std::unique_ptr<H1Conn> takeIdle();
  void armTimer();
  void sweep();

  std::weak_ptr<H1Client> self_;
  EventLoop& loop_;
  Dialer& dialer_;
  Endpoint target_;
  std::weak_ptr<bool> ownerAlive_;
  std::shared_ptr<bool> ownFlag_;  // when the creator gave none
  bool draining_ = false;
  uint64_t requests_ = 0;
  std::deque<std::unique_ptr<H1Conn>> idle_;  // most recently pooled last
  uint64_t idleTimer_ = 0;
};

// The request head of an HttpRequest; false when the method, path, authority
// or a header carries characters that would break the head.
bool serializeH1RequestHead(const HttpRequest& req, std::string& out);

class H1Exchange final : public HttpExchange, public H1Conn::Owner {
 public:
  static constexpr size_t kMaxQueued = 262144;

  ~H1Exchange() override;
  H1Exchange(const H1Exchange&) = delete;
  H1Exchange& operator=(const H1Exchange&) = delete;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override { return 0; }
  Socket pollHandle() const override;
  void setReadyCallback(ReadyCallback cb) override { ready_ = std::move(cb); }
  void setInterest(uint32_t events) override;

  bool hasResponse() const override { return hasResponse_; }
  int32_t status() const override { return status_; }
  const h1::HeaderList& headers() const override { return headers_; }
  void setResponseCallback(ResponseCallback cb) override { onResponse_ = std::move(cb); }
  bool isClosed() const override { return done_; }
  Error error() const override { return error_; }

  void onConnEvent(H1Conn& conn, uint32_t events) override;

 private:
  friend class H1Client;
  struct Private {};
  enum class Framing { Length = 0, Chunked = 1, UntilClose = 2 };
  enum class Parse { Wait, Done, Failed };

 public:
  H1Exchange(Private, std::shared_ptr<H1Client> client, std::string head, const HttpRequest& req);

 private:
  size_t queued() const { return output_.size() - written_; }
  bool acceptsBody() const { return hasBody_ && !writeShut_ && bodyRemaining_ > 0 && queued() < kMaxQueued; }
  void attach(std::unique_ptr<H1Conn> conn);
  void onDialed(Result<StreamPtr> r);
  Error sendPending();
  void updateConnInterest();
  void fail(Error e, const char* text);
  void endBody();
  Parse parseHead();
  void notifyInterest();

  std::shared_ptr<H1Client> client_;
  std::unique_ptr<H1Conn> conn_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<uint8_t> output_;
  uint64_t written_ = 0;
  bool hasBody_ = false;
  uint64_t bodyRemaining_ = 0;
  bool writeShut_ = false;
  bool isHead_ = false;
  int32_t status_ = 0;
  bool hasResponse_ = false;
  bool responseNotifyPending_ = false;
  h1::HeaderList headers_;
  ResponseCallback onResponse_;
  Framing framing_ = Framing::Length;
  uint64_t remaining_ = 0;
  int32_t chunkState_ = 0;
  bool keepAlive_ = false;
  bool done_ = false;
  Error error_ = Error::Ok;
  uint32_t interest_ = 0;
  ReadyCallback ready_;
};

}  // namespace quor

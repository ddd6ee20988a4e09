// The client end of one proxied TCP connection over a Snell server
// connection: the request rides with the first payload, records are decoded
// as they arrive, and a connection that ended cleanly goes back to the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/answer_deadline_stream.h"
#include "core/endpoint.h"
#include "core/stream.h"
#include "tunnel/snell/snell_conn.h"

namespace quor {

class SnellPool;

class SnellStream final : public Stream, public ServerReplyAware {
 public:
  static constexpr uint64_t kBufferLimit = 262144;

  SnellStream(std::unique_ptr<SnellConn> conn, std::string userkey, Endpoint target, std::weak_ptr<SnellPool> pool);
  ~SnellStream() override;

  bool serverReplied() const override { return replyReceived_; }
  uint64_t bytesHeard() const override { return heard_; }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  Socket socket() const override;
  Socket pollHandle() const override;
  bool isVirtual() const override;
  void setReadyCallback(ReadyCallback cb) override;
  void setInterest(uint32_t events) override;
  // The proxy's name for the line that says the server cut the transfer.
  void setName(std::string name) { name_ = std::move(name); }

 private:
  bool live() const { return conn_ && conn_->stream; }
  bool sendRequest(snell::ByteSpan payload);
  bool decodeRecords();
  void returnToPool();

  std::unique_ptr<SnellConn> conn_;
  std::string userkey_;
  Endpoint target_;
  std::weak_ptr<SnellPool> pool_;
  bool requestSent_ = false;
  bool endWritten_ = false;
  bool replyReceived_ = false;
  uint64_t heard_ = 0;  // bytes read from the server, whole records or not
  bool failed_ = false;
  bool innerEof_ = false;
  bool endReceived_ = false;
  std::vector<uint8_t> data_;
  uint64_t dataRead_ = 0;
  std::vector<uint8_t> reply_;
  std::string name_;
};

}  // namespace quor

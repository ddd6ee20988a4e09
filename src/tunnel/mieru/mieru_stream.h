// One Mieru session as a Stream over the connection to the server. The
// session opens with the first write or flush (no handshake before the
// stream is handed out); caller bytes travel in sealed data segments, the
// server's segments are opened, its SOCKS-style reply checked, and the
// session bytes handed to read().
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/answer_deadline_stream.h"
#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/stream.h"
#include "tunnel/mieru/mieru_codec.h"
#include "tunnel/mieru/mieru_pattern.h"

namespace quor {

class MieruStream final : public Stream, public ServerReplyAware {
 public:
  static constexpr uint8_t kConnect = 1;
  static constexpr uint8_t kUdpAssociate = 3;
  static constexpr size_t kQueueLimit = 262144;

  // `loop` may be null (no pauses between fragments); a null pattern is the
  // plain default.
  MieruStream(StreamPtr inner, std::string username, std::array<uint8_t, 32> hashedPassword, Endpoint target,
              uint8_t command, mieru::PatternPtr pattern, EventLoop* loop);
  ~MieruStream() override;

  bool serverReplied() const override { return established_; }
  uint64_t bytesHeard() const override { return heard_; }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  Socket socket() const override { return inner_ ? inner_->socket() : kInvalidSocket; }
  Socket pollHandle() const override { return inner_ ? inner_->pollHandle() : kInvalidSocket; }
  bool isVirtual() const override { return inner_ && inner_->isVirtual(); }
  void setReadyCallback(ReadyCallback cb) override {
    if (inner_) inner_->setReadyCallback(std::move(cb));
  }
  void setInterest(uint32_t events) override;
  // The proxy's name for the line that says the server cut the transfer.
  void setName(std::string name) { name_ = std::move(name); }

 private:
  size_t openSession(const uint8_t* data, size_t len);
  bool sendSegment(uint8_t type, std::span<const uint8_t> payload);
  void queueFragments(std::vector<uint8_t> bytes);
  size_t writeData(const uint8_t* data, size_t len);
  Error flushOut();
  IoResult readInner();
  bool parseSegments();
  // Bytes the segment in progress still lacks; 0 at a segment boundary with
  // nothing buffered.
  size_t missingBytes() const;
  bool onPayload(std::span<const uint8_t> bytes);
  void compactInput();
  void reportFailure(Error e);
  bool outputWaiting() const;
  std::string tag() const { return target_.toString(); }

  StreamPtr inner_;
  std::string username_;
  std::array<uint8_t, 32> hashedPassword_;
  Endpoint target_;
  uint8_t command_;
  mieru::PatternPtr pattern_;
  EventLoop* loop_;
  mieru::CipherPtr sendCipher_, recvCipher_;
  uint32_t sessionId_ = 0;
  uint32_t nextSeq_ = 0;
  bool opened_ = false;
  bool failed_ = false;
  bool innerEof_ = false;
  bool established_ = false;
  uint64_t heard_ = 0;  // bytes read from the server, whole segments or not
  bool recvNonceSet_ = false;
  bool diagnosed_ = false;
  std::vector<uint8_t> out_;
  size_t outSent_ = 0;
  std::deque<std::vector<uint8_t>> fragments_;
  size_t fragmentSent_ = 0;
  bool sleeping_ = false;
  uint64_t pauseTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<uint8_t> in_;
  size_t inUsed_ = 0;
  std::vector<uint8_t> data_;
  size_t dataRead_ = 0;
  std::vector<uint8_t> reply_;
  int rxState_ = 0;  // 0 metadata, 1 prefix, 2 payload, 3 suffix, 4 closed
  mieru::Metadata rx_;
  std::string name_;
};

}  // namespace quor

// One AnyTLS session: a TLS connection to the server that carries many
// proxied connections. It sends the authentication preamble and settings,
// shapes its first packets by the padding scheme, multiplexes the streams
// and answers the server's frames. Event-loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/answer_deadline_stream.h"
#include "core/endpoint.h"
#include "core/stream.h"
#include "proxy/anytls/anytls_codec.h"

namespace quor {

class AnyTlsMuxStream;

class AnyTlsSession final {
 public:
  static constexpr size_t kReadChunk = 16384;
  static constexpr uint64_t kStreamRxLimit = 0x40000;
  static constexpr uint64_t kOutLimit = 0x80000;
  static constexpr uint64_t kCompactAt = 0x40000;
  // Heartbeats answered while earlier answers still wait unwritten (a
  // flood, or a server that reads nothing); one more and the session is cut
  // off.
  static constexpr uint64_t kMaxHeartbeatsUnread = 256;
  // Reads from the connection per wake-up before other work gets its turn.
  static constexpr int kReadsPerEvent = 64;
  // After a write to the connection failed, how long the server may stay
  // silent without ending before the session is cut anyway; counted from
  // its last byte, so a server still sending is read to its end.
  static constexpr uint32_t kDrainAfterWriteFailureMs = 10000;

  // Null when the connection can be neither watched nor called back.
  static std::shared_ptr<AnyTlsSession> create(EventLoop& loop, StreamPtr conn, const std::string& password,
                                               anytls::PaddingScheme scheme, uint64_t maxStreams);
  ~AnyTlsSession();
  AnyTlsSession(const AnyTlsSession&) = delete;
  AnyTlsSession& operator=(const AnyTlsSession&) = delete;

  // Null when the session is closed, full or its write fails; `beyondLimit`
  // lets a full session take the stream anyway.
  std::unique_ptr<AnyTlsMuxStream> openStream(const Endpoint& target, bool beyondLimit = false);
  // Ends the session; its open streams then read `reason` once their data
  // is taken (an end for Eof).
  void close(Error reason);
  // The proxy's name for the lines that say the server broke the session off.
  void setName(std::string name) { name_ = std::move(name); }
  bool isIdleFor(uint64_t ms) const;
  // How long the server may stay silent after a write failed (tests shorten it).
  void setDrainBound(uint32_t ms) { drainMs_ = ms; }

  // False too while a session whose write failed reads what is left.
  bool alive() const { return alive_ && !writeFailed_; }
  size_t openStreams() const { return streams_.size(); }
  uint64_t maxStreams() const { return maxStreams_; }
  const anytls::PaddingScheme& scheme() const { return scheme_; }

 private:
  friend class AnyTlsMuxStream;
  AnyTlsSession(EventLoop& loop, StreamPtr conn, anytls::PaddingScheme scheme, uint64_t maxStreams);

  void onEvent(uint32_t events);
  Error processFrames();
  void queueFrame(std::vector<uint8_t> frame);
  void queue(anytls::Cmd cmd, uint32_t id, std::span<const uint8_t> data = {});
  void writePacket(std::span<const uint8_t> packet);
  Error flushWrites();
  void compactWrites();
  void updateInterest();
  void unregister();
  IoResult writeStream(uint32_t id, const void* data, size_t len);
  void sendFin(uint32_t id);
  void endStream(uint32_t id, Error reason = Error::Eof);
  void readFailed(Error e);
  void writeFailed(Error e);
  void armDrainTimer(uint32_t ms);
  void notifySoon();
  void notifyStreams();
  bool readBlocked() const;
  bool answerBegun(uint32_t id) const;
  uint64_t unwritten() const { return outBytes_.size() - writtenTotal_; }

  EventLoop& loop_;
  StreamPtr conn_;
  Socket watchedSocket_ = kInvalidSocket;
  bool isVirtual_ = false;
  bool registered_ = false;
  anytls::PaddingScheme scheme_;
  uint64_t rng_;
  uint32_t packetIndex_ = 0;
  bool paddingActive_ = true;
  bool holdFrames_ = true;
  bool alive_ = true;
  bool readPaused_ = false;
  bool notifyQueued_ = false;
  bool junkReported_ = false;
  bool framesSeen_ = false;
  bool writeFailed_ = false;  // nothing more is written; reads go on to their end
  Error writeError_ = Error::Ok;
  uint64_t drainTimer_ = 0;
  uint32_t drainMs_ = kDrainAfterWriteFailureMs;
  bool repliesFirst_ = false;  // the server answers opens (its settings said so, or it did)
  uint64_t bytesIn_ = 0;       // read from the connection, whole frames or not
  uint64_t lastHeardMs_ = 0;   // when the connection last brought bytes, or the write failed
  uint64_t heartbeatsUnread_ = 0;
  uint64_t maxStreams_;
  uint32_t lastStreamId_ = 0;
  uint64_t idleSince_;
  std::vector<uint8_t> heldFrames_;
  std::vector<uint8_t> outBytes_;
  std::vector<uint64_t> chunkSizes_;
  uint64_t writtenTotal_ = 0;
  uint64_t chunkIndex_ = 0;
  uint64_t chunkWritten_ = 0;
  std::vector<uint8_t> inBytes_;
  std::unordered_map<uint32_t, AnyTlsMuxStream*> streams_;
  std::weak_ptr<AnyTlsSession> self_;
  std::string name_;
};

// One proxied connection inside a session; keeps its session alive.
class AnyTlsMuxStream final : public Stream, public ServerReplyAware {
 public:
  AnyTlsMuxStream(std::shared_ptr<AnyTlsSession> session, uint32_t id) : session_(std::move(session)), id_(id) {}
  ~AnyTlsMuxStream() override;

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  Socket pollHandle() const override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { readyCallback_ = std::move(cb); }
  void setInterest(uint32_t events) override;
  void abortOnClose() override {}

  uint32_t id() const { return id_; }

  // A server of version 2 answers every open before the target speaks; the
  // first byte of that answer is enough, as over a connection of its own.
  bool serverReplied() const override { return heard_ || session_->answerBegun(id_); }
  uint64_t sharedBytes() const override { return session_->bytesIn_; }
  bool repliesFirst() const override { return session_->repliesFirst_; }

 private:
  friend class AnyTlsSession;
  uint64_t unread() const { return rx_.size() - rxOffset_; }

  std::shared_ptr<AnyTlsSession> session_;
  uint32_t id_;
  std::vector<uint8_t> rx_;
  size_t rxOffset_ = 0;
  bool remoteClosed_ = false;
  Error endError_ = Error::Eof;  // what read answers once remoteClosed_ and drained
  bool finSent_ = false;
  bool heard_ = false;  // the server sent a frame of this stream
  uint32_t interest_ = 0;
  ReadyCallback readyCallback_;
};

}  // namespace quor

// TlsStream: TLS over any inner Stream, client or server side, driven step
// by step without blocking; owns the inner stream and one engine connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/stream.h"
#include "transport/tls/splice_control.h"

struct qutls_ctx;
struct qutls_conn;

namespace quor {

class TlsStream final : public Stream {
 public:
  // Ciphertext moves through a buffer of this size on the stack: an idle
  // connection holds none.
  static constexpr size_t kScratch = 16384;
  // Plaintext taken per write: the engine encrypts a whole write into one
  // memory buffer, which is then read out a piece at a time, each read
  // moving what is left; a 10 MB write held the loop for a second.
  static constexpr size_t kMaxWritePlain = 65536;
  // Ciphertext taken per read of the inner stream when a read gathers
  // records for a large buffer: servers that write small records (2 KiB
  // each) otherwise cost a read of the socket per few of them.
  static constexpr size_t kMaxInnerRead = 65536;

  // Without a context, or when the engine refuses the connection or the
  // server name, every operation answers Closed.
  TlsStream(StreamPtr inner, qutls_ctx* ctx, const std::string& serverName, const std::string& sessionKey);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One handshake step: Ok when done, Again while in progress.
  Error handshake();
  // The engine's account of the last failure; empty when it has none (a
  // time-out, a close, a REALITY refusal leave nothing there).
  std::string lastError() const;
  // Words for a handshake that ended with `e`: the engine's account where it
  // has one, else what `e` says.
  std::string failureText(Error e) const;
  std::string alpn() const;
  std::string version() const;
  // Empty without a finished handshake or when the export fails.
  std::vector<uint8_t> exportKeyingMaterial(const std::string& label, size_t len) const;
  // Feeds ciphertext read before this stream existed (a sniffed ClientHello).
  bool injectInput(const uint8_t* data, size_t len);
  int echStatus() const;
  std::vector<uint8_t> echRetryConfigs() const;
  bool realityFailed() const { return realityFailed_; }
  bool hasConnection() const { return conn_ != nullptr; }
  // The first fatal alert the peer sent (server side), -1 for none.
  int alert() const;
  void setSpliceControl(std::shared_ptr<SpliceControl> splice) { splice_ = std::move(splice); }
  // For protocols whose servers always end with close_notify: an end of
  // the connection without it, even between records, is a cut (Proto after
  // the data, one warning), not an end.
  void setTruncationIsError(bool on) { truncationIsError_ = on; }
  // Log tag naming the proxy, "[tls]" by default.
  void setTag(std::string tag) { tag_ = std::move(tag); }
  Stream* inner() const { return inner_.get(); }

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  Socket socket() const override { return inner_ ? inner_->socket() : kInvalidSocket; }
  Socket pollHandle() const override { return inner_ ? inner_->pollHandle() : kInvalidSocket; }
  bool knownPeer(Endpoint& out) const override { return inner_ && inner_->knownPeer(out); }
  bool knownLocal(Endpoint& out) const override { return inner_ && inner_->knownLocal(out); }
  bool isVirtual() const override { return inner_ && inner_->isVirtual(); }
  void setReadyCallback(ReadyCallback cb) override;
  void setInterest(uint32_t events) override;
  // The inner stream resets: over a virtual stream there is no socket here.
  void abortOnClose() override {
    if (inner_) inner_->abortOnClose();
  }

 private:
  Error flushOutput();
  IoResult readInner(size_t want = kScratch);
  void startSpliceRead();
  void reportReadFailure();
  void reportUncleanEnd();

  StreamPtr inner_;
  qutls_conn* conn_ = nullptr;
  std::vector<uint8_t> pendingOut_;
  bool outputBlocked_ = false;
  bool readableHint_ = true;
  bool inputEnded_ = false;
  bool realityFailed_ = false;
  // A failed handshake is final: the REALITY and ECH checks fail a
  // handshake the engine itself finished, and it must carry no data.
  Error failed_ = Error::Ok;
  // The inner stream failed after a read had gathered records: their data
  // went out first, the failure is the next read (a reset, not an end).
  Error heldError_ = Error::Ok;
  std::string tag_ = "[tls]";
  bool cutReported_ = false;
  bool truncationIsError_ = false;
  std::shared_ptr<SpliceControl> splice_;
  bool spliceRead_ = false;
  bool spliceWrite_ = false;
  std::vector<uint8_t> leftover_;
  size_t leftoverPos_ = 0;
};

}  // namespace quor

// Copies bytes both ways between an accepted client stream and its dialed
// remote until both sides have ended, counting them in the connection
// table. An end of one side is passed on as a half-close, so a response
// still in flight reaches a client that finished sending.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_loop.h"
#include "core/monotonic_clock.h"
#include "core/stream.h"
#include "dispatch/socket_splice.h"

namespace quor {

class ConnTable;
class RelayBufferPool;
class TcpStream;
class SocketSplice;

class Relay {
 public:
  using ClosedFn = std::function<void(Relay*)>;

  // Once one side has ended, the relay closes after this long without any
  // byte read or written (a peer that never ends its side must not pin it;
  // one still draining a large response slowly is no such peer).
  static constexpr uint32_t kHalfClosedIdleMs = 60000;
  // How often a client that is to be reset is checked for the bytes still
  // on their way to it.
  static constexpr uint32_t kDeliveryPollMs = 10;
  // How often a remote that is not read while the client has no room is
  // checked for a reset, once the client has taken nothing for as long:
  // its socket is not watched then, and a client that never reads would
  // otherwise never hear of it.
  static constexpr uint32_t kStalledRemoteCheckMs = 1000;
  // Bytes one direction may read in one readiness call; a source with more
  // is served again on a later turn, so a fast transfer never holds the loop.
  static constexpr uint64_t kReadTurnBudget = 262144;
  // A header-first protocol stream (Shadowsocks, Snell, Mieru) sends its
  // request with the client's first bytes; a client that waits for the
  // server to speak first (SMTP, FTP, MySQL) would leave it unsent for good.
  // After this long without a byte from the client the remote is flushed,
  // which sends the request alone. Long enough for a client that speaks
  // first to have its payload ride with the request, short against the
  // time such a client waits for a greeting.
  static constexpr uint32_t kSilentClientFlushMs = 200;

  Relay(EventLoop& loop, StreamPtr client, StreamPtr remote, RelayBufferPool* pool, ClosedFn onClosed);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Settings before start.
  void setConnTable(ConnTable* table, uint64_t id) {
    connTable_ = table;
    connId_ = id;
  }
  uint64_t connId() const { return connId_; }
  void setPreface(std::vector<uint8_t> preface) {
    preface_ = std::move(preface);
    firstPayloadRecorded_ = true;
  }
  void setOnFirstResponse(std::function<void(Stream&)> fn) { onFirstResponse_ = std::move(fn); }

  void setHalfClosedIdleMs(uint32_t ms) { halfClosedIdleMs_ = ms; }

  Error start();
  void close();
  void setReason(std::string_view text);

  bool closed() const { return closed_; }

 private:
  // Pointers and counts first, the flags together after them: a relay
  // lives as long as its connection, idle ones included.
  struct Direction {
    Stream* src = nullptr;
    Stream* dst = nullptr;
    uint8_t* buffer = nullptr;
    uint64_t pending = 0;
    uint64_t written = 0;
    std::unique_ptr<SocketSplice> splice;  // bulk mode between two plain sockets: pending bytes sit in its pipe
    uint32_t capacity = 0;  // of buffer: a relay buffer or a loan, 64 KiB at most
    bool gather = false;  // dst is a TcpStream: pieces in place go out in one call
    bool large = false;
    bool lent = false;  // buffer is dst's own memory (borrowWriteBuffer)
    bool wantLarge = false;
    bool fresh = false;
    bool waitRoom = false;  // dst has no room: nothing is read until it is writable
    bool inPlace = false;  // the pending bytes are still src's, written from its memory
    bool ended = false;  // src reached its end; dst was half-closed
    bool resumePosted = false;  // the budget ran out; a later turn reads on
    bool drained = false;  // the last read emptied the source's socket
  };

  Error subscribe(int side);
  void unsubscribe(int side);
  void updateInterest();
  uint32_t interestOf(int side) const;
  void onReady(int side, uint32_t events);
  void resetClientWhenDelivered();
  // A write to the remote (or its flush) found it failed: what it sent
  // before may still lie unread in its socket, and goes to the client
  // before the reset, as for a failure found by a read.
  void remoteFailed(Error e, std::string note);
  void armSilenceFlush();
  void armDelivery();
  void armStalledRemoteCheck();
  uint64_t clientHeld() const;
  void handleReady(int side, uint32_t events);
  void pump(Direction& d);
  bool flushPending(Direction& d);
  bool flushPreface();
  void noteNoResponse(Error e);
  void releaseBuffer(Direction& d);
  void onSideEnded(Direction& d);
  void closeIfFlushed();
  void readEnded(Direction& d, Error e);
  void pumpSplice(Direction& d);
  void resumeLater(Direction& d);
  bool flushPipe(Direction& d);
  bool flushInPlace(Direction& d);
  // A write to d's destination failed: the relay ends.
  void writeFailed(Direction& d, Error e);
  // Counts n bytes read from d's source.
  void noteRead(Direction& d, uint64_t n);
  void armLinger(uint32_t delayMs);
  void resetSide(int s);
  // Reads and writes both count: a slow reader still taking bytes is active.
  void noteProgress() {
    if (lingering_) lastActivityMs_ = monotonicMs();
  }
  // Output for side s still waits in the relay or inside its stream.
  bool heldFor(int s) const;
  Stream* side(int s) const { return s == 0 ? client_.get() : remote_.get(); }

  EventLoop& loop_;
  StreamPtr client_;
  StreamPtr remote_;
  RelayBufferPool* pool_;
  ClosedFn onClosed_;
  Direction upload_;
  Direction download_;
  std::vector<uint8_t> preface_;
  uint64_t prefaceWritten_ = 0;
  ConnTable* connTable_ = nullptr;
  uint64_t connId_ = 0;
  std::function<void(Stream&)> onFirstResponse_;
  // The remote failed: the client is reset once what was written to it has
  // left (a reset drops what its socket still holds), or when that stalls.
  uint64_t deliverTimer_ = 0;
  uint64_t stalledCheckTimer_ = 0;
  uint64_t clientTaken_ = 0;  // bytes written to the client, ever
  uint64_t clientTakenAtCheck_ = 0;
  uint64_t heldForClient_ = 0;
  uint64_t lastDeliveryMs_ = 0;
  // The remote failed on a write: nothing more goes to it, its last bytes
  // are read and delivered, then the client is reset.
  Error remoteError_ = Error::Ok;
  uint32_t halfClosedIdleMs_ = kHalfClosedIdleMs;
  uint64_t silenceTimer_ = 0;
  std::string endReason_;  // note of the side that ended first
  uint64_t lingerTimer_ = 0;
  uint64_t lastActivityMs_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The Event bits and the flags together, after everything wider: 424
  // bytes make a 432-byte allocation.
  uint8_t interest_[2] = {0, 0};  // last interest given to each side
  // Readiness a stream reported from inside one of the relay's own calls on
  // it, handled once that call is over.
  uint8_t deferred_[2] = {0, 0};
  bool closed_ = false;
  bool closeWhenFlushed_ = false;  // both ends done; a stream still holds queued output
  bool firstPayloadRecorded_ = false;
  bool remoteSpoke_ = false;
  bool reasonSet_ = false;
  bool subscribed_[2] = {false, false};
  bool spliceable_ = false;  // both sides are plain TCP sockets
  bool inReady_ = false;  // in one of the relay's own calls on a stream (deferred_)
  bool resetPending_ = false;  // the remote failed: the client is reset once delivered
  bool remoteFailed_ = false;  // a write to the remote failed
  bool clientSpoke_ = false;  // a byte came from the client (or a preface)
  bool lingering_ = false;  // a side has ended: the idle limit applies
};

}  // namespace quor

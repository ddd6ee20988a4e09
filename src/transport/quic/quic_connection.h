// The client side of one QUIC version 1 connection on ngtcp2 and its
// BoringSSL crypto module, over any Datagram (a UDP socket, or a wrapping
// datagram that reports readiness by callback). It feeds received packets to
// ngtcp2, writes whatever there is to send, keeps ngtcp2's expiry timer armed
// on the loop, and reports connection and stream events either to its raw
// streams (quic_stream.h) or to one QuicApp (the HTTP/3 session). See
// README.md for ownership and the pass structure.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/datagram.h"
#include "core/endpoint.h"
#include "core/error.h"
#include "core/event_loop.h"
#include "transport/quic/refusal_watch.h"

struct ngtcp2_conn;
struct qutls_ctx;
struct qutls_conn;

namespace quor {

class QuicStream;
struct QuicStreamEntry;

// QUIC and HTTP/3 settings of one connection.
struct H3Settings {
  uint32_t streamWindow = 2097152;      // initial_max_stream_data_bidi_local and _uni
  uint32_t connectionWindow = 8388608;  // initial_max_data
  uint64_t maxUniStreams = 8;           // initial_max_streams_uni
  uint32_t idleTimeoutMs = 30000;       // max_idle_timeout
  uint32_t handshakeTimeoutMs = 10000;
  uint32_t keepAliveMs = 15000;         // PING interval once connected; 0 none
  bool datagrams = false;               // advertise max_datagram_frame_size 65535
  uint32_t congestionControl = 0;       // 1 BBR, else CUBIC
  std::string name;                     // for the log tag
  bool h3Datagram = true;               // HTTP/3: offer SETTINGS_H3_DATAGRAM when datagrams is on
  uint32_t settingsTimeoutMs = 5000;    // HTTP/3: wait for the peer's SETTINGS
};

// What the connection reports to its application (the HTTP/3 session).
// Stream callbacks answer nonzero for failure, which fails the ngtcp2 call.
class QuicApp {
 public:
  struct Vec {
    const uint8_t* base;
    size_t len;
  };

  virtual ~QuicApp() = default;
  virtual int onConnected() = 0;
  virtual int onStreamData(int64_t id, const uint8_t* data, size_t len, bool fin) = 0;
  virtual int onAckedStreamData(int64_t id, uint64_t len) = 0;
  virtual int onStreamClose(int64_t id, uint64_t appErrorCode, bool codeSet) = 0;
  virtual int onStreamReset(int64_t id, uint64_t appErrorCode) = 0;
  virtual int onStopSending(int64_t id, uint64_t appErrorCode) = 0;
  virtual int onStreamUnblocked(int64_t id) = 0;
  // Vectors filled (negative: failure); an id below 0 means nothing to send.
  virtual int nextStreamData(int64_t& id, bool& fin, Vec* vecs, size_t cap) = 0;
  virtual int onStreamDataWritten(int64_t id, size_t len) = 0;
  virtual void blockStream(int64_t id) = 0;
  virtual void shutdownStreamWrite(int64_t id) = 0;
  virtual void dispatchEvents() = 0;
  virtual void onClosed(Error e) = 0;
  // Streams the application still uses; while there are, a silent peer is probed.
  virtual bool hasOpenStreams() const = 0;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
 public:
  using ConnectHandler = std::function<void(Error)>;
  using DatagramHandler = std::function<void(std::span<const uint8_t>)>;

  // Unacknowledged outgoing bytes a raw stream may hold.
  static constexpr uint64_t kMaxUnacked = 2097152;
  // While streams or flows are open, a peer silent this long gets a PING, so
  // that a dead one is noticed in seconds rather than at the idle time-out.
  static constexpr uint32_t kBusyProbeMs = 2000;
  static constexpr size_t kDatagramQueue = 256;
  static constexpr size_t kReadsPerPass = 64;
  // A peer's burst waits in the kernel while the loop is busy elsewhere;
  // the usual 208 KiB default overflows within milliseconds at full speed,
  // and a lost packet costs DATAGRAM users (IP tunnels) the packet itself.
  static constexpr int kSocketReceiveBuffer = 4 << 20;

  // Null when the datagram, context or handler is missing, the peer has no
  // address, or set-up fails (the datagram is then destroyed). The first
  // flight has left on success; the handler runs later, exactly once: Ok when
  // the handshake is done, the error that ended the attempt, or Closed (from
  // a posted task) when the connection is destroyed first.
  static std::shared_ptr<QuicConnection> create(EventLoop& loop, DatagramPtr datagram, const Endpoint& peer,
                                                qutls_ctx* ctx, const std::string& serverName,
                                                H3Settings settings, ConnectHandler handler);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Assigned by the owner after creation, cleared before it goes away.
  QuicApp* app = nullptr;
  // Lives as long as the connection (a shared TLS context, a user's object).
  std::shared_ptr<void> anchor;

  bool alive() const { return alive_; }
  bool handshakeDone() const { return handshakeDone_; }
  Error closeError() const { return closeError_; }
  // Streams still open when the connection ended (their reads fail).
  size_t streamsCut() const { return streamsCut_; }
  // The server rejected ECH and its retry configs now sit in the context.
  bool echRetryReady() const { return echRetryReady_; }
  std::string alpn() const;
  const std::string& tag() const { return tag_; }
  const H3Settings& settings() const { return settings_; }
  Socket pollSocket() const;

  void setAppError(uint64_t code) {
    appErrorCode_ = code;
    appErrorSet_ = true;
  }
  // -1 when closed, before the handshake, or at the peer's stream limit.
  int64_t openBidiStreamId();
  // -1 when closed or refused; the handshake need not be done.
  int64_t openUniStreamId();
  // Gives receive credit back to the stream and the connection.
  void consume(int64_t id, uint64_t n);
  void consumeConnection(uint64_t n);
  void shutdownStream(int64_t id, uint64_t code);
  void shutdownStreamRead(int64_t id, uint64_t code);
  void shutdownStreamWrite(int64_t id, uint64_t code);
  // Sends CONNECTION_CLOSE with an application error code and ends.
  void closeApp(uint64_t code);
  // A write and dispatch pass on the next loop turn.
  void driveSoon();

  // Raw bidirectional streams; null when closed, before the handshake or at
  // the peer's stream limit.
  std::unique_ptr<QuicStream> openBidiStream();
  // Raw streams the connection still holds (open, or closing on the wire).
  size_t rawStreamCount() const { return streams_.size(); }
  // Closed, Config (no DATAGRAM support), Mem (too large) or Ok (queued).
  Error sendDatagram(std::span<const uint8_t> payload);
  bool datagramsUsable() const;
  // Replaces the handler; an empty one stops reception too.
  void setDatagramHandler(DatagramHandler handler) { datagramHandler_ = std::move(handler); }
  size_t queuedDatagrams() const { return sendDatagrams_.size(); }
  // Received datagrams dropped: no handler was set, or the queue was full.
  uint64_t droppedDatagrams() const { return droppedDatagrams_; }
  // Datagram flows the owner keeps on this connection; they count as open
  // streams when deciding to probe a silent peer.
  void setFlows(size_t n) { flows_ = n; }
  // Whether the socket is tied to the peer, so refusals reach the connection.
  bool peerConnected() const { return peerConnected_; }

 private:
  friend class QuicStream;
  struct Callbacks;
  struct PathBlock;
  struct Private {};

 public:
  QuicConnection(Private, EventLoop& loop, DatagramPtr datagram, const Endpoint& peer, H3Settings settings);

 private:
  bool init(qutls_ctx* ctx, const std::string& serverName);
  void onReady(uint32_t events);
  void readPackets();
  Error writePackets();
  Error resendPending();
  void armTimer();
  void onTimer();
  void dispatch();
  void updateWatch();
  void closeWithError(int libErr, Error e);
  bool peerRefused();
  void tuneKeepAlive();
  void declareClosed(Error e);
  void sendConnectionClose();
  uint64_t now() const;

  // Raw streams (quic_stream.cc).
  QuicStreamEntry* entry(int64_t id);
  bool streamHasData(const QuicStreamEntry& s) const;
  size_t streamVecs(const QuicStreamEntry& s, QuicApp::Vec* vecs, size_t cap, bool& fin) const;
  uint32_t streamReadiness(const QuicStream& s);
  IoResult streamRead(QuicStream& s, void* buf, size_t len);
  IoResult streamWrite(QuicStream& s, const void* data, size_t len);
  Error streamShutdownWrite(QuicStream& s);
  void streamGone(QuicStream& s);
  void dispatchStreams();
  void deliverDatagrams();
  int rawStreamData(QuicStreamEntry& e, const uint8_t* data, size_t len, bool fin);
  void rawAcked(QuicStreamEntry& e, uint64_t offset, uint64_t len);
  void rawClosed(int64_t id, uint64_t code, bool codeSet);

  EventLoop& loop_;
  DatagramPtr datagram_;
  Endpoint peer_;
  H3Settings settings_;
  std::string tag_;
  qutls_ctx* tlsContext_ = nullptr;
  bool echRetryReady_ = false;
  ngtcp2_conn* conn_ = nullptr;
  qutls_conn* tls_ = nullptr;
  std::unique_ptr<PathBlock> path_;
  bool alive_ = true;
  bool handshakeDone_ = false;
  bool connectReported_ = false;
  bool inWrite_ = false;
  bool inReadyPass_ = false;
  bool driveRequested_ = false;
  bool driveScheduled_ = false;
  bool virtualDatagram_ = false;
  bool wantWrite_ = false;
  bool watched_ = false;
  bool peerConnected_ = false;
  size_t flows_ = 0;
  // The keep-alive interval ngtcp2 has now; UINT32_MAX before the handshake.
  uint32_t keepAliveApplied_ = UINT32_MAX;
  RefusalWatch refusals_;
  Error closeError_ = Error::Ok;
  size_t streamsCut_ = 0;
  int closeLibErr_ = 0;
  uint64_t appErrorCode_ = 0;
  bool appErrorSet_ = false;
  ConnectHandler connectHandler_;
  DatagramHandler datagramHandler_;
  std::unordered_map<int64_t, std::unique_ptr<QuicStreamEntry>> streams_;
  std::deque<std::vector<uint8_t>> sendDatagrams_;
  std::deque<std::vector<uint8_t>> receivedDatagrams_;
  uint32_t datagramMisses_ = 0;
  uint64_t droppedDatagrams_ = 0;
  std::vector<uint8_t> sendBuffer_;
  std::vector<uint8_t> pendingPacket_;
  std::vector<uint8_t> receiveBuffer_;
  uint64_t timerId_ = 0;
  uint64_t armedExpiry_ = 0;
  uint64_t driveTimer_ = 0;
};

}  // namespace quor

// One HTTP/3 client connection on nghttp3 over a QuicConnection, whose
// QuicApp it is. Usable once the QUIC handshake is done, the control and
// QPACK streams are bound and the server's SETTINGS arrived; it turns each
// HttpRequest into an H3Stream (extended CONNECT when the server allows it),
// routes HTTP datagrams to their streams, and drains and closes.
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
#include "core/event_loop.h"
#include "transport/http/http_transport.h"
#include "transport/quic/quic_connection.h"
#include "transport/quic/quic_stream_buffer.h"

struct nghttp3_conn;

namespace quor {

class H3Stream;

// Request stream state, owned by the session so that library events still
// find it after the user destroyed the H3Stream.
struct H3StreamEntry : QuicStreamBuffer {  // chunks: the request body
  int64_t id = -1;
  H3Stream* stream = nullptr;  // null once destroyed
  uint32_t status = 0;
  bool responseReady = false;
  bool responsePending = false;
  h1::HeaderList headers;
  uint64_t ackedBytes = 0;
  uint64_t handedOffset = 0;
  bool deferred = false;
};

class H3Session final : public HttpTransport, public QuicApp, public std::enable_shared_from_this<H3Session> {
 public:
  using ConnectHandler = std::function<void(Error)>;

  static constexpr uint64_t kNoError = 0x100;
  static constexpr uint64_t kInternalError = 0x102;
  static constexpr uint64_t kRequestCancelled = 0x10c;
  static constexpr uint64_t kMaxUnacked = 2097152;

  // Null when the handler is empty or set-up fails (the handler then never
  // runs). Otherwise the handler runs later, exactly once: Ok when usable,
  // else the error; Closed (posted) when the session is destroyed first.
  static std::shared_ptr<H3Session> connect(EventLoop& loop, DatagramPtr datagram, const Endpoint& server,
                                            qutls_ctx* ctx, const std::string& serverName, H3Settings settings,
                                            ConnectHandler handler);
  ~H3Session() override;
  H3Session(const H3Session&) = delete;
  H3Session& operator=(const H3Session&) = delete;

  HttpExchangePtr request(const HttpRequest& req) override;
  bool isUsable() const override;
  bool isDraining() const override { return draining_; }
  uint64_t activeCount() const override { return streamsOpened_; }
  // No new streams; closes once the last open stream is gone.
  void drain() override;

  std::unique_ptr<H3Stream> openStream(const HttpRequest& req);
  size_t openStreamCount() const;
  // CONNECTION_CLOSE with H3_NO_ERROR.
  void close();
  bool peerAllowsExtendedConnect() const { return peerConnectProtocol_; }
  bool peerAllowsDatagrams() const { return peerH3Datagram_; }
  const std::shared_ptr<QuicConnection>& quic() const { return quic_; }
  const std::string& tag() const { return tag_; }

  // Called once when the connection becomes unusable after a finished connect.
  std::function<void(Error)> closeHandler;

  // QuicApp.
  int onConnected() override;
  int onStreamData(int64_t id, const uint8_t* data, size_t len, bool fin) override;
  int onAckedStreamData(int64_t id, uint64_t len) override;
  int onStreamClose(int64_t id, uint64_t appErrorCode, bool codeSet) override;
  int onStreamReset(int64_t id, uint64_t appErrorCode) override;
  int onStopSending(int64_t id, uint64_t appErrorCode) override;
  int onStreamUnblocked(int64_t id) override;
  int nextStreamData(int64_t& id, bool& fin, Vec* vecs, size_t cap) override;
  int onStreamDataWritten(int64_t id, size_t len) override;
  void blockStream(int64_t id) override;
  void shutdownStreamWrite(int64_t id) override;
  void dispatchEvents() override;
  void onClosed(Error e) override;
  bool hasOpenStreams() const override;

 private:
  friend class H3Stream;
  struct Callbacks;
  struct Private {};

 public:
  H3Session(Private, EventLoop& loop, H3Settings settings);

 private:
  bool initH3();
  void onQuicConnected(Error e);
  void onSettingsTimeout();
  void finishConnect(Error e);
  int fail(int libErr);
  H3StreamEntry* entry(int64_t id);
  void onHttpDatagram(std::span<const uint8_t> payload);
  void sniffPeerSettings(int64_t id, const uint8_t* data, size_t len);
  void dispatchStreamEvents();
  uint32_t readiness(int64_t id);
  void streamGone(H3Stream& s);

  EventLoop& loop_;
  H3Settings settings_;
  std::string tag_;
  std::shared_ptr<QuicConnection> quic_;
  nghttp3_conn* h3_ = nullptr;
  bool streamsBound_ = false;
  bool peerSettings_ = false;
  bool peerConnectProtocol_ = false;
  bool peerH3Datagram_ = false;
  bool quicConnected_ = false;
  bool draining_ = false;
  bool connectFinished_ = false;
  bool closeReported_ = false;
  uint64_t settingsTimer_ = 0;
  uint64_t streamsOpened_ = 0;
  ConnectHandler connectHandler_;
  std::unordered_map<int64_t, std::unique_ptr<H3StreamEntry>> streams_;
  bool peerSettingsSeen_ = false;
  std::unordered_map<int64_t, std::vector<uint8_t>> sniff_;  // heads of the server's unidirectional streams
};

}  // namespace quor

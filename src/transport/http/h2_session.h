// The client side of one HTTP/2 connection over any connected Stream (TLS
// with ALPN "h2", or prior knowledge), on nghttp2. It pumps bytes between the
// stream and the library, keeps the connection alive with PINGs, declares a
// silent peer dead at the PING deadline, closes itself when idle and fails
// every open stream with one Error when the connection ends. See README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/stream.h"
#include "transport/http/http_transport.h"

struct nghttp2_session;

namespace quor {

class H2Stream;

struct H2Settings {
  uint32_t streamWindow = 2097152;        // SETTINGS_INITIAL_WINDOW_SIZE (not browser-like)
  uint32_t connectionWindow = 8388608;    // applied above 65535 (not browser-like)
  uint32_t maxConcurrentStreams = 1000;   // sent (not browser-like); the peer's limit assumed until its SETTINGS
  uint32_t pingIntervalMs = 45000;        // 0: no keepalive PING and no reuse probe
  uint32_t pingTimeoutMs = 15000;
  uint32_t reuseProbeIdleMs = 3000;       // receive silence before a probe PING on reuse; 0 off
  uint32_t reuseProbeDeadlineMs = 5000;   // 0 off
  uint32_t idleCloseMs = 300000;          // without any stream; 0 never
  bool browserLike = false;               // the SETTINGS and connection window a browser sends
  uint32_t paddedFrames = 0;              // DATA frames per stream that carry random padding
  uint32_t pingJitterMs = 0;              // up to this much is added to each PING interval
  std::string name;                       // for the log tag
};

class H2Session final : public HttpTransport, public std::enable_shared_from_this<H2Session> {
 public:
  // Values of the browser-like first SETTINGS frame and connection window.
  static constexpr uint32_t kBrowserHeaderTable = 65536;
  static constexpr uint32_t kBrowserStreamWindow = 6291456;
  static constexpr uint32_t kBrowserMaxHeaderList = 262144;
  static constexpr uint32_t kBrowserConnectionWindow = 15728640;

  // Null when the stream is null or the session cannot start (the stream is then destroyed).
  static std::shared_ptr<H2Session> create(EventLoop& loop, StreamPtr transport, H2Settings settings);
  ~H2Session() override;
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  HttpExchangePtr request(const HttpRequest& req) override;
  bool isUsable() const override { return alive_; }
  bool isDraining() const override { return draining_; }
  uint64_t activeCount() const override { return streamsOpened_; }
  // Sends GOAWAY and takes no new streams; open streams run to their end,
  // then the connection closes.
  void drain() override;

  // Null when the session is dead or draining, an extended CONNECT is not
  // allowed, or the library refuses the request.
  std::unique_ptr<H2Stream> openStream(const HttpRequest& req);
  bool peerAllowsExtendedConnect() const;
  uint32_t peerMaxConcurrentStreams() const;
  size_t openStreamCount() const { return streams_.size(); }
  // Before reusing a session that has been silent: a PING with a short deadline.
  void probeBeforeReuse();
  // Ends the connection at once; every open stream reports e.
  void killAll(Error e);
  // killAll from a task of its own: for a failure found inside a stream's
  // read or write, whose caller must hear of it only after that call (a
  // ready callback from inside the read re-entered the reader, which then
  // read over the bytes that read was handing it).
  void killSoon(Error e);

  const std::string& tag() const { return tag_; }
  const H2Settings& settings() const { return settings_; }

  // The peer's first SETTINGS frame arrived.
  bool peerSettingsReceived = false;
  // Called once, from a posted task, after the peer's first SETTINGS frame.
  std::function<void()> onPeerSettings;
  // Called once, from a posted task, after the connection ended, with the
  // error that ended it.
  std::function<void(Error)> onClosed;

 private:
  friend class H2Stream;
  struct Callbacks;
  struct Private {};

 public:
  H2Session(Private, EventLoop& loop, StreamPtr transport, H2Settings settings);

 private:
  bool init();
  Error sendPending();
  Error recvAll();
  // Follows the frame headers of the received bytes, so that an end inside a
  // frame (lost data) is told from one between frames.
  void followFrames(const uint8_t* p, size_t n);
  void onReady(uint32_t events);
  // Reads on from a 0 ms timer after a wake-up that used up its reads.
  void resumeSoon();
  void updateInterest();
  void dispatchStreamEvents();
  void armTimer();
  void onTimer();
  uint32_t nextPingInterval() const;
  H2Stream* findStream(int32_t id) const;
  void streamGone(H2Stream* s);

  EventLoop& loop_;
  StreamPtr transport_;
  H2Settings settings_;
  std::string tag_;
  nghttp2_session* lib_ = nullptr;
  Socket watched_ = kInvalidSocket;
  uint32_t watchedInterest_ = 0;
  bool virtualTransport_ = false;
  bool alive_ = true;
  bool draining_ = false;
  std::vector<uint8_t> out_;
  size_t outOff_ = 0;
  std::map<int32_t, H2Stream*> streams_;
  uint64_t streamsOpened_ = 0;
  uint64_t idleSince_ = 0;
  uint64_t lastReceive_ = 0;
  bool killPosted_ = false;
  size_t frameHeadHave_ = 0;  // bytes of the current 9-byte frame header received
  uint32_t frameLen_ = 0;
  uint32_t frameLeft_ = 0;    // payload bytes of the current frame still to come
  uint64_t pingSentAt_ = 0;
  uint64_t pingDeadline_ = 0;
  uint64_t timer_ = 0;
  uint64_t resumeTimer_ = 0;
  uint32_t pingInterval_ = 0;
};

}  // namespace quor

// One xhttp session as a virtual Stream: reads come from the body of one
// long response (the download), writes leave as request bodies (the upload).
// packet-up: a GET plus numbered POSTs of known length (xhttp_packet_up.cc);
// stream-up: the GET plus one open-ended POST; stream-one: one POST whose
// response is the download. Loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_loop.h"
#include "core/stream.h"
#include "transport/http/http_transport.h"
#include "transport/xhttp/xhttp_dialer.h"
#include "transport/xhttp/xhttp_options.h"

namespace quor {

// One packet-up POST.
struct XhttpPost {
  HttpExchangePtr exchange;
  std::vector<uint8_t> body;
  uint64_t written = 0;
  bool bodyDone = false;
  bool responseLogged = false;
  uint64_t seq = 0;
};

class XhttpStream final : public Stream {
 public:
  enum class Leg { Upload, Download };

  XhttpStream(EventLoop& loop, XhttpDialer* dialer, XhttpConnPtr conn, XhttpOptions options, std::string authority,
              std::optional<std::pair<XhttpOptions, std::string>> download = std::nullopt,
              XhttpConnPtr downloadConn = nullptr);
  ~XhttpStream() override;
  XhttpStream(const XhttpStream&) = delete;
  XhttpStream& operator=(const XhttpStream&) = delete;

  // Sends the session's first requests; false when the connections cannot
  // take them.
  bool start();

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override { return 0; }
  Socket socket() const override { return kInvalidSocket; }
  Socket pollHandle() const override;
  bool isVirtual() const override { return true; }
  void setReadyCallback(ReadyCallback cb) override { readyCallback_ = std::move(cb); }
  void setInterest(uint32_t events) override;

  HttpRequest buildRequest(const std::string& method, const std::string& path, bool hasBody,
                           std::optional<uint64_t> contentLength, Leg leg);

  // The dialer's answer to a packet-up connection switch (null: none).
  void onUploadConn(XhttpConnPtr conn);

  void setDialerAlive(std::shared_ptr<bool> alive) { dialerAlive_ = std::move(alive); }
  void clearDialer() { dialer_ = nullptr; }

  XhttpMode mode() const { return mode_; }
  const std::string& sessionId() const { return sessionId_; }
  bool failed() const { return failed_; }
  Error error() const { return error_; }
  bool split() const { return split_; }
  uint64_t maxPostBytes() const { return maxPostBytes_; }
  uint32_t postIntervalMs() const { return postIntervalMs_; }

 private:
  void fail(Error code, const std::string* text);
  void fail(Error code, const std::string& text) { fail(code, &text); }
  void onDownHeaders();
  void onMainEvent(uint32_t events);
  void onUploadEvent(uint32_t events);
  void notify(uint32_t events);
  bool connReady(const XhttpConnPtr& c) const;

  // packet-up (xhttp_packet_up.cc)
  IoResult writePacketUp(const uint8_t* data, size_t len);
  void flushChunk(bool force);
  void armIntervalTimer(uint64_t delayMs);
  void continuePost();
  void reapPosts();
  bool tooManyPosts() const;
  void onPostResponse();
  void onPostEvent(uint32_t events);
  void requestUploadConn();
  void switchUploadConn();  // requestUploadConn, unless too many switches found no taker
  void writableNotification();
  void drawPostLimits();

  EventLoop& loop_;
  XhttpDialer* dialer_;
  std::shared_ptr<bool> dialerAlive_;
  XhttpConnPtr conn_;
  XhttpConnPtr uploadConn_;
  XhttpConnPtr uploadCountRef_;
  XhttpOptions options_;
  XhttpMode mode_;
  std::string authority_;
  bool split_ = false;
  XhttpOptions downloadOptions_;
  std::string downloadAuthority_;
  std::string downloadPath_, downloadQuery_;
  uint64_t rng_;
  std::string sessionId_;
  std::string uploadPath_, uploadQuery_;
  HttpExchangePtr mainExchange_;
  HttpExchangePtr uploadExchange_;
  bool downReady_ = false;
  bool counted_ = false;
  bool failed_ = false;
  Error error_ = Error::Ok;
  bool writeShut_ = false;
  uint64_t startMs_ = 0;
  bool firstDataLogged_ = false;
  ReadyCallback readyCallback_;
  uint32_t interest_ = 0;

  std::vector<uint8_t> uploadBuffer_;
  uint64_t maxPostBytes_ = 0;
  uint32_t postIntervalMs_ = 0;
  std::unique_ptr<XhttpPost> inFlightPost_;
  std::deque<std::unique_ptr<XhttpPost>> outstandingPosts_;
  uint64_t nextSeq_ = 0;
  uint64_t lastPostMs_ = 0;
  uint64_t timerId_ = 0;
  bool waitingForConn_ = false;
  // The upload connection was handed out for this stream and carries no
  // POST of it yet: that hand-out was for the next POST, so its spent
  // usesLeft does not send the POST on to yet another connection.
  bool freshUploadConn_ = true;
  uint32_t uploadSwitches_ = 0;  // connections switched to since the last POST

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quor

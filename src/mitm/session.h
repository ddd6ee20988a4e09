// One client connection taken over by the MITM engine: TLS terminated with
// a minted certificate (or plain HTTP), HTTP/1.1 parsed request by request,
// each request decided through the hooks, sent to the origin over a new or
// kept connection, and the response relayed (or buffered for a body job).
// Loop thread only; body jobs run on the BodyJobs worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/log_throttle.h"
#include "core/stream.h"
#include "mitm/hooks.h"
#include "transport/http/h1_body.h"
#include "transport/http/h1_message.h"

struct qutls_ctx;

namespace quor {
class TlsStream;
}

namespace quor::mitm {

class BodyJobs;
class H2Front;
class H2Upstream;

class Session {
 public:
  // A session that moves no byte either way for this long while it waits
  // on the network is ended: long polls and slow origins stay well within.
  static constexpr uint32_t kIdleTimeoutMs = 300000;
  static constexpr uint32_t kHandshakeTimeoutMs = 10000;

  struct Config {
    qutls_ctx* serverCtx = nullptr;    // null: plain-HTTP take-over
    qutls_ctx* upstreamCtx = nullptr;  // null in plain mode
    std::string host;                  // lower case
    Endpoint target;                   // only its port is used
    BodyJobs* jobs = nullptr;
    bool decrypted = false;            // the client stream is already decrypted (one HTTP/2 stream)
    uint32_t idleTimeoutMs = kIdleTimeoutMs;
    uint32_t handshakeTimeoutMs = kHandshakeTimeoutMs;
    // Holds back repeats of the handshake time-out line; null: one of the process's own.
    LogThrottle* throttle = nullptr;
  };
  using OnClose = std::function<void(Session*)>;

  enum class State : int32_t {
    ClientHandshake = 0,
    ReadHead = 1,
    AwaitDecision = 2,
    BufferRequestBody = 3,
    RequestBodyJob = 4,
    AwaitRequestBodyEdit = 5,
    Dialing = 6,
    UpstreamHandshake = 7,
    Exchange = 8,
    Tunnel = 9,
    Closing = 10,
    Http2 = 11,  // the client chose HTTP/2: the front carries every stream
  };
  enum class Resp : int32_t {
    ReadResponseHead = 0,
    AwaitResponseEdit = 1,
    StreamResponseBody = 2,
    BufferResponseBody = 3,
    ResponseBodyJob = 4,
    AwaitResponseBodyEdit = 5,
    ResponseDone = 6,
  };

  static constexpr uint64_t kBodyLimit = 10485760;
  static constexpr size_t kBackPressureBytes = 16384;

  Session(EventLoop& loop, StreamPtr client, std::vector<uint8_t> firstBytes, Config config, Hooks hooks,
          OnClose onClose);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Error start();
  void close();

  State state() const { return state_; }
  const std::string& host() const { return cfg_.host; }
  bool closed() const { return closed_; }
  // Bytes the session holds in its buffers and in an HTTP/2 origin adapter,
  // body buffering aside.
  size_t heldBytes() const;

 private:
  using Alive = std::weak_ptr<bool>;
  // Body-job continuation: received bytes, count, result, error.
  using JobDone = void (Session::*)(std::string, uint64_t, std::string, std::string);

  bool tls() const { return cfg_.serverCtx != nullptr || cfg_.decrypted; }
  void startHttp2Front();
  void scheduleDrive();
  void drive();
  bool step();
  bool readClient();
  bool readUpstream();
  bool flushClient();
  bool flushUpstream();
  void lingerDrain();
  void subscribeClient();
  bool subscribeUp();
  void unsubscribeClient();
  void unsubscribeUp();
  void updateInterest();
  bool wantsClientRead() const;
  bool wantsUpstreamRead() const;
  size_t clientOutBacklog() const { return clientOut_.size() - clientOutSent_; }
  size_t upOutBacklog() const { return upOut_.size() - upOutSent_; }
  void dialUp();
  void onDialed(Result<StreamPtr> result);
  void onUpstreamReady();
  bool switchUpstreamToH2();
  void dropUpstream();
  void failUpstream(const std::string& text);
  void sendError(int32_t status, const std::string& message);
  void writeLocalResponse(int32_t status, const std::string& reason, h1::HeaderList headers, const std::string& body,
                          bool close);
  void finishRequest(int32_t status, bool synthesized);
  void addNote(const std::string& text);
  std::string buildUrl() const;
  void countBody(bool requestSide, std::string_view bytes);
  void armHandshakeTimer();
  void cancelTimer(uint64_t& id);

  // Request and response steps.
  bool stepReqHead();
  void onDecision(Decision d);
  void forwardRequest();
  bool forwardRequestBody();
  bool stepResp();
  void beginResponse(h1::Response resp, h1::BodyFraming framing);
  void endExchange();
  void writeResponseHead(const h1::Response& resp);
  void armIdleTimer(uint32_t ms);
  void onIdleTimer();
  bool waitsOnItself() const;

  // Body processing.
  void setUpRequestBody();
  bool canBufferRequestBody(uint64_t limit, std::string& reason) const;
  bool stepBufferRequestBody();
  void runReqHook(std::string body, bool hasBody);
  void onReqBodyRewritten(std::string received, uint64_t n, std::string result, std::string error);
  void applyRequestBodyEdit(BodyEdit edit);
  bool chooseResponseBody(const h1::Response& resp, const h1::BodyFraming& framing);
  bool canBufferResponseBody(const h1::Response& resp, const h1::BodyFraming& framing, bool forScript,
                             std::string& reason) const;
  bool bufferResponseBody();
  void abandonBuffering(const std::string& reason);
  void startBodyJob();
  void onRespBodyRewritten(std::string received, uint64_t n, std::string result, std::string error);
  void onRespBodyDecoded(std::string received, uint64_t n, std::string decoded, std::string error);
  void onResponseEdit(ResponseEdit edit);
  void applyResponseBodyEdit(BodyEdit edit, bool buffered);
  void postBodyJob(bool chunked, std::string encoding, uint64_t limit, BodyTransform transform, JobDone done);
  void releaseBodyBuffer();
  void sendHeldResponse(std::string_view body);

  EventLoop& loop_;
  Config cfg_;
  Hooks hooks_;
  OnClose onClose_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  StreamPtr client_;
  TlsStream* clientTls_ = nullptr;
  std::unique_ptr<H2Front> front_;
  bool clientSubscribed_ = false;
  StreamPtr up_;
  TlsStream* upTls_ = nullptr;
  H2Upstream* upH2_ = nullptr;  // up_, when the origin speaks HTTP/2
  bool upSubscribed_ = false;
  std::string upOutbound_;
  bool reused_ = false;
  bool retried_ = false;
  uint64_t upGen_ = 0;

  std::string clientIn_, upIn_, clientOut_, upOut_;
  size_t clientOutSent_ = 0, upOutSent_ = 0;
  bool clientEnd_ = false, upEnd_ = false;
  bool upFailed_ = false;  // the upstream ended by an error, not an end of stream
  h1::HeadScanner reqScan_{65536, 0}, respScan_{65536, 0};

  h1::Request req_;
  h1::BodyFraming reqFraming_;
  h1::BodyDecoder reqDecoder_;
  std::string reqHeadText_;
  std::string url_;
  std::string note_;
  std::string reqOutbound_;

  BodyTransform reqRewrite_, respRewrite_;
  BodyScript reqScript_, respScript_;
  std::string respLabel_;
  uint64_t respLimit_ = kBodyLimit;
  h1::Response held_;
  h1::BodyFraming heldFraming_;
  h1::BodyDecoder respDecoder_;
  std::string bodyBuf_;
  uint64_t reserved_ = 0;

  bool inRequest_ = false;
  bool reqBodyComplete_ = true;
  bool clientKeepAlive_ = true;
  bool upKeepAlive_ = true;
  bool mustClose_ = false;
  bool respBytesSeen_ = false;
  bool respStarted_ = false;

  int32_t status_ = 0;
  uint64_t startMono_ = 0, startWall_ = 0;
  h1::HeaderList respHeadersLog_;
  uint64_t reqBodyBytes_ = 0, respBodyBytes_ = 0;
  std::shared_ptr<CapturedBodies> bodies_;

  uint64_t reqGen_ = 0, respGen_ = 0;
  uint64_t handshakeTimer_ = 0, driveTimer_ = 0, lingerTimer_ = 0;
  uint64_t idleTimer_ = 0;
  uint64_t lastMovedMs_ = 0;  // the last byte read or written, either side
  bool lingering_ = false;
  bool closed_ = false;
  State state_;
  Resp resp_ = Resp::ReadResponseHead;
};

// The standard reason phrase of the statuses the session itself sends; empty
// for any other.
std::string reasonPhrase(int32_t status);
// "{} B", "{:.1f} KB" or "{:.1f} MB".
std::string formatSize(uint64_t n);

// The URL with every query value replaced, for debug lines.
std::string redactUrlQuery(std::string_view url);

}  // namespace quor::mitm

// The asynchronous HTTP/1.1 client for the system's own fetches (rule sets,
// subscriptions, DNS over HTTPS, scripts, latency tests) over any Dialer.
// Bodies are streamed to the caller's data callback, never held; redirects
// are followed, keep-alive connections pooled per dialer and origin, every
// exchange bounded by one time-out. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dialer.h"
#include "core/event_loop.h"
#include "transport/http/h1_headers.h"

namespace quor {

// Per-request options of HttpClient.
struct HttpClientOptions {
  std::string userAgent;                    // empty: "quor/1.0"
  std::vector<std::string> captureHeaders;  // lower-case names copied into Response::headers
  uint32_t timeoutMs = 0;                   // the whole exchange; 0 means 15000
  bool probe = false;                       // two rounds on one connection, see Response::rttMs
  bool followRedirects = true;
  bool keepAlive = false;                   // ask for keep-alive and use the idle pool
  h1::HeaderList requestHeaders;
  bool keepHeaderList = false;              // every response header in Response::headerList
  uint64_t maxBodyBytes = 0;                // 0: no limit
  bool truncateAtLimit = false;             // at the limit deliver what fits and succeed
  bool skipBodyUnlessSuccess = false;       // finish at the head unless 2xx
};

// The outcome of one exchange; the body itself went to the data callback.
struct HttpClientResponse {
  int32_t status = 0;
  uint64_t bodyBytes = 0;
  std::map<std::string, std::string> headers;
  uint32_t connectMs = 0;         // dial and handshake; about 0 for a pooled connection
  std::optional<uint32_t> rttMs;  // the probe's second round on the warm connection
  h1::HeaderList headerList;
};

class HttpClient {
 public:
  using Options = HttpClientOptions;
  using Response = HttpClientResponse;

  using DataCallback = std::function<void(std::span<const uint8_t>)>;
  using DoneCallback = std::function<void(Result<Response>)>;

  static constexpr uint32_t kDefaultTimeoutMs = 15000;
  static constexpr size_t kMaxHead = 16384;
  static constexpr size_t kMaxIdlePerKey = 4;
  static constexpr int kMaxRedirects = 5;

  explicit HttpClient(EventLoop& loop);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The dialer must outlive every exchange started on it. onDone runs once,
  // after the call returns (before it, only for an invalid URL), and never
  // after the client is destroyed.
  void get(Dialer& dialer, std::string_view url, DataCallback onData, DoneCallback onDone, Options options = {});
  void post(Dialer& dialer, std::string_view url, std::string contentType, std::span<const uint8_t> body,
            DataCallback onData, DoneCallback onDone, Options options = {});
  void request(Dialer& dialer, std::string method, std::string_view url, std::string contentType,
               std::span<const uint8_t> body, DataCallback onData, DoneCallback onDone, Options options = {});

  // Closes every parked keep-alive connection.
  void closeIdle();
  size_t idleCount() const;

  uint32_t idleTimeoutMs = 30000;

 private:
  struct Exchange;
  struct IdleConn {
    uint64_t id;
    StreamPtr stream;
    uint64_t timerId = 0;
  };

  void begin(std::unique_ptr<Exchange> ex, std::string_view url);
  void sendRequest(Exchange& ex, const std::string& url);
  bool tryReuse(Exchange& ex);
  void dialFresh(Exchange& ex);
  void onDialed(uint64_t id, Result<StreamPtr> r);
  bool subscribe(Exchange& ex, uint32_t events);
  void rearm(Exchange& ex);
  void unsubscribe(Stream& s);
  bool writeSome(Exchange& ex);
  void onReady(uint64_t id);
  bool redialAfterReuse(Exchange& ex);
  void fail(Exchange& ex, Error e);
  void finish(Exchange& ex, Result<Response> r);
  Exchange* find(uint64_t id);

  // Response side.
  void readHead(Exchange& ex, std::string_view piece);
  void readBody(Exchange& ex, std::string_view piece);
  bool deliverBody(Exchange& ex, std::string_view slice);
  void followRedirect(Exchange& ex);
  void clearResponseState(Exchange& ex);
  Response responseNow(const Exchange& ex, uint64_t bodyBytes) const;
  // True when the probe started its second round and the exchange goes on.
  bool probeSecondRound(Exchange& ex, Result<Response>& r);

  // Idle pool.
  void putIdle(const std::string& key, uint64_t dialerSerial, Dialer& dialer, StreamPtr stream);
  void onIdleEvent(const std::string& key, uint64_t idleId);
  void removeIdle(const std::string& key, uint64_t idleId);
  void closeIdleOf(uint64_t dialerSerial);
  void stopIdleWatch(IdleConn& c);

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  uint64_t nextId_ = 0;
  EventLoop& loop_;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> exchanges_;
  std::map<std::string, std::vector<IdleConn>> idle_;
  uint64_t nextIdleId_ = 0;
  // Dialers (by serial) whose destruction closes our idle connections: the
  // dialer and the id of the hook to take back if this client goes first.
  std::map<uint64_t, std::pair<Dialer*, uint64_t>> hookedDialers_;
};

}  // namespace quor

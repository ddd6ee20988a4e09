// A small HTTP/1.1 server on the event loop for the control API: hard input
// limits, keep-alive, answers completed later (deferred) with a time-out,
// and WebSocket sessions that push text frames. Knows nothing of routes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/event_loop.h"
#include "core/listener.h"
#include "core/log_throttle.h"
#include "core/stream.h"

namespace quor::control {

class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> queryMap;
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(std::string_view name) const;
    std::string queryParam(std::string_view name) const;
  };

  class WsSession {
   public:
    WsSession(HttpServer* server, uint64_t id) : server_(server), id_(id) {}
    // Queues one text frame; nothing once the connection has closed.
    void send(std::string_view text);
    bool open() const { return server_ != nullptr; }

   private:
    friend class HttpServer;
    HttpServer* server_;
    uint64_t id_;
  };
  using WsSessionPtr = std::shared_ptr<WsSession>;

  struct Response;
  using Reply = std::function<void(Response)>;
  struct Response {
    int32_t status = 200;
    std::string contentType = "application/json; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::function<void(WsSessionPtr)> onOpen;
    std::function<void(Reply)> deferred;
    uint32_t deferredTimeoutMs = 0;
    // The request proved its client (it carried the secret): from then on
    // the connection never makes room for a newcomer, who has proved nothing.
    bool proven = false;
  };
  using Handler = std::function<Response(const Request&)>;

  static constexpr size_t kMaxConnections = 32;
  static constexpr size_t kMaxHead = 8192;
  static constexpr int64_t kMaxBody = 262144;
  // The largest legal request: a full head, its terminator and a full body.
  static constexpr size_t kMaxInput = kMaxHead + 4 + kMaxBody;
  static constexpr uint32_t kMaxRequestsPerConn = 512;
  static constexpr uint32_t kDefaultDeferredMs = 5000;
  static constexpr uint32_t kLingerMs = 500;
  static constexpr uint64_t kWsMaxPayload = 65536;
  static constexpr size_t kWsMaxPartial = 65600;
  static constexpr size_t kWsMaxUnsent = 1048576;
  // Bytes one readiness event may read before the loop serves others.
  static constexpr size_t kReadBudget = 65536;
  // Written output is dropped from the front once this much has gone out.
  static constexpr size_t kCompactAt = 65536;
  // A connection accepted this recently is spared when room is made for
  // another.
  static constexpr uint64_t kFreshGraceMs = 1000;
  // A silent connection accepted this recently may have its request on the
  // way: it is not displaced, accepting waits instead.
  static constexpr uint64_t kSettleMs = 50;
  // How long accepting waits when every place left holds unread bytes.
  static constexpr uint64_t kUnreadHoldMs = 5;
  // Places beyond the limit for silent newcomers while the others settle.
  static constexpr size_t kSettleRoom = 8;
  // Repeated warnings of one kind are said once per this many ms.
  static constexpr uint64_t kWarnEveryMs = 10000;

  static Response textResponse(int32_t status, std::string_view text);
  static std::string_view reasonPhrase(int32_t status);
  // "%XX" becomes its byte, a '%' without two hex digits stays; '+' becomes
  // a space only when plusIsSpace (query text, not paths).
  static std::string percentDecode(std::string_view text, bool plusIsSpace);

  explicit HttpServer(EventLoop& loop);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A request must arrive whole within requestMs of the accept or of its
  // first byte (else 408 and close, or a silent close when nothing came);
  // a kept-alive connection waits idleMs for its next request.
  void setTimeouts(uint32_t idleMs, uint32_t requestMs) {
    idleMs_ = idleMs;
    requestMs_ = requestMs;
  }
  Error start(std::string_view host, uint16_t port, Handler handler);
  uint16_t port() const;
  size_t connectionCount() const { return conns_.size(); }
  // Memory the connections hold for output not yet written.
  size_t outputHeld() const {
    size_t n = 0;
    for (const auto& [id, c] : conns_) n += c.out.capacity();
    return n;
  }

 private:
  struct Conn {
    StreamPtr stream;
    std::string in;
    std::string out;
    uint64_t written = 0;
    uint32_t requestsServed = 0;
    bool closeAfterWrite = false;
    bool closed = false;
    bool websocket = false;
    WsSessionPtr session;
    bool overflowWarned = false;
    bool lingering = false;
    uint64_t serial = 0;
    bool pending = false;
    uint64_t timer = 0;
    uint64_t deadline = 0;  // idle or request time-out timer
    bool headClock = false;  // the armed deadline is a request's, not idle
    uint32_t interest = 0;
    bool proven = false;     // has made a proven request
    bool heard = false;      // has sent at least a byte
    bool unread = false;     // held bytes the loop had not read when room was made
    uint64_t acceptedAt = 0;  // ms
    uint64_t waitSince = 0;  // ms: when it began waiting for a request
    uint64_t outMoved = 0;   // ms: when output last went out
    bool pongDue = false;    // a pong waits for room in the send queue
    std::string pong;        // the latest ping's payload
  };

  void onAccept(StreamPtr stream);
  void onReady(uint64_t id, uint32_t events);
  void onReadable(uint64_t id, Conn& c);
  void process(uint64_t id, Conn& c);
  void tryHandle(uint64_t id, Conn& c);
  void fixedAnswer(Conn& c, std::string_view text);
  void writeResponse(Conn& c, const Response& r);
  void flushOut(uint64_t id, Conn& c);
  enum class Room { kMade, kHold, kNone };
  // Closes the connection cheapest to lose; kHold when that one has not
  // had its chance to speak (holdFor is then how long to wait); kNone when
  // every place is proven.
  Room makeRoom(uint64_t& holdFor);
  void beginLinger(uint64_t id, Conn& c);
  void closeConn(uint64_t id);
  // closeConn and forget the entry at once, for a caller holding no
  // reference to it: the descriptor goes now, not after the turn.
  void dropConn(uint64_t id);
  bool markClosed(Conn& c, uint64_t id);
  // 1 when the stream has bytes waiting that the loop has not read yet, 0
  // when it is open and silent, -1 when it has ended or been reset.
  static int peek(const Stream& s);
  static int peek(const Conn& c) { return peek(*c.stream); }
  void deliverDeferred(uint64_t id, uint64_t serial, Response r);
  void refreshDeadline(uint64_t id, Conn& c);
  void cancelDeadline(Conn& c);
  void updateInterest(uint64_t id, Conn& c);
  Conn* find(uint64_t id, uint64_t serial);

  // WebSocket side.
  bool upgradeWebSocket(uint64_t id, Conn& c, const Request& req, Response& resp);
  void onWsData(uint64_t id, Conn& c);
  void queuePong(Conn& c);
  void wsSend(uint64_t id, std::string_view text);
  // False when a line of this kind went out less than kWarnEveryMs ago;
  // `held` then counts it for the next one.
  bool warnNow(std::string_view kind, uint64_t& held) { return warnings_.allow(kind, held); }

  EventLoop& loop_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ListenerPtr listener_;
  Handler handler_;
  std::unordered_map<uint64_t, Conn> conns_;
  size_t live_ = 0;  // entries not closed
  uint64_t nextSerial_ = 0;
  uint32_t idleMs_ = 60000;
  uint32_t requestMs_ = 10000;
  LogThrottle warnings_{kWarnEveryMs};
};

}  // namespace quor::control

#include "control/http_server.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/log.h"
#include "core/monotonic_clock.h"
#include "core/tcp_listener.h"

namespace quor::control {

namespace {

constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k408 = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k413 = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view k431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& ch : r) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return r;
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// strtol-like: leading blanks, a sign, digits; saturates; no digits gives 0.
int64_t parseLength(const std::string& text) {
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int64_t>(v);
}

}  // namespace

std::string HttpServer::Request::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpServer::Request::queryParam(std::string_view name) const {
  auto it = queryMap.find(std::string(name));
  return it == queryMap.end() ? std::string() : it->second;
}

void HttpServer::WsSession::send(std::string_view text) {
  if (server_) server_->wsSend(id_, text);
}

HttpServer::Response HttpServer::textResponse(int32_t status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(text);
  return r;
}

std::string_view HttpServer::reasonPhrase(int32_t status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return status < 300 ? "OK" : status < 400 ? "Redirect" : status < 500 ? "Client Error" : "Server Error";
  }
}

std::string HttpServer::percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && ch == '+' ? ' ' : ch);
  }
  return out;
}

HttpServer::HttpServer(EventLoop& loop) : loop_(loop) {}

HttpServer::~HttpServer() {
  *alive_ = false;
  for (auto& [id, c] : conns_) {
    if (c.session) c.session->server_ = nullptr;
    if (!c.closed) loop_.unwatch(static_cast<Socket>(id));
    if (c.timer) loop_.cancelTimer(c.timer);
    if (c.deadline) loop_.cancelTimer(c.deadline);
  }
  conns_.clear();
  listener_.reset();
}

Error HttpServer::start(std::string_view host, uint16_t port, Handler handler) {
  handler_ = std::move(handler);
  auto l = TcpListener::open(loop_, host, port);
  if (!l.hasValue()) return l.error();
  listener_ = std::move(l.value());
  auto alive = alive_;
  listener_->start([this, alive](StreamPtr s) {
    if (*alive) onAccept(std::move(s));
  });
  return Error::Ok;
}

uint16_t HttpServer::port() const { return listener_ ? listener_->port() : 0; }

// A newcomer outlives the accepts of the rest of its turn and of the next,
// so the loop reads its first bytes before it could be displaced.
static_assert(2 * TcpListener::kAcceptsPerTurn <= HttpServer::kMaxConnections);

void HttpServer::onAccept(StreamPtr stream) {
  while (live_ >= kMaxConnections) {
    uint64_t holdFor = 0;
    Room room = makeRoom(holdFor);
    if (room == Room::kMade) continue;
    uint64_t held = 0;
    if (room == Room::kHold) {
      // The rest of the queue waits until those here could speak; this one
      // may take one of a few places beyond the limit meanwhile.
      listener_->holdOff(static_cast<uint32_t>(holdFor));
      bool room = live_ < kMaxConnections + kSettleRoom;
      if (warnNow(room ? "hold" : "turn away", held))
        logWarn("[api] concurrent connection limit {} reached by new connections that may still speak: {}holding "
                "off accepts for {} ms{}",
                kMaxConnections, room ? "" : "turning away a new connection and ", holdFor,
                LogThrottle::heldText(held));
      if (room) break;
      return;
    }
    if (warnNow("reject", held))
      logWarn("[api] concurrent connection limit {} reached, rejecting new connection{}", kMaxConnections,
              LogThrottle::heldText(held));
    return;
  }
  Socket s = stream->socket();
  uint64_t id = static_cast<uint64_t>(s);
  Conn& c = conns_[id];
  c.stream = std::move(stream);
  c.serial = nextSerial_++;
  c.interest = Event::Readable;
  c.acceptedAt = c.waitSince = c.outMoved = monotonicMs();
  auto alive = alive_;
  if (loop_.watch(s, Event::Readable, [this, alive, id](Socket, uint32_t ev) {
        if (*alive) onReady(id, ev);
      }) != Error::Ok) {
    conns_.erase(id);
    return;
  }
  ++live_;
  refreshDeadline(id, c);
}

HttpServer::Conn* HttpServer::find(uint64_t id, uint64_t serial) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.serial != serial) return nullptr;
  return &it->second;
}

void HttpServer::onReady(uint64_t id, uint32_t events) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second.closed) return;
  Conn& c = it->second;
  if (events & Event::Readable) onReadable(id, c);
  if (c.closed) return;
  if (!c.out.empty()) flushOut(id, c);
  if (c.closed) return;
  process(id, c);
  if (c.closed) return;
  refreshDeadline(id, c);
  updateInterest(id, c);
}

// Reads at most kReadBudget per call: a peer that never stops sending must
// not hold the loop (the watch is level-triggered, the rest comes next turn).
void HttpServer::onReadable(uint64_t id, Conn& c) {
  char buf[4096];
  for (size_t taken = 0; taken < kReadBudget;) {
    IoResult r = c.stream->read(buf, sizeof buf);
    if (r.error == Error::Again) return;
    if (!r.isOk() || r.bytes == 0) {
      closeConn(id);
      return;
    }
    taken += r.bytes;
    c.heard = true;
    if (c.lingering) continue;
    c.in.append(buf, r.bytes);
    if (c.websocket) {
      onWsData(id, c);
      if (c.closed) return;
      continue;
    }
    if (c.in.size() > kMaxInput) {
      uint64_t held = 0;
      if (warnNow("size", held)) logWarn("[api] request exceeds size limit, closing{}", LogThrottle::heldText(held));
      closeConn(id);
      return;
    }
    if (c.pending) return;
    process(id, c);
    if (c.closed || c.pending || c.closeAfterWrite) return;
  }
}

// Answers buffered requests one after another, each only once the answer
// before it has been written, so pipelined requests are never left waiting.
void HttpServer::process(uint64_t id, Conn& c) {
  while (!c.closed && !c.websocket && !c.pending && !c.closeAfterWrite && c.out.empty() && !c.in.empty()) {
    size_t before = c.in.size();
    tryHandle(id, c);
    if (c.closed) return;
    if (!c.out.empty()) flushOut(id, c);
    if (c.in.size() == before && c.out.empty()) return;  // incomplete request
  }
}

void HttpServer::fixedAnswer(Conn& c, std::string_view text) {
  c.out.assign(text);
  c.written = 0;
  c.closeAfterWrite = true;
}

void HttpServer::tryHandle(uint64_t id, Conn& c) {
  if (!c.out.empty()) return;
  size_t sep = c.in.find("\r\n\r\n");
  size_t headLen = sep == std::string::npos ? c.in.size() : sep;
  if (headLen > kMaxHead) return fixedAnswer(c, k431);
  if (sep == std::string::npos) return;
  std::string_view head(c.in.data(), headLen);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return fixedAnswer(c, k400);

  Request req;
  req.method = std::string(line.substr(0, sp1));
  for (auto& ch : req.method) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = target.find('?');
  req.path = percentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) {
    req.query = std::string(target.substr(q + 1));
    std::string_view rest = req.query;
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string_view piece = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (piece.empty()) continue;
      size_t eq = piece.find('=');
      std::string name = percentDecode(piece.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : percentDecode(piece.substr(eq + 1), true);
      req.queryMap[name] = std::move(value);
    }
  }
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    req.headers[lower(h.substr(0, colon))] = std::string(v);
  }
  if (!req.header("transfer-encoding").empty()) return fixedAnswer(c, k400);
  int64_t length = 0;
  std::string cl = req.header("content-length");
  if (!cl.empty()) {
    length = parseLength(cl);
    if (length < 0 || length > kMaxBody) return fixedAnswer(c, k413);
  }
  size_t total = headLen + 4 + static_cast<size_t>(length);
  if (c.in.size() < total) return;
  req.body = c.in.substr(headLen + 4, static_cast<size_t>(length));
  c.in.erase(0, total);
  c.headClock = false;
  cancelDeadline(c);

  Response resp;
  if (handler_) {
    resp = handler_(req);
  } else {
    resp.status = 500;
    resp.contentType.clear();
  }
  if (resp.proven) c.proven = true;
  if (resp.onOpen) {
    if (upgradeWebSocket(id, c, req, resp)) return;
    resp = textResponse(400, "bad websocket handshake");
    c.closeAfterWrite = true;
  }
  if (lower(req.header("connection")) == "close") {
    c.closeAfterWrite = true;
  } else if (++c.requestsServed >= kMaxRequestsPerConn) {
    c.closeAfterWrite = true;
  }
  if (resp.deferred) {
    c.pending = true;
    uint32_t ms = resp.deferredTimeoutMs ? resp.deferredTimeoutMs : kDefaultDeferredMs;
    uint64_t serial = c.serial;
    auto alive = alive_;
    c.timer = loop_.addTimer(ms, [this, alive, id, serial] {
      if (!*alive) return;
      if (Conn* e = find(id, serial)) e->timer = 0;
      deliverDeferred(id, serial, textResponse(504, "deferred handler timed out"));
    });
    auto deferred = std::move(resp.deferred);
    deferred([this, alive, id, serial](Response r) {
      if (*alive) deliverDeferred(id, serial, std::move(r));
    });
    return;
  }
  writeResponse(c, resp);
}

void HttpServer::writeResponse(Conn& c, const Response& r) {
  std::string& o = c.out;
  o.clear();
  o += "HTTP/1.1 ";
  o += std::to_string(r.status);
  o += ' ';
  o += reasonPhrase(r.status);
  o += "\r\n";
  if (!r.contentType.empty()) {
    o += "Content-Type: ";
    o += r.contentType;
    o += "\r\n";
  }
  o += "Content-Length: ";
  o += std::to_string(r.body.size());
  o += "\r\n";
  for (const auto& [name, value] : r.headers) {
    o += name;
    o += ": ";
    o += value;
    o += "\r\n";
  }
  o += c.closeAfterWrite ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
  o += "\r\n";
  o += r.body;
  c.written = 0;
}

void HttpServer::deliverDeferred(uint64_t id, uint64_t serial, Response r) {
  Conn* c = find(id, serial);
  if (!c || !c->pending || c->closed) return;
  c->pending = false;
  if (c->timer) {
    loop_.cancelTimer(c->timer);
    c->timer = 0;
  }
  writeResponse(*c, r);
  flushOut(id, *c);
  if (c->closed) return;
  process(id, *c);
  if (c->closed) return;
  refreshDeadline(id, *c);
  updateInterest(id, *c);
}

// Bytes already written leave `out` as it goes, so what a slow reader holds
// is its unsent bytes (which the WebSocket queue caps), not all it was sent.
void HttpServer::flushOut(uint64_t id, Conn& c) {
  if (c.pongDue) queuePong(c);
  uint64_t start = c.written;
  while (c.written < c.out.size()) {
    IoResult r = c.stream->write(c.out.data() + c.written, c.out.size() - c.written);
    if (r.error == Error::Again) {
      if (c.written != start) c.outMoved = monotonicMs();
      if (c.written >= kCompactAt || c.written * 2 >= c.out.size()) {
        c.out.erase(0, c.written);
        c.written = 0;
      }
      if (c.pongDue) queuePong(c);
      updateInterest(id, c);
      return;
    }
    if (!r.isOk()) {
      closeConn(id);
      return;
    }
    c.written += r.bytes;
  }
  if (c.pongDue && !c.closeAfterWrite) {  // the queue has room for it now
    queuePong(c);
    flushOut(id, c);
    return;
  }
  c.outMoved = monotonicMs();
  if (c.out.capacity() > kCompactAt) {
    std::string().swap(c.out);
  } else {
    c.out.clear();
  }
  c.written = 0;
  if (!c.websocket && !c.pending) c.waitSince = c.outMoved;
  if (c.closeAfterWrite && !c.lingering && !c.closed) beginLinger(id, c);
  updateInterest(id, c);
}

// With the table full, a newcomer displaces the connection cheapest to lose
// among those that have proved nothing: one already closing, then one
// accepted past the grace without a complete request, one whose output has
// not moved, the WebSocket stream quiet longest, a fresh one whose bytes
// were read without proving it, a fresh one that has sent nothing, a fresh
// one whose bytes the loop has not read yet, and last one awaiting a
// deferred answer; within a kind the one waiting longest. A connection
// still sending its head has had its chance; a silent one may have its
// request on the way, so one accepted less than kSettleMs ago is not
// displaced: accepting is held off instead, and the clients wait in the
// system's queue, where their requests arrive before they are taken. So a
// flood of unfinished heads displaces only its own, and no flood takes a
// newcomer before it could speak. A proven connection is never displaced,
// and the age of the others runs from the accept, so answers (a 401 among
// them) keep nobody fresh. The victim goes at once: a flood must not pile
// up descriptors until the turn ends.
HttpServer::Room HttpServer::makeRoom(uint64_t& holdFor) {
  uint64_t now = monotonicMs();
  enum Kind { kClosing, kIdle, kStalled, kQuiet, kHeard, kSilent, kUnread, kAwaiting };
  static constexpr std::string_view kWhat[] = {"a closing connection",
                                               "an idle connection",
                                               "a connection whose output does not move",
                                               "the quietest WebSocket stream",
                                               "the oldest new connection that sent bytes but no proven request",
                                               "the oldest new connection that sent nothing",
                                               "the oldest new connection with unread bytes",
                                               "a connection awaiting an answer"};
  uint64_t victim = 0;
  int best = kAwaiting + 1;
  uint64_t bestSince = 0;
  // A silent pick is checked for bytes the loop has not read yet; one that
  // has them has not had its chance, and the pick is made again (at most
  // once per connection, as `unread` stays set until the loop reads it).
  for (;;) {
    best = kAwaiting + 1;
    uint64_t bestSerial = 0;
    for (const auto& [id, c] : conns_) {
      if (c.closed || c.proven) continue;
      int kind;
      uint64_t since = c.outMoved;
      if (c.lingering) {
        kind = kClosing;
      } else if (c.written < c.out.size()) {
        kind = kStalled;
      } else if (c.websocket) {
        kind = kQuiet;
      } else if (c.pending) {
        kind = kAwaiting;
        since = c.waitSince;
      } else {
        kind = now - c.acceptedAt >= kFreshGraceMs ? kIdle : c.heard ? kHeard : c.unread ? kUnread : kSilent;
        since = c.acceptedAt;
      }
      if (kind < best || (kind == best && (since < bestSince || (since == bestSince && c.serial < bestSerial)))) {
        victim = id;
        best = kind;
        bestSince = since;
        bestSerial = c.serial;
      }
    }
    if (best != kSilent) break;
    Conn& v = conns_.at(victim);
    int peeked = peek(v);
    if (peeked < 0) {
      best = kClosing;  // gone already
      break;
    }
    if (peeked == 0) break;
    v.unread = true;
  }
  if (best > kAwaiting) return Room::kNone;
  const Conn& v = conns_.at(victim);
  // Bytes not read yet are read next turn; so is a silent newcomer's
  // request once it comes.
  if (best == kUnread) {
    holdFor = kUnreadHoldMs;
    return Room::kHold;
  }
  if (best == kSilent && now - v.acceptedAt < kSettleMs) {
    holdFor = kSettleMs - (now - v.acceptedAt);
    return Room::kHold;
  }
  uint64_t held = 0;
  if (warnNow(kWhat[best], held))
    logWarn("[api] concurrent connection limit {} reached, closing {} ({} ms without progress, {} bytes unsent) "
            "to make room{}",
            kMaxConnections, kWhat[best], now - bestSince, v.out.size() - v.written, LogThrottle::heldText(held));
  dropConn(victim);
  return Room::kMade;
}

int HttpServer::peek(const Stream& s) {
  if (s.isVirtual() || s.socket() == kInvalidSocket) return 0;
  char b;
  ssize_t n;
  do {
    n = ::recv(s.socket(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return 1;
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;  // an end or a reset: nothing to keep
}

void HttpServer::beginLinger(uint64_t id, Conn& c) {
  c.lingering = true;
  c.in.clear();
  cancelDeadline(c);
  c.stream->shutdownWrite();
  uint64_t serial = c.serial;
  auto alive = alive_;
  c.deadline = loop_.addTimer(kLingerMs, [this, alive, id, serial] {
    if (!*alive) return;
    if (Conn* e = find(id, serial)) {
      e->deadline = 0;
      closeConn(id);
    }
  });
}

bool HttpServer::markClosed(Conn& c, uint64_t id) {
  if (c.closed) return false;
  c.closed = true;
  --live_;
  if (c.session) c.session->server_ = nullptr;
  loop_.unwatch(static_cast<Socket>(id));
  if (c.timer) loop_.cancelTimer(c.timer);
  c.timer = 0;
  cancelDeadline(c);
  return true;
}

// The entry stays until the turn is over: callers up the stack may still
// hold a reference to it.
void HttpServer::closeConn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || !markClosed(it->second, id)) return;
  uint64_t serial = it->second.serial;
  auto alive = alive_;
  loop_.addTimer(0, [this, alive, id, serial] {
    if (!*alive) return;
    auto e = conns_.find(id);
    if (e != conns_.end() && e->second.serial == serial && e->second.closed) conns_.erase(e);
  });
}

void HttpServer::dropConn(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  markClosed(it->second, id);
  conns_.erase(it);
}

void HttpServer::cancelDeadline(Conn& c) {
  if (c.deadline) loop_.cancelTimer(c.deadline);
  c.deadline = 0;
}

void HttpServer::refreshDeadline(uint64_t id, Conn& c) {
  if (c.closed || c.websocket || c.lingering) return;
  if (c.pending) {
    cancelDeadline(c);
    return;
  }
  // A new connection owes its first request from the accept on, the way
  // the listeners' head time-out runs.
  bool head = c.out.empty() && (!c.in.empty() || c.requestsServed == 0);
  if (head && c.headClock && c.deadline) return;  // the request's clock keeps running
  c.headClock = head;
  cancelDeadline(c);
  uint64_t serial = c.serial;
  auto alive = alive_;
  c.deadline = loop_.addTimer(head ? requestMs_ : idleMs_, [this, alive, id, serial] {
    if (!*alive) return;
    Conn* e = find(id, serial);
    if (!e || e->closed || e->websocket || e->pending || e->lingering) return;
    e->deadline = 0;
    if (!e->in.empty() && e->out.empty()) {
      fixedAnswer(*e, k408);
      flushOut(id, *e);
    } else {
      closeConn(id);
    }
  });
}

// Reading stops while a deferred answer is outstanding, so a level-triggered
// readable socket cannot spin the loop.
void HttpServer::updateInterest(uint64_t id, Conn& c) {
  if (c.closed) return;
  uint32_t want = 0;
  if (!c.pending || c.websocket) want |= Event::Readable;
  if (c.written < c.out.size()) want |= Event::Writable;
  if (want == c.interest) return;
  c.interest = want;
  loop_.modify(static_cast<Socket>(id), want);
}

}  // namespace quor::control

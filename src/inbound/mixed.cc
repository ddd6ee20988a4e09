#include "inbound/mixed.h"

#include <sys/socket.h>

#include <algorithm>

#include "core/log.h"
#include "core/tcp_listener.h"
#include "inbound/http_proxy_request.h"

namespace quor {

void writeAll(Stream& s, std::string_view data) {
  while (!data.empty()) {
    IoResult r = s.write(data.data(), data.size());
    if (r.error != Error::Ok) return;
    data.remove_prefix(r.bytes);
  }
}

namespace {
Endpoint peerEndpoint(const Stream& s) {
  Endpoint known;
  if (s.knownPeer(known)) return known;
  Socket fd = s.socket();
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&ss));
}
}  // namespace

std::string peerIpOf(const Stream& s) { return peerEndpoint(s).ip; }

std::string peerTextOf(const Stream& s) {
  Endpoint e = peerEndpoint(s);
  return e.ip.empty() ? std::string() : e.toString();
}

std::string_view Mixed::modeText(Mode m) {
  switch (m) {
    case Mode::Socks5: return "socks5";
    case Mode::Http: return "http";
    default: return "mixed";
  }
}

Mixed::Mixed(EventLoop& loop, std::string host, uint32_t port, std::string name, Mode mode)
    : loop_(loop), host_(std::move(host)), port_(port), name_(std::move(name)), mode_(mode) {}

Mixed::~Mixed() {
  *alive_ = false;
  stop();
}

Error Mixed::start(Handler handler) {
  handler_ = std::move(handler);
  startFailure_.clear();
  auto l = TcpListener::open(loop_, host_, static_cast<uint16_t>(port_), &startFailure_);
  if (!l.hasValue()) return l.error();
  listener_ = std::move(l.value());
  port_ = listener_->port();
  std::weak_ptr<bool> alive = alive_;
  listener_->start([this, alive](StreamPtr s) {
    if (!alive.expired()) onAccept(std::move(s));
  });
  logInfo("{} inbound '{}' listen {}:{}{}", modeText(mode_), name_, host_, port_,
          authRequired() ? " (username/password required)" : "");
  return Error::Ok;
}

void Mixed::stop() {
  listener_.reset();
  for (auto& [key, c] : conns_) {
    loop_.unwatch(key);
    if (c->deadlineTimer) loop_.cancelTimer(c->deadlineTimer);
  }
  conns_.clear();
  for (auto& [key, a] : assocs_) {
    loop_.unwatch(key);
    if (a->relay) loop_.unwatch(a->relay->socket());
  }
  assocs_.clear();
}

void Mixed::onAccept(StreamPtr s) {
  Socket key = s->socket();
  auto c = std::make_unique<Conn>();
  c->stream = std::move(s);
  c->protocol = mode_ == Mode::Socks5 ? 1 : mode_ == Mode::Http ? 2 : 0;
  Conn* raw = c.get();
  conns_[key] = std::move(c);
  Error e = loop_.watch(key, Event::Readable, [this](Socket k, uint32_t) { onReadable(k); });
  if (e != Error::Ok) {
    conns_.erase(key);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  raw->deadlineTimer = loop_.addTimer(handshakeDeadlineMs, [this, alive, key] {
    if (!alive.expired()) onDeadline(key);
  });
}

void Mixed::onDeadline(Socket key) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  it->second->deadlineTimer = 0;
  logDebug("{} inbound '{}': client {} did not finish its request within {} ms, closed", modeText(mode_), name_,
           peerTextOf(*it->second->stream), handshakeDeadlineMs);
  removeConn(key, true);
}

void Mixed::removeConn(Socket key, bool unwatch) {
  if (unwatch) loop_.unwatch(key);
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  if (it->second->deadlineTimer) loop_.cancelTimer(it->second->deadlineTimer);
  conns_.erase(it);
}

void Mixed::onReadable(Socket key) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  // Reading stops one byte past the head limit: a client that streams a
  // head without end is judged on that much, the rest left in its socket.
  Error last = Error::Again;
  while (c.buffer.size() <= kHttpHeadLimit) {
    uint8_t chunk[1024];
    size_t want = std::min(sizeof(chunk), kHttpHeadLimit + 1 - c.buffer.size());
    IoResult r = c.stream->read(chunk, want);
    if (r.error != Error::Ok) {
      last = r.error;
      break;
    }
    c.buffer.insert(c.buffer.end(), chunk, chunk + r.bytes);
    // A short read of a socket drained it for now: the next read would only
    // say so, and readiness brings us back for anything that follows.
    if (r.bytes < want && !c.stream->isVirtual()) break;
  }
  // A client may half-close right after its request: the request still
  // counts, and the end is passed on by the relay once it is handed over.
  const bool ended = last == Error::Eof;
  if (last != Error::Again && !ended) {
    removeConn(key, true);
    return;
  }
  if (ended && c.buffer.empty()) {
    removeConn(key, true);
    return;
  }
  if (c.protocol == 0) {
    if (c.buffer.empty()) return;
    uint8_t b = c.buffer[0];
    if (b == 0x05) c.protocol = 1;
    else if (b >= 'A' && b <= 'Z') c.protocol = 2;
    else {
      removeConn(key, true);
      return;
    }
  }
  int res = c.protocol == 1 ? progressSocks5(key, c) : progressHttp(key, c);
  if (res == 0 && c.buffer.size() > kHttpHeadLimit) {
    logInfo("{} inbound '{}': more than {} bytes without a complete request from {}, closed", modeText(mode_),
            name_, kHttpHeadLimit, peerTextOf(*c.stream));
    res = -1;
  }
  if (res > 0) removeConn(key, false);
  else if (res < 0 || ended) removeConn(key, true);
}

}  // namespace quor

#include "core/tcp_listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/endpoint.h"
#include "core/log.h"
#include "core/own_listeners.h"
#include "core/socket_setup.h"
#include "core/tcp_stream.h"

namespace quor {

std::string TcpListener::bindFailureReason(std::string_view host, uint16_t port, int err) {
  switch (err) {
    case EADDRINUSE:
      return fmt::format("port {}:{} is already in use (another quor still running? or another program holds this "
                         "port); use a different port or stop it first",
                         host, port);
    case EACCES:
      return fmt::format("port {} needs root or CAP_NET_BIND_SERVICE; use a port above 1023", port);
    case EADDRNOTAVAIL:
      return fmt::format("{} is not an address of this machine", host);
    default:
      return fmt::format("bind {}:{} failed: {}", host, port, std::strerror(err));
  }
}

Result<ListenerPtr> TcpListener::open(EventLoop& loop, std::string_view host, uint16_t port, std::string* why,
                                      bool transparent) {
  auto fail = [&](Error e, std::string reason) -> Result<ListenerPtr> {
    if (why) *why = std::move(reason);
    else logError("{}", reason);
    return e;
  };
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!parseListenAddress(host, port, ss, len))
    return fail(Error::Config, fmt::format("listen address '{}' is not an IP address (write an IPv4 address, an "
                                           "IPv6 address in brackets, or localhost)",
                                           host));
  Socket s = openSocket(ss.ss_family, SOCK_STREAM);
  if (s == kInvalidSocket) return fail(Error::Io, fmt::format("cannot open a socket: {}", std::strerror(errno)));
  // A restart may bind over connections in TIME_WAIT; a second live listener
  // on the port is still refused.
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted sockets inherit these from the listener, which saves their
  // system calls on every connection.
  setStreamOptions(s);
  if (transparent && !setTransparent(s, ss.ss_family == AF_INET6)) {
    int err = errno;
    closeSocket(s);
    return fail(Error::Io, fmt::format("transparent listener {}:{} refused: {} (needs CAP_NET_ADMIN)", host, port,
                                       std::strerror(err)));
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    closeSocket(s);
    return fail(Error::Io, bindFailureReason(host, port, err));
  }
  if (::listen(s, SOMAXCONN) != 0) {
    int err = errno;
    closeSocket(s);
    return fail(Error::Io, fmt::format("listen {}:{} failed: {}", host, port, std::strerror(err)));
  }
  sockaddr_storage bound;
  socklen_t blen = sizeof bound;
  uint16_t actual = port;
  std::string boundIp;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    Endpoint e = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&bound));
    actual = e.port;
    boundIp = e.ip;
  }
  logInfo("listen tcp {}:{}", host, actual);
  auto* l = new TcpListener(loop, s, actual, std::string(host));
  l->boundIp_ = boundIp;
  if (!transparent && !boundIp.empty() && boundIp != "0.0.0.0" && boundIp != "::") {
    l->local_ = bound;
    l->localKnown_ = true;
  }
  addOwnListener(boundIp, actual);
  return ListenerPtr(l);
}

TcpListener::~TcpListener() {
  *alive_ = false;
  removeOwnListener(boundIp_, port_);
  if (pauseTimer_) loop_.cancelTimer(pauseTimer_);
  if (sock_ != kInvalidSocket) {
    loop_.unwatch(sock_);
    closeSocket(sock_);
  }
}

void TcpListener::start(Handler handler) {
  handler_ = std::move(handler);
  if (started_) return;
  started_ = true;
  DescriptorReserve::refill();
  if (loop_.watch(sock_, Event::Readable, [this](Socket, uint32_t) { acceptAll(); }) != Error::Ok) {
    logError("[listen] tcp {}:{} cannot be polled; no connection will be accepted", host_, port_);
  }
}

void TcpListener::acceptAll() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    // Descriptors freed since the last accept go to the reserve first, so a
    // flood here cannot take the last of them.
    DescriptorReserve::refill();
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    Socket c = ::accept4(sock_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;  // that client is gone; take the next
      if (!DescriptorReserve::exhausted(err)) return pause(err);
      bool stop = false;
      c = acceptFromReserve(peer, plen, stop);
      if (stop) return;
      if (c == kInvalidSocket) continue;
    } else if (floods() && !DescriptorReserve::refill()) {
      // Out of descriptors but for one freed after the refill above (by
      // another thread, e.g. the process look-ups): it belongs to the
      // reserve, else each such turn hands one more of it to the flood.
      refuse(c);
      continue;
    }
    failureLogged_ = false;
    if (!handler_) {
      closeSocket(c);
      continue;
    }
    auto alive = alive_;
    Handler h = handler_;  // the handler may replace itself through start()
    auto stream = std::make_unique<TcpStream>(c);
    stream->setKnownAddresses(reinterpret_cast<sockaddr*>(&peer),
                              localKnown_ ? reinterpret_cast<sockaddr*>(&local_) : nullptr);
    stream->countAgainst(tally_);
    h(std::move(stream));
    if (!*alive || pauseTimer_) return;
  }
}

// A listener that holds more than half of all accepted connections is the
// one flooding the table: its clients are refused at once and the spare
// goes back. Another may keep its client while half the reserve is left,
// the rest being for dials and name look-ups. Another thread may take the
// freed place first; a few more spares are tried before giving up.
Socket TcpListener::acceptFromReserve(sockaddr_storage& peer, socklen_t& plen, bool& stop) {
  bool keep = !floods() && DescriptorReserve::spares() > DescriptorReserve::kSpares / 2;
  Socket c = kInvalidSocket;
  int err = EMFILE;
  for (int tries = 0; c < 0 && DescriptorReserve::exhausted(err) && tries < DescriptorReserve::kReleaseTries;
       ++tries) {
    if (!DescriptorReserve::releaseOne()) break;
    c = ::accept4(sock_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) err = errno;
  }
  if (c < 0) {
    DescriptorReserve::refill();
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) return kInvalidSocket;
    stop = true;
    if (err != EAGAIN && err != EWOULDBLOCK) pause(err);
    return kInvalidSocket;
  }
  if (keep) return c;
  refuse(c);
  return kInvalidSocket;
}

bool TcpListener::floods() const { return 2 * tally_.held() > AcceptTally::heldByAll(); }

void TcpListener::refuse(Socket c) {
  closeSocket(c);
  DescriptorReserve::refill();
  uint64_t held = 0;
  if (refusals_.allow("refused", held))
    logWarn("[listen] tcp {}:{} is out of descriptors (limit {}, {} connections held here): refusing new "
            "connections at once{}",
            host_, port_, DescriptorReserve::limit(), tally_.held(), LogThrottle::heldText(held));
}

// Out of descriptors without a spare, or of memory: the queue stays
// readable, so keep away from it for a moment instead of spinning, and say
// so once.
void TcpListener::pause(int err) {
  if (!failureLogged_) {
    failureLogged_ = true;
    logWarn("[listen] accept on {}:{} failed: {}; pausing accept for {}ms", host_, port_, std::strerror(err),
            kAcceptPauseMs);
  }
  loop_.modify(sock_, 0);
  pauseTimer_ = loop_.addTimer(kAcceptPauseMs, [this] { resume(); });
}

void TcpListener::holdOff(uint32_t ms) {
  if (pauseTimer_ || sock_ == kInvalidSocket) return;
  loop_.modify(sock_, 0);
  pauseTimer_ = loop_.addTimer(ms, [this] { resume(); });
}

void TcpListener::resume() {
  pauseTimer_ = 0;
  loop_.modify(sock_, Event::Readable);
}

}  // namespace quor

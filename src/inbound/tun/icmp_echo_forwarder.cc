// A raw ICMP socket (CAP_NET_RAW) when the process may open one, else the
// unprivileged ping socket; the latter rewrites the identifier and delivers
// replies without the IP header, which the reply path accepts.
#include "inbound/tun/icmp_echo_forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "core/egress_binding.h"
#include "core/log.h"
#include "core/monotonic_clock.h"

namespace quor {
namespace {

constexpr size_t kMaxPending = 256;
constexpr uint64_t kEchoTimeoutMs = 5000;

uint16_t checksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (uint32_t(data[i]) << 8) | data[i + 1];
  if (len & 1) sum += uint32_t(data[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

IcmpEchoForwarder::IcmpEchoForwarder(EventLoop& loop, ReplyFn onReply)
    : loop_(loop), onReply_(std::move(onReply)), buffer_(65536) {
  std::random_device rd;
  ident_ = static_cast<uint16_t>(rd());
  nextSeq_ = static_cast<uint16_t>(rd());
}

IcmpEchoForwarder::~IcmpEchoForwarder() {
  if (sweepTimer_) loop_.cancelTimer(sweepTimer_);
  closeSocket();
  pending_.clear();
}

void IcmpEchoForwarder::closeSocket() {
  if (socket_ < 0) return;
  loop_.unwatch(socket_);
  ::close(socket_);
  socket_ = -1;
}

bool IcmpEchoForwarder::ensureSocket() {
  if (socket_ >= 0) {
    if (egressIfIndex == ifIndexAtOpen_) return true;
    closeSocket();  // follow the egress interface
  }
  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  bool raw = s >= 0;
  int rawErr = errno;
  if (!raw) s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) {
    if (!failureReported_) {
      failureReported_ = true;
      logWarn("[tun] cannot open ICMP socket (errno {}), ping to real IPs is answered locally", rawErr);
    }
    return false;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  bindToInterface(s, false, egressIfIndex);
  int fl = fcntl(s, F_GETFL);
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || fl < 0 ||
      fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0 ||
      loop_.watch(s, 1, [this](Socket, uint32_t) { onReadable(); }) != Error::Ok) {
    ::close(s);
    return false;
  }
  socket_ = s;
  raw_ = raw;
  ifIndexAtOpen_ = egressIfIndex;
  logDebug("[tun] ICMP forwarder socket opened ({}, ifIndex={})", raw ? "raw" : "ping", ifIndexAtOpen_);
  return true;
}

bool IcmpEchoForwarder::sendEcho(const Endpoint& source, const Endpoint& destination, uint16_t id, uint16_t seq,
                                 std::span<const uint8_t> payload) {
  in_addr dst{};
  if (source.ipv6 || destination.ipv6 || pending_.size() >= kMaxPending ||
      inet_pton(AF_INET, destination.ip.c_str(), &dst) != 1 || payload.size() + 8 > buffer_.size() || !ensureSocket())
    return false;
  uint16_t wireSeq = nextSeq_++;
  uint8_t* b = buffer_.data();
  b[0] = 8;
  b[1] = 0;
  b[2] = b[3] = 0;
  b[4] = uint8_t(ident_ >> 8);
  b[5] = uint8_t(ident_);
  b[6] = uint8_t(wireSeq >> 8);
  b[7] = uint8_t(wireSeq);
  if (!payload.empty()) std::memcpy(b + 8, payload.data(), payload.size());
  uint16_t c = checksum(b, 8 + payload.size());
  b[2] = uint8_t(c >> 8);
  b[3] = uint8_t(c);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = dst;
  if (::sendto(socket_, b, 8 + payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    logDebug("[tun] ICMP echo to {} failed: errno {}", destination.ip, errno);
    return true;
  }
  pending_[wireSeq] = PendingEcho{source, destination, dst.s_addr, id, seq, monotonicMs() + kEchoTimeoutMs};
  armSweep();
  return true;
}

void IcmpEchoForwarder::armSweep() {
  if (sweepTimer_ || pending_.empty()) return;
  sweepTimer_ = loop_.addTimer(kEchoTimeoutMs, [this] {
    sweepTimer_ = 0;
    uint64_t now = monotonicMs();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) it = pending_.erase(it);
      else ++it;
    }
    armSweep();
  });
}

void IcmpEchoForwarder::onReadable() {
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(socket_, buffer_.data(), buffer_.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    const uint8_t* msg = buffer_.data();
    size_t len = static_cast<size_t>(n);
    uint32_t replier = from.sin_addr.s_addr;
    uint8_t ttl = 0;
    bool hadIpHeader = false;
    if (len >= 20 && (msg[0] & 0xf0) == 0x40) {
      size_t hl = size_t(msg[0] & 0x0f) * 4;
      if (hl < 20 || len < hl + 8) continue;
      std::memcpy(&replier, msg + 12, 4);
      ttl = msg[8];
      msg += hl;
      len -= hl;
      hadIpHeader = true;
    }
    if (len < 8 || msg[0] != 0 || msg[1] != 0) continue;
    uint16_t wid = uint16_t((msg[4] << 8) | msg[5]);
    // A raw socket sees every host's replies; a ping socket only its own.
    if (hadIpHeader && wid != ident_) continue;
    uint16_t wseq = uint16_t((msg[6] << 8) | msg[7]);
    auto it = pending_.find(wseq);
    if (it == pending_.end() || it->second.destAddr != replier) continue;
    PendingEcho e = std::move(it->second);
    pending_.erase(it);
    std::weak_ptr<bool> alive = alive_;
    onReply_(e.source, e.destination, e.appId, e.appSeq, ttl, {msg + 8, len - 8});
    // The reply callback may have destroyed us, or closed the socket.
    if (alive.expired() || socket_ < 0) return;
  }
}

}  // namespace quor

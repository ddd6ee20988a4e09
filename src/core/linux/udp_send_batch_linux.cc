// UdpSendBatch on sendmmsg, with equal datagrams to one destination as one
// segmentation-offload send (UDP_SEGMENT).
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "core/udp_send_batch.h"

namespace quor {
namespace {
thread_local UdpSendBatch* openBatch = nullptr;

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
// What one offloaded send may carry: the kernel takes 64 segments since it
// has the option, and the whole must fit one IP packet's length.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxOffloadBytes = 61440;

// Sends one datagram alone; false when the socket is full or gone.
bool sendOne(int fd, const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t toLen) {
  for (;;) {
    if (::sendto(fd, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), toLen) >= 0) return true;
    if (errno == EINTR) continue;
    return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF || errno == ENOTSOCK);
  }
}
}  // namespace

UdpSendBatch::UdpSendBatch() : bytes_(kMaxBytes) {}

UdpSendBatch::~UdpSendBatch() {
  flush();
  if (openBatch == this) openBatch = nullptr;
}

UdpSendBatch* UdpSendBatch::current() { return openBatch; }

UdpSendBatch::Scope::Scope(UdpSendBatch& batch) {
  if (openBatch) return;
  openBatch = &batch;
  opened_ = &batch;
}

UdpSendBatch::Scope::~Scope() {
  if (!opened_) return;
  openBatch = nullptr;
  opened_->flush();
}

bool UdpSendBatch::add(int fd, const void* data, size_t len, const sockaddr* to, socklen_t toLen) {
  if (len > kMaxBytes || toLen > sizeof(sockaddr_storage)) return false;
  if (count_ == kMaxDatagrams || used_ + len > kMaxBytes) flush();
  Slot& s = slots_[count_++];
  s.fd = fd;
  s.offset = used_;
  s.len = len;
  std::memcpy(&s.to, to, toLen);
  s.toLen = toLen;
  if (len) std::memcpy(bytes_.data() + used_, data, len);
  used_ += len;
  return true;
}

void UdpSendBatch::flush() {
  size_t first = 0;
  while (first < count_) {
    size_t end = first + 1;
    while (end < count_ && slots_[end].fd == slots_[first].fd) ++end;
    sendRun(first, end);
    first = end;
  }
  count_ = 0;
  used_ = 0;
}

void UdpSendBatch::sendRun(size_t first, size_t end) {
  mmsghdr msgs[kMaxDatagrams];
  iovec iov[kMaxDatagrams];
  // Per message: its first slot and how many datagrams it carries.
  size_t from[kMaxDatagrams], count[kMaxDatagrams];
  alignas(cmsghdr) uint8_t control[kMaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
  size_t n = 0;
  for (size_t i = first; i < end;) {
    Slot& s = slots_[i];
    // Datagrams that follow it to the same destination, each as long as
    // it (the last may be shorter), lie next to it in the buffer: the
    // kernel cuts them apart again, at a fraction of the cost of each.
    size_t j = i + 1, bytes = s.len;
    while (s.len > 0 && j < end && j - i < kMaxSegments && slots_[j].len <= s.len &&
           bytes + slots_[j].len <= kMaxOffloadBytes && slots_[j].toLen == s.toLen &&
           std::memcmp(&slots_[j].to, &s.to, s.toLen) == 0) {
      bytes += slots_[j].len;
      if (slots_[j++].len < s.len) break;
    }
    iov[n] = {bytes_.data() + s.offset, bytes};
    msgs[n] = {};
    msgs[n].msg_hdr.msg_name = &s.to;
    msgs[n].msg_hdr.msg_namelen = s.toLen;
    msgs[n].msg_hdr.msg_iov = &iov[n];
    msgs[n].msg_hdr.msg_iovlen = 1;
    if (j - i > 1) {
      msgs[n].msg_hdr.msg_control = control[n];
      msgs[n].msg_hdr.msg_controllen = sizeof control[n];
      cmsghdr* c = CMSG_FIRSTHDR(&msgs[n].msg_hdr);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(s.len);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    from[n] = i;
    count[n++] = j - i;
    i = j;
  }
  int fd = slots_[first].fd;
  size_t at = 0;
  while (at < n) {
    int r = ::sendmmsg(fd, msgs + at, static_cast<unsigned>(n - at), MSG_NOSIGNAL);
    if (r > 0) {
      at += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EBADF || errno == ENOTSOCK)) return;
    if (count[at] > 1) {
      // Refused whole (a path that cannot take the segment size, a socket
      // without the option): its datagrams go one by one, as they would
      // have without it.
      for (size_t k = from[at]; k < from[at] + count[at]; ++k) {
        const Slot& s = slots_[k];
        if (!sendOne(fd, bytes_.data() + s.offset, s.len, s.to, s.toLen)) return;
      }
    }
    ++at;  // this message was refused
  }
}

}  // namespace quor

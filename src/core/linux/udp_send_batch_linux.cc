// UdpSendBatch on sendmmsg.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "core/udp_send_batch.h"

namespace quor {
namespace {
thread_local UdpSendBatch* openBatch = nullptr;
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
  size_t n = end - first;
  for (size_t i = 0; i < n; ++i) {
    Slot& s = slots_[first + i];
    iov[i] = {bytes_.data() + s.offset, s.len};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &s.to;
    msgs[i].msg_hdr.msg_namelen = s.toLen;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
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
    ++at;  // this one datagram was refused
  }
}

}  // namespace quor

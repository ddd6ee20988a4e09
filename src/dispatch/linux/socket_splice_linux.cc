// splice(2) through a non-blocking pipe.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

#include "dispatch/socket_splice.h"

namespace quor {

std::unique_ptr<SocketSplice> SocketSplice::create() {
  // splice into a socket whose peer reset raises SIGPIPE (it has no
  // MSG_NOSIGNAL); the error is handled from the return value instead.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kChunk));  // best effort; the default 64 KiB still works
  return std::unique_ptr<SocketSplice>(new SocketSplice(fds[0], fds[1]));
}

SocketSplice::~SocketSplice() {
  ::close(read_);
  ::close(write_);
}

IoResult SocketSplice::fill(Socket src, size_t max) {
  while (true) {
    ssize_t n = ::splice(src, nullptr, write_, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) return IoResult::ok(static_cast<uint64_t>(n));
    if (n == 0) return IoResult::fail(Error::Eof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::fail(Error::Again);
    return IoResult::fail(Error::Io);
  }
}

IoResult SocketSplice::drain(Socket dst, size_t max) {
  while (true) {
    ssize_t n = ::splice(read_, nullptr, dst, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) return IoResult::ok(static_cast<uint64_t>(n));
    if (n == 0) return IoResult::fail(Error::Again);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::fail(Error::Again);
    if (errno == EPIPE || errno == ECONNRESET) return IoResult::fail(Error::Closed);
    return IoResult::fail(Error::Io);
  }
}

}  // namespace quor

// The control channel on a Unix-domain stream socket. A bare name lives in a
// private runtime folder; the socket is 0600 and only a peer running as our
// own user or as root is served. While one client is connected, any other
// that connects is accepted and closed at once.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "control/ctl_transport.h"
#include "core/log.h"
#include "core/log_throttle.h"

namespace quor {
namespace {

std::string errnoText(int e) { return std::strerror(e); }

// $XDG_RUNTIME_DIR/quor, else /tmp/quor-<uid>; made 0700 and refused unless
// it is our own directory that nobody else can enter.
bool privateRuntimeDir(std::string& dir, std::string& error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') dir = std::string(xdg) + "/quor";
  else dir = "/tmp/quor-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create runtime folder " + dir + ": " + errnoText(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    error = "cannot read runtime folder " + dir + ": " + errnoText(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    error = "runtime folder " + dir + " is not a private folder of this user";
    return false;
  }
  return true;
}

// A socket file left by a quor of ours that did not stop cleanly is
// removed: one we own where nobody listens (the connect is refused). One
// that still answers, or any other user's, is left alone and refused.
bool clearStaleSocket(const std::string& path, std::string& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  if (!S_ISSOCK(st.st_mode)) {
    error = path + " exists and is not a socket";
    return false;
  }
  if (st.st_uid != ::getuid()) {
    error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    error = "socket: " + errnoText(errno);
    return false;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int connectErr = errno;
  ::close(probe);
  if (rc == 0 || connectErr != ECONNREFUSED) {
    error = path + " is in use by another running instance";
    return false;
  }
  if (::unlink(path.c_str()) != 0) {
    error = "cannot remove stale socket " + path + ": " + errnoText(errno);
    return false;
  }
  return true;
}

class UnixSocketTransport final : public CtlTransport {
 public:
  UnixSocketTransport(int listenFd, int wakeRead, int wakeWrite, std::string path)
      : listenFd_(listenFd), wakeRead_(wakeRead), wakeWrite_(wakeWrite), path_(std::move(path)) {}

  ~UnixSocketTransport() override {
    stop();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  uint64_t waitForClient() override {
    while (!stopped_) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      if (stopped_ || (p[1].revents & POLLIN)) return 0;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = acceptPeer();
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) {
        ::close(fd);
        return 0;
      }
      clientFd_ = fd;
      return ++client_;
    }
    return 0;
  }

  int32_t read(void* buf, size_t size) override {
    int fd = takeFd();
    if (fd < 0) return -1;
    int32_t r = readFrom(fd, buf, size);
    releaseUser();
    return r;
  }

  int32_t readFrom(int fd, void* buf, size_t size) {
    for (;;) {
      pollfd p[3] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (stopped_ || (p[1].revents & POLLIN)) return -1;
      if (p[2].revents & POLLIN) refuseSecond();
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(fd, buf, size, 0);
        if (n > 0) return static_cast<int32_t>(n);
        if (n == 0) return 0;
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno == ECONNRESET ? 0 : -1;
      }
    }
  }

  bool write(uint64_t client, const void* data, size_t length) override {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
      int fd = -1;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (stopped_ || clientFd_ < 0 || client != client_) return false;
        fd = clientFd_;
        ++users_;
      }
      ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
      int e = errno;
      bool ok = true;
      if (n < 0 && (e == EAGAIN || e == EINTR)) {
        pollfd w[2] = {{fd, POLLOUT, 0}, {wakeRead_, POLLIN, 0}};
        ok = ::poll(w, 2, -1) >= 0 && !(w[1].revents & POLLIN) && !(w[0].revents & (POLLERR | POLLHUP));
        n = 0;
      } else if (n <= 0) {
        ok = false;
      }
      releaseUser();
      if (!ok) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }

  void hangUp(uint64_t client) override {
    std::lock_guard<std::mutex> g(mu_);
    if (clientFd_ >= 0 && client == client_) ::shutdown(clientFd_, SHUT_RDWR);
  }

  void disconnect() override {
    std::unique_lock<std::mutex> g(mu_);
    if (clientFd_ < 0) return;
    // A reader or writer blocked in poll on this descriptor wakes through
    // the shutdown; it is closed only once nobody holds it.
    ::shutdown(clientFd_, SHUT_RDWR);
    idle_.wait(g, [this] { return users_ == 0; });
    ::close(clientFd_);
    clientFd_ = -1;
  }

  void stop() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    char b = 1;
    (void)!::write(wakeWrite_, &b, 1);
    disconnect();
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }

  std::string where() const override { return path_; }

 private:
  int takeFd() {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_ || clientFd_ < 0) return -1;
    ++users_;
    return clientFd_;
  }

  void releaseUser() {
    std::lock_guard<std::mutex> g(mu_);
    if (--users_ == 0) idle_.notify_all();
  }

  // Accepts one connection and keeps it only when the peer runs as our user
  // or as root; anyone else could otherwise drive the whole proxy.
  int acceptPeer() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::getuid() && cred.uid != 0)) {
      uint64_t held = 0;
      if (refusals_.allow("uid " + std::to_string(cred.uid), held))
        logWarn("[ctl] refused a client running as uid {} (pid {}){}", cred.uid, cred.pid,
                LogThrottle::heldText(held));
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void refuseSecond() {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    uint64_t held = 0;
    if (refusals_.allow("second", held))
      logWarn("[ctl] a second client was refused: one is already connected{}", LogThrottle::heldText(held));
    ::close(fd);
  }

  int listenFd_;
  int wakeRead_;
  int wakeWrite_;
  std::string path_;
  std::mutex mu_;
  std::condition_variable idle_;
  int clientFd_ = -1;
  uint64_t client_ = 0;
  int users_ = 0;
  std::atomic<bool> stopped_{false};
  // Reader thread only: a local program retrying cannot flood the log.
  LogThrottle refusals_{10000};
};

}  // namespace

std::unique_ptr<CtlTransport> makeCtlTransport(std::string_view endpoint, std::string& error) {
  if (endpoint.empty()) {
    error = "endpoint is empty";
    return nullptr;
  }
  std::string path;
  if (endpoint.front() == '/') {
    path = std::string(endpoint);
  } else {
    if (endpoint.find('/') != std::string_view::npos) {
      error = "a relative endpoint must be a plain name";
      return nullptr;
    }
    std::string dir;
    if (!privateRuntimeDir(dir, error)) return nullptr;
    path = dir + "/" + std::string(endpoint);
  }
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    error = "socket path " + path + " is too long";
    return nullptr;
  }
  if (!clearStaleSocket(path, error)) return nullptr;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + errnoText(errno);
    return nullptr;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  // The socket file is created 0600, never readable by others even briefly.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int bindErr = errno;
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    error = "cannot listen on " + path + ": " + errnoText(rc != 0 ? bindErr : errno);
    ::close(fd);
    if (rc == 0) ::unlink(path.c_str());
    return nullptr;
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = "pipe: " + errnoText(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<UnixSocketTransport>(fd, wake[0], wake[1], path);
}

}  // namespace quor

#include "app/stop_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/event_loop.h"
#include "core/log.h"

namespace quor::app {

std::atomic<int> stopRequested{0};

namespace {
// The write end of the process's wake pipe, -1 until one is made. The pipe is
// never closed: a handler that read the number must never write into a
// descriptor that has since been reused for something else.
std::atomic<int> wakeFd{-1};
int wakeReadFd = -1;
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads it");

int wakePipeReadEnd() {
  if (wakeReadFd >= 0) return wakeReadFd;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  wakeReadFd = fds[0];
  wakeFd.store(fds[1]);
  return wakeReadFd;
}
}  // namespace

void onStopSignal(int) {
  stopRequested.store(1);
  int fd = wakeFd.load();
  if (fd < 0) return;
  int saved = errno;
  char b = 1;
  ssize_t n = ::write(fd, &b, 1);  // a full pipe already wakes the loop
  (void)n;
  errno = saved;
}

void ignoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopPoll::~StopPoll() {
  if (timer_) loop_.cancelTimer(timer_);
  closeWakePipe();
}

bool StopPoll::openWakePipe() {
  int fd = wakePipeReadEnd();
  if (fd < 0) return false;
  Error e = loop_.watch(fd, Event::Readable, [this](Socket fd, uint32_t) {
    char drain[64];
    while (::read(fd, drain, sizeof(drain)) > 0) {
    }
    poll(true);
  });
  if (e != Error::Ok) return false;
  wakeRead_ = fd;
  return true;
}

void StopPoll::closeWakePipe() {
  if (wakeRead_ < 0) return;
  loop_.unwatch(wakeRead_);
  wakeRead_ = -1;
}

void StopPoll::start() {
  if (wakeRead_ < 0) openWakePipe();
  poll(false);
}

void StopPoll::poll(bool loopRunning) {
  timer_ = 0;
  if (stopRequested.load() != 0) {
    closeWakePipe();
    logInfo("exit signal received, cleaning up...");
    loop_.stop();
    // A stop before EventLoop::run is forgotten; stop again from the first
    // turn, or the process could only be ended by SIGKILL.
    if (!loopRunning) timer_ = loop_.addTimer(0, [this] {
      timer_ = 0;
      loop_.stop();
    });
    return;
  }
  if (wakeRead_ < 0) timer_ = loop_.addTimer(kIntervalMs, [this] { poll(true); });
}

}  // namespace quor::app

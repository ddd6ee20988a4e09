// EventLoop over level-triggered epoll, with an eventfd to wake it for posted
// tasks. Each registration carries a generation in its epoll data, so events
// of one batch that belong to a socket unwatched or re-registered earlier in
// the same batch are dropped.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/dial_failure.h"
#include "core/event_loop.h"
#include "core/log.h"

namespace quor {
namespace {

constexpr uint64_t kWakeData = 0;  // generations start at 1, so never 0
constexpr int kMaxEvents = 64;

uint32_t epollMask(uint32_t interest) {
  uint32_t m = 0;
  if (interest & Event::Readable) m |= EPOLLIN | EPOLLRDHUP;
  if (interest & Event::Writable) m |= EPOLLOUT;
  return m;
}

uint32_t readyBits(uint32_t ev) {
  uint32_t r = 0;
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) r |= Event::Readable;
  if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) r |= Event::Writable;
  return r;
}

class EpollLoop;
thread_local EpollLoop* tRunning = nullptr;  // the loop run() is in on this thread

class EpollLoop final : public EventLoop {
 public:
  EpollLoop(int ep, int wake) : ep_(ep), wake_(wake) {}
  ~EpollLoop() override;

  Error watch(Socket s, uint32_t interest, IoCallback cb) override;
  Error modify(Socket s, uint32_t interest) override;
  Error unwatch(Socket s) override;
  uint64_t addTimer(uint32_t delayMs, Task task) override;
  void cancelTimer(uint64_t id) override;
  void post(Task task) override;
  void run() override;
  void stop() override { running_ = false; }
  void forgetClosed(Socket s) { lingering_.erase(s); }

 private:
  struct Record {
    Socket fd;
    uint32_t interest;
    uint32_t gen;
    bool inEpoll = false;  // interest 0 is kept out of epoll: HUP/ERR would spin
    IoCallback cb;
  };
  struct TimerEntry {
    uint64_t deadline;
    uint64_t id;
    Task task;
  };
  struct Later {
    bool operator()(const TimerEntry& a, const TimerEntry& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.id > b.id;
    }
  };

  template <typename F>
  void guardedCall(const char* kind, F&& f);
  bool ctl(int op, Record& r, uint32_t interest);
  void purgeCancelled();
  void compactTimers();
  void runDueTimers();
  void runPosted();
  void dispatch(const epoll_event& e);

  int ep_;
  int wake_;
  bool running_ = false;
  uint32_t nextGen_ = 1;
  std::unordered_map<Socket, std::shared_ptr<Record>> watched_;
  // Unwatched sockets still in epoll, by the generation they were added
  // with. A socket handed to its next owner (inbound to dialer to relay) is
  // then re-registered with one MOD, and one closed before it reports
  // anything left epoll with its close, at no cost. One that reports while
  // nobody watches it is taken out then.
  std::unordered_map<Socket, uint32_t> lingering_;
  std::vector<TimerEntry> heap_;
  std::unordered_set<uint64_t> cancelled_;
  uint64_t nextTimerId_ = 1;
  std::mutex postMu_;
  std::vector<Task> posted_;
};

template <typename F>
void EpollLoop::guardedCall(const char* kind, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logError("[loop] uncaught exception in {} callback (dropped, loop keeps running): {}", kind, e.what());
  } catch (...) {
    logError("[loop] uncaught non-std exception in {} callback (dropped, loop keeps running)", kind);
  }
  forgetDialFailureReason();
}

EpollLoop::~EpollLoop() {
  // Destroying a task may queue more (a destructor that posts or arms a
  // timer): repeat until both queues stay empty. Nothing of it runs.
  for (;;) {
    std::vector<TimerEntry> timers;
    timers.swap(heap_);
    cancelled_.clear();
    std::vector<Task> tasks;
    {
      std::lock_guard<std::mutex> g(postMu_);
      tasks.swap(posted_);
    }
    if (timers.empty() && tasks.empty()) break;
  }
  auto records = std::move(watched_);
  watched_.clear();
  records.clear();
  close(wake_);
  close(ep_);
}

bool EpollLoop::ctl(int op, Record& r, uint32_t interest) {
  epoll_event e{};
  e.events = epollMask(interest);
  e.data.u64 = (static_cast<uint64_t>(r.gen) << 32) | static_cast<uint32_t>(r.fd);
  return epoll_ctl(ep_, op, r.fd, &e) == 0;
}

Error EpollLoop::watch(Socket s, uint32_t interest, IoCallback cb) {
  if (s < 0) return Error::Io;
  auto old = watched_.find(s);
  if (old != watched_.end()) {
    if (old->second->inEpoll) epoll_ctl(ep_, EPOLL_CTL_DEL, s, nullptr);
    watched_.erase(old);
  }
  bool stillIn = lingering_.erase(s) > 0;
  auto rec = std::make_shared<Record>();
  rec->fd = s;
  rec->interest = interest;
  rec->gen = nextGen_++;
  if (nextGen_ == 0) nextGen_ = 1;
  rec->cb = std::move(cb);
  if (interest != 0) {
    // A socket closed since it was unwatched left epoll with its close; the
    // number may now be another socket's, which the MOD does not find.
    bool done = stillIn && ctl(EPOLL_CTL_MOD, *rec, interest);
    if (!done && !ctl(EPOLL_CTL_ADD, *rec, interest) && !(errno == EEXIST && ctl(EPOLL_CTL_MOD, *rec, interest))) {
      return Error::Io;
    }
    rec->inEpoll = true;
  } else {
    if (stillIn) epoll_ctl(ep_, EPOLL_CTL_DEL, s, nullptr);
    if (fcntl(s, F_GETFD) < 0) return Error::Io;
  }
  watched_.emplace(s, std::move(rec));
  return Error::Ok;
}

Error EpollLoop::modify(Socket s, uint32_t interest) {
  auto it = watched_.find(s);
  if (it == watched_.end()) return Error::Closed;
  Record& r = *it->second;
  if (r.interest == interest && (r.inEpoll || interest == 0)) return Error::Ok;
  if (interest == 0) {
    if (r.inEpoll) epoll_ctl(ep_, EPOLL_CTL_DEL, s, nullptr);
    r.inEpoll = false;
  } else if (!ctl(r.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r, interest)) {
    return Error::Io;
  } else {
    r.inEpoll = true;
  }
  r.interest = interest;
  return Error::Ok;
}

Error EpollLoop::unwatch(Socket s) {
  auto it = watched_.find(s);
  if (it == watched_.end()) return Error::Ok;
  if (it->second->inEpoll) lingering_[s] = it->second->gen;
  it->second->interest = 0;
  watched_.erase(it);
  return Error::Ok;
}

uint64_t EpollLoop::addTimer(uint32_t delayMs, Task task) {
  uint64_t id = nextTimerId_++;
  heap_.push_back({monotonicMs() + delayMs, id, std::move(task)});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  return id;
}

void EpollLoop::cancelTimer(uint64_t id) {
  if (id == 0 || id >= nextTimerId_) return;
  cancelled_.insert(id);
  // Ids of timers that already ran would stay in the set for good; sweep
  // once it outgrows the heap.
  if (cancelled_.size() > 2 * heap_.size() + 1024) compactTimers();
}

void EpollLoop::compactTimers() {
  std::vector<TimerEntry> keep;
  keep.reserve(heap_.size());
  for (auto& t : heap_) {
    if (!cancelled_.count(t.id)) keep.push_back(std::move(t));
  }
  std::make_heap(keep.begin(), keep.end(), Later{});
  std::vector<TimerEntry> dropped;
  dropped.swap(heap_);
  heap_ = std::move(keep);
  cancelled_.clear();
}

void EpollLoop::purgeCancelled() {
  while (!heap_.empty() && !cancelled_.empty()) {
    auto c = cancelled_.find(heap_.front().id);
    if (c == cancelled_.end()) return;
    cancelled_.erase(c);
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    TimerEntry gone = std::move(heap_.back());
    heap_.pop_back();
  }
}

void EpollLoop::runDueTimers() {
  uint64_t now = monotonicMs();
  purgeCancelled();
  while (!heap_.empty() && heap_.front().deadline <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    TimerEntry t = std::move(heap_.back());
    heap_.pop_back();
    if (t.task) guardedCall("timer", t.task);
    purgeCancelled();
  }
}

void EpollLoop::post(Task task) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> g(postMu_);
    wasEmpty = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // The loop drains the eventfd before it swaps the vector out, so a post
  // that finds tasks already queued is covered by the earlier wake-up.
  if (wasEmpty) {
    uint64_t one = 1;
    ssize_t n;
    do {
      n = write(wake_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }
}

void EpollLoop::runPosted() {
  uint64_t count;
  while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> g(postMu_);
    tasks.swap(posted_);
  }
  for (auto& t : tasks) {
    if (t) guardedCall("posted", t);
  }
}

void EpollLoop::dispatch(const epoll_event& e) {
  Socket fd = static_cast<Socket>(static_cast<uint32_t>(e.data.u64));
  uint32_t gen = static_cast<uint32_t>(e.data.u64 >> 32);
  auto it = watched_.find(fd);
  if (it == watched_.end() || it->second->gen != gen) {
    // Not watched under this generation: a lingering socket speaking up
    // leaves epoll now; anything else is stale from this batch.
    if (it == watched_.end()) {
      auto l = lingering_.find(fd);
      if (l != lingering_.end() && l->second == gen) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        lingering_.erase(l);
      }
    }
    return;
  }
  uint32_t bits = readyBits(e.events) & it->second->interest;
  if (!bits) return;
  if (e.events & (EPOLLERR | EPOLLHUP)) bits |= Event::Failed;
  std::shared_ptr<Record> rec = it->second;  // the callback may unwatch or re-watch itself
  guardedCall("io", [&] { rec->cb(fd, bits); });
}

void EpollLoop::run() {
  running_ = true;
  EpollLoop* outer = tRunning;
  tRunning = this;
  epoll_event events[kMaxEvents];
  for (;;) {
    runDueTimers();
    if (!running_) break;
    uint64_t now = monotonicMs();
    purgeCancelled();
    int timeout = -1;
    if (!heap_.empty()) {
      uint64_t d = heap_.front().deadline;
      timeout = d <= now ? 0 : static_cast<int>(std::min<uint64_t>(d - now, INT_MAX));
    }
    int n = epoll_wait(ep_, events, kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;  // a signal counts as a time-out
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeData) {
        runPosted();
      } else {
        dispatch(events[i]);
      }
    }
    if (!running_) break;
  }
  running_ = false;
  tRunning = outer;
}

}  // namespace

void forgetClosedSocket(Socket s) {
  if (tRunning) tRunning->forgetClosed(s);
}

std::unique_ptr<EventLoop> createEventLoop() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return nullptr;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    close(ep);
    return nullptr;
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = kWakeData;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &e) != 0) {
    close(wake);
    close(ep);
    return nullptr;
  }
  return std::make_unique<EpollLoop>(ep, wake);
}

}  // namespace quor

#include "core/event_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/socket_setup.h"

namespace quor {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

class EventLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<EventLoop> loop = createEventLoop();
  void stopAfter(uint32_t ms) {
    loop->addTimer(ms, [this] { loop->stop(); });
  }
};

TEST_F(EventLoopTest, TimersRunByDeadlineThenByOrderAdded) {
  // Deadlines far apart, so that a process descheduled between two adds
  // keeps their order; the loop stops once all five ran.
  std::vector<int> order;
  auto note = [&](int n) {
    order.push_back(n);
    if (order.size() == 5) loop->stop();
  };
  loop->addTimer(300, [&] { note(3); });
  loop->addTimer(100, [&] { note(1); });
  loop->addTimer(100, [&] { note(2); });
  loop->addTimer(0, [&] {
    note(0);
    loop->addTimer(0, [&] { note(10); });  // joins this pass or the next turn
  });
  stopAfter(10000);
  loop->run();
  ASSERT_EQ(order.size(), 5u);
  // The nested timer's deadline is when it was added: after the first, and
  // before the last; whether before or after the two equal ones depends on
  // when the first pass ran.
  auto nested = std::find(order.begin(), order.end(), 10);
  ASSERT_NE(nested, order.end());
  EXPECT_EQ(order.front(), 0);
  EXPECT_EQ(order.back(), 3);
  order.erase(nested);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(EventLoopTest, CancelledTimersNeverRun) {
  std::vector<int> order;
  uint64_t second = 0;
  uint64_t self = 0;
  loop->addTimer(5, [&] {
    order.push_back(1);
    loop->cancelTimer(second);  // already due in this pass
  });
  second = loop->addTimer(5, [&] { order.push_back(2); });
  self = loop->addTimer(5, [&] {
    order.push_back(3);
    loop->cancelTimer(self);  // its own, already gone: no effect
  });
  uint64_t later = loop->addTimer(20, [&] { order.push_back(4); });
  loop->addTimer(25, [&] { order.push_back(5); });
  loop->cancelTimer(later);
  loop->cancelTimer(0);
  loop->cancelTimer(999999);
  stopAfter(30);
  loop->run();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5}));
}

// Bytes the allocator has handed out, small and mapped blocks alike.
size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

TEST_F(EventLoopTest, CancellingIdsOfTimersThatRanStaysBounded) {
  // A late cancel of a timer that already ran is common; those ids must not
  // pile up, nor may forgetting them disturb what is queued: a cancelled
  // timer still never runs, a live one still does.
  std::vector<uint64_t> stale;
  for (int batch = 0; batch < 20; ++batch) {
    for (int i = 0; i < 10000; ++i) stale.push_back(loop->addTimer(0, [] {}));
    loop->addTimer(0, [this] { loop->stop(); });
    loop->run();
  }
  int ran = 0;
  uint64_t cancelled = loop->addTimer(20, [&] { ran += 100; });
  loop->addTimer(20, [&] { ++ran; });
  loop->cancelTimer(cancelled);
  const size_t before = heapInUse();
  for (uint64_t id : stale) loop->cancelTimer(id);
  const size_t after = heapInUse();
  EXPECT_LT(after, before + (1u << 20)) << stale.size() << " ids of timers that ran are kept";
  stopAfter(60);
  loop->run();
  EXPECT_EQ(ran, 1);
}

TEST_F(EventLoopTest, StopBeforeRunIsForgottenAndRunWorksAgainAfterStop) {
  loop->stop();
  int ran = 0;
  loop->addTimer(5, [&] {
    ++ran;
    loop->stop();
  });
  loop->run();
  EXPECT_EQ(ran, 1);
  // What is queued when a run ends is served by the next one.
  loop->addTimer(5, [&] {
    ++ran;
    loop->stop();
  });
  loop->post([&] { ran += 10; });
  loop->run();
  EXPECT_EQ(ran, 12);
}

TEST_F(EventLoopTest, PostFromOtherThreadsWakesTheLoopAndKeepsEachThreadsOrder) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        loop->post([&, t, i] {
          seen[t].push_back(i);
          if (++done == kThreads * kPerThread) loop->stop();
        });
      }
    });
  }
  loop->run();  // no timers: only the posts can wake it
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(EventLoopTest, ExceptionsAreLoggedWithTheirKindAndTheLoopGoesOn) {
  ConfigDiagnostics diag;  // open on this thread, which runs the loop
  Pair p;
  ASSERT_GE(p.a, 0);
  ASSERT_EQ(write(p.b, "x", 1), 1);
  int ioCalls = 0;
  ASSERT_EQ(loop->watch(p.a, Event::Readable,
                        [&](Socket, uint32_t) {
                          if (++ioCalls == 1) throw std::runtime_error("io boom");
                          loop->unwatch(p.a);
                        }),
            Error::Ok);
  loop->addTimer(0, [] { throw std::runtime_error("timer boom"); });
  loop->post([] { throw 42; });
  loop->post(EventLoop::Task());  // an empty task is skipped
  bool after = false;
  // Under load the timer can come due before the re-armed socket is polled
  // again, so it waits for the second io call rather than a fixed time.
  std::function<void()> finish = [&] {
    if (ioCalls < 2) {
      loop->addTimer(5, finish);
      return;
    }
    after = true;
    loop->stop();
  };
  loop->addTimer(20, finish);
  loop->run();
  EXPECT_TRUE(after);
  EXPECT_EQ(ioCalls, 2);  // re-armed after the throw
  std::vector<std::string> msgs;
  for (auto& e : diag.entries) {
    EXPECT_EQ(e.level, LogLevel::Error);
    msgs.push_back(e.message);
  }
  std::sort(msgs.begin(), msgs.end());
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "[loop] uncaught exception in io callback (dropped, loop keeps running): io boom",
                      "[loop] uncaught exception in timer callback (dropped, loop keeps running): timer boom",
                      "[loop] uncaught non-std exception in posted callback (dropped, loop keeps running)",
                  }));
}

TEST_F(EventLoopTest, EventsOfASocketUnwatchedOrReusedInTheSameBatchAreDropped) {
  // Both sockets are readable before the loop runs, so one wait returns both.
  // Whichever callback runs first closes the other socket and puts a fresh,
  // idle socket under the same descriptor number; the stale event must not
  // reach the newcomer nor the old callback.
  Pair x, y;
  ASSERT_EQ(write(x.b, "x", 1), 1);
  ASSERT_EQ(write(y.b, "y", 1), 1);
  int firstCalls = 0, staleCalls = 0, newcomerCalls = 0;
  Pair fresh;
  auto take = [&](int other) {
    ++firstCalls;
    loop->unwatch(other);
    ASSERT_EQ(dup2(fresh.a, other), other);  // reuses the number
    loop->watch(other, Event::Readable, [&](Socket, uint32_t) { ++newcomerCalls; });
  };
  bool first = true;
  loop->watch(x.a, Event::Readable, [&](Socket s, uint32_t) {
    if (!first) {
      ++staleCalls;
      return;
    }
    first = false;
    take(y.a);
    loop->unwatch(s);
    loop->post([&] { loop->stop(); });  // after this batch and one more wait
  });
  loop->watch(y.a, Event::Readable, [&](Socket s, uint32_t) {
    if (!first) {
      ++staleCalls;
      return;
    }
    first = false;
    take(x.a);
    loop->unwatch(s);
    loop->post([&] { loop->stop(); });
  });
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(staleCalls, 0);
  EXPECT_EQ(newcomerCalls, 0);
}

TEST_F(EventLoopTest, LevelTriggeredUnwatchInsideCallbackAndInterestChange) {
  Pair p;
  ASSERT_EQ(write(p.b, "abc", 3), 3);
  // Not drained: reported again in later turns until unwatched.
  int reads = 0;
  loop->watch(p.a, Event::Readable, [&](Socket s, uint32_t ev) {
    EXPECT_EQ(ev, Event::Readable);
    if (++reads == 3) {
      loop->unwatch(s);
      loop->post([&] { loop->post([&] { loop->stop(); }); });  // two more turns without it
    }
  });
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(reads, 3);

  // Readable -> Writable: only writable reports arrive afterwards.
  std::vector<uint32_t> seen;
  loop->watch(p.a, Event::Readable, [&](Socket s, uint32_t ev) {
    seen.push_back(ev);
    if (ev == Event::Readable) {
      EXPECT_EQ(loop->modify(s, Event::Writable), Error::Ok);
    } else {
      loop->modify(s, 0);  // nothing at all: not even hang-ups are reported
      loop->post([&] { loop->post([&] { loop->stop(); }); });
    }
  });
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(seen, (std::vector<uint32_t>{Event::Readable, Event::Writable}));
  loop->unwatch(p.a);
}

TEST_F(EventLoopTest, RefusedRegistrationsAnswerIoAndUnknownSocketsClosed) {
  EXPECT_EQ(loop->watch(kInvalidSocket, Event::Readable, [](Socket, uint32_t) {}), Error::Io);
  char path[] = "/tmp/quor-loop-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  // epoll cannot poll a regular file: the caller must hear of it.
  EXPECT_EQ(loop->watch(file, Event::Readable, [](Socket, uint32_t) {}), Error::Io);
  EXPECT_EQ(loop->modify(file, Event::Writable), Error::Closed);
  close(file);
  EXPECT_EQ(loop->modify(12345, Event::Readable), Error::Closed);
  EXPECT_EQ(loop->unwatch(12345), Error::Ok);

  Pair p;
  ASSERT_EQ(loop->watch(p.a, 0, [](Socket, uint32_t) {}), Error::Ok);
  EXPECT_EQ(loop->modify(p.a, Event::Readable), Error::Ok);
  loop->unwatch(p.a);
}

// The descriptors the epoll sets of this process poll, from /proc.
std::vector<int> polledDescriptors() {
  std::vector<int> out;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[64] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != "anon_inode:[eventpoll]") continue;
    snprintf(link, sizeof link, "/proc/self/fdinfo/%d", fd);
    FILE* f = fopen(link, "r");
    if (!f) continue;
    char line[256];
    int tfd;
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "tfd: %d", &tfd) == 1) out.push_back(tfd);
    fclose(f);
  }
  return out;
}

TEST_F(EventLoopTest, UnwatchedSocketsStayRegisteredUntilTheyReportOrClose) {
  Pair handed, later, left, closed;
  ASSERT_EQ(write(handed.b, "h", 1), 1);
  int firstCalls = 0, nextCalls = 0;
  loop->watch(handed.a, Event::Readable, [&](Socket s, uint32_t) {
    ++firstCalls;
    loop->unwatch(s);
    loop->watch(s, Event::Readable, [&](Socket s2, uint32_t) {
      ++nextCalls;
      loop->unwatch(s2);
      loop->post([&] { loop->stop(); });
    });
  });
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(nextCalls, 1);

  // Unwatched while quiet (a client waiting for its dial), watched again
  // turns later: it reports to its new callback only.
  int oldCalls = 0, newCalls = 0;
  bool keptQuiet = false;
  loop->watch(later.a, Event::Readable, [&](Socket, uint32_t) { ++oldCalls; });
  loop->unwatch(later.a);
  loop->post([&] {
    std::vector<int> now = polledDescriptors();
    keptQuiet = std::count(now.begin(), now.end(), later.a) == 1;  // re-watched by one MOD
    loop->post([&] {
      EXPECT_EQ(write(later.b, "x", 1), 1);
      loop->watch(later.a, Event::Readable, [&](Socket s, uint32_t) {
        ++newCalls;
        loop->unwatch(s);
        loop->post([&] { loop->stop(); });
      });
    });
  });
  stopAfter(10000);
  loop->run();
  EXPECT_TRUE(keptQuiet);
  EXPECT_EQ(oldCalls, 0);
  EXPECT_EQ(newCalls, 1);

  // One that reports while nobody watches it leaves epoll at once (left in,
  // it would wake every wait); one closed leaves with its close.
  ASSERT_EQ(write(left.b, "l", 1), 1);
  std::vector<int> polled;
  int leftCalls = 0;
  loop->watch(closed.a, Event::Readable, [](Socket, uint32_t) {});
  loop->watch(left.a, Event::Readable, [&](Socket s, uint32_t) {
    ++leftCalls;
    loop->unwatch(s);
    loop->unwatch(closed.a);
    closeSocket(closed.a);
    closed.a = -1;
    // Two turns: the first wait reports the left socket.
    loop->post([&] {
      loop->post([&] {
        polled = polledDescriptors();
        loop->stop();
      });
    });
  });
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(leftCalls, 1);
  EXPECT_FALSE(polled.empty());  // the loop's own wake-up descriptor
  EXPECT_EQ(std::count(polled.begin(), polled.end(), left.a), 0);
  EXPECT_EQ(std::count(polled.begin(), polled.end(), handed.a), 0);
  EXPECT_EQ(std::count(polled.begin(), polled.end(), later.a), 0);

  // The number of a socket closed while unwatched serves the next socket.
  Pair reuse;
  ASSERT_EQ(write(reuse.b, "r", 1), 1);
  int reuseCalls = 0;
  ASSERT_EQ(loop->watch(reuse.a, Event::Readable,
                        [&](Socket s, uint32_t) {
                          ++reuseCalls;
                          loop->unwatch(s);
                          loop->post([&] { loop->stop(); });
                        }),
            Error::Ok);
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(reuseCalls, 1);
}

TEST_F(EventLoopTest, AFailedConnectReportsFailedAndAFinishedOneDoesNot) {
  auto listening = [](bool keep) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 4), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    if (!keep) {
      close(l);
      l = -1;
    }
    return std::make_pair(l, a);
  };
  for (bool open : {true, false}) {
    auto [l, addr] = listening(open);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int rc = connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
    uint32_t seen = 0;
    loop->watch(c, Event::Writable, [&](Socket s, uint32_t bits) {
      seen = bits;
      loop->unwatch(s);
      loop->stop();
    });
    stopAfter(10000);
    loop->run();
    EXPECT_TRUE(seen & Event::Writable) << open;
    EXPECT_EQ((seen & Event::Failed) != 0, !open) << open;
    closeSocket(c);
    if (l >= 0) close(l);
  }
}

TEST_F(EventLoopTest, RewatchReplacesTheCallback) {
  Pair p;
  ASSERT_EQ(write(p.b, "x", 1), 1);
  int oldCalls = 0, newCalls = 0;
  loop->watch(p.a, Event::Readable, [&](Socket, uint32_t) { ++oldCalls; });
  loop->watch(p.a, Event::Readable, [&](Socket s, uint32_t) {
    ++newCalls;
    loop->unwatch(s);
    loop->post([&] { loop->stop(); });
  });
  stopAfter(10000);
  loop->run();
  EXPECT_EQ(oldCalls, 0);
  EXPECT_EQ(newCalls, 1);
}

TEST_F(EventLoopTest, DestroyingTheLoopDropsQueuedWorkUnrun) {
  bool ran = false;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  loop->addTimer(0, [&ran, token] { ran = true; });
  loop->post([&ran, token] { ran = true; });
  token.reset();
  loop.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());  // the tasks were destroyed with the loop
}

}  // namespace
}  // namespace quor

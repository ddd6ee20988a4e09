// Runs work that grows with what a client sent or asked for (a downloaded
// module to check, a large reply to build) away from the event loop: one
// worker thread at a time takes the waiting jobs in order, and what each
// answers then runs on the loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quor {
class EventLoop;
}

namespace quor::control {

class OffLoopWorker {
 public:
  // Runs on the worker thread; the function it answers runs on the loop.
  using Work = std::function<std::function<void()>()>;

  explicit OffLoopWorker(EventLoop& loop);
  // A job in progress finishes on its thread; what it answers is dropped.
  ~OffLoopWorker();
  OffLoopWorker(const OffLoopWorker&) = delete;
  OffLoopWorker& operator=(const OffLoopWorker&) = delete;

  void run(Work work);

 private:
  struct Shared {
    std::mutex mu;
    EventLoop* loop = nullptr;  // null once the owner is gone
    std::deque<Work> jobs;
    bool running = false;
  };
  static void drain(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quor::control

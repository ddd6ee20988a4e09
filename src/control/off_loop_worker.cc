#include "control/off_loop_worker.h"

#include <system_error>
#include <thread>

#include "core/event_loop.h"

namespace quor::control {

OffLoopWorker::OffLoopWorker(EventLoop& loop) { shared_->loop = &loop; }

OffLoopWorker::~OffLoopWorker() {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->loop = nullptr;
  shared_->jobs.clear();
}

void OffLoopWorker::run(Work work) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->jobs.push_back(std::move(work));
    if (shared_->running) return;
    shared_->running = true;
  }
  try {
    std::thread([shared = shared_] { drain(shared); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: running here still answers, late.
    drain(shared_);
  }
}

void OffLoopWorker::drain(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Work work;
    {
      std::lock_guard<std::mutex> g(shared->mu);
      if (shared->jobs.empty() || !shared->loop) {
        shared->running = false;
        return;
      }
      work = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    std::function<void()> then = work();
    // What the work captured goes here, not on this thread after the loop
    // may have run `then` and released its own share.
    work = nullptr;
    std::lock_guard<std::mutex> g(shared->mu);
    if (!shared->loop || !then) continue;
    shared->loop->post(std::move(then));
  }
}

}  // namespace quor::control

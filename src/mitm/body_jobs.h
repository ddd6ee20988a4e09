// The engine's body-job pool: one byte budget for the bodies every session
// holds at once (used on the loop thread only) and one worker thread that
// runs decoding and rewriting off the loop, in the order posted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quor::mitm {

class BodyJobs {
 public:
  explicit BodyJobs(uint64_t limit) : limit_(limit) {}
  ~BodyJobs();
  BodyJobs(const BodyJobs&) = delete;
  BodyJobs& operator=(const BodyJobs&) = delete;

  bool tryReserve(uint64_t n);
  void release(uint64_t n);
  uint64_t used() const { return used_; }
  uint64_t limit() const { return limit_; }

  // The job runs on the worker; it hands results back with EventLoop::post.
  void post(std::function<void()> job);

 private:
  void workerLoop();

  uint64_t limit_;
  uint64_t used_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace quor::mitm

#include "mitm/body_jobs.h"

namespace quor::mitm {

BodyJobs::~BodyJobs() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool BodyJobs::tryReserve(uint64_t n) {
  if (limit_ - used_ < n) return false;
  used_ += n;
  return true;
}

void BodyJobs::release(uint64_t n) { used_ = n > used_ ? 0 : used_ - n; }

void BodyJobs::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return;
    queue_.push_back(std::move(job));
    if (!worker_.joinable()) worker_ = std::thread([this] { workerLoop(); });
  }
  cv_.notify_one();
}

void BodyJobs::workerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace quor::mitm

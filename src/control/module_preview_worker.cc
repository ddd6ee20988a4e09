#include "control/module_preview_worker.h"

#include <system_error>
#include <thread>

#include "config/module_store.h"
#include "core/event_loop.h"

namespace quor::control {

ModulePreviewWorker::ModulePreviewWorker(EventLoop& loop) { shared_->loop = &loop; }

ModulePreviewWorker::~ModulePreviewWorker() {
  std::lock_guard<std::mutex> g(shared_->mu);
  shared_->loop = nullptr;
  shared_->jobs.clear();
}

void ModulePreviewWorker::check(std::string text, Done done) {
  {
    std::lock_guard<std::mutex> g(shared_->mu);
    shared_->jobs.push_back({std::move(text), std::move(done)});
    if (shared_->running) return;
    shared_->running = true;
  }
  try {
    std::thread([shared = shared_] { drain(shared); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: checking here still answers, late.
    drain(shared_);
  }
}

void ModulePreviewWorker::drain(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    Job job;
    {
      std::lock_guard<std::mutex> g(shared->mu);
      if (shared->jobs.empty() || !shared->loop) {
        shared->running = false;
        return;
      }
      job = std::move(shared->jobs.front());
      shared->jobs.pop_front();
    }
    std::string problem = previewModule(job.text);
    std::lock_guard<std::mutex> g(shared->mu);
    if (!shared->loop) continue;
    shared->loop->post([job = std::move(job), problem = std::move(problem)]() mutable {
      job.done(std::move(job.text), std::move(problem));
    });
  }
}

}  // namespace quor::control

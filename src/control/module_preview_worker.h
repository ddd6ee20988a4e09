// Checks downloaded module texts away from the event loop: one worker thread
// at a time takes the waiting texts in order, and each result is handed back
// on the loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quor {
class EventLoop;
}

namespace quor::control {

class ModulePreviewWorker {
 public:
  // Runs on the loop with the text and the check's message (empty: a module).
  using Done = std::function<void(std::string text, std::string problem)>;

  explicit ModulePreviewWorker(EventLoop& loop);
  // A check in progress finishes on its thread; its result is dropped.
  ~ModulePreviewWorker();
  ModulePreviewWorker(const ModulePreviewWorker&) = delete;
  ModulePreviewWorker& operator=(const ModulePreviewWorker&) = delete;

  void check(std::string text, Done done);

 private:
  struct Job {
    std::string text;
    Done done;
  };
  struct Shared {
    std::mutex mu;
    EventLoop* loop = nullptr;  // null once the owner is gone
    std::deque<Job> jobs;
    bool running = false;
  };
  static void drain(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace quor::control

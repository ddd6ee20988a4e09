// The script host on QuickJS: one worker thread runs every job, each in a
// fresh context with its own memory limit, deadline and abort flag. The
// event-loop thread never runs JavaScript and never waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_loop.h"
#include "script/script_host.h"
#include "script/script_store.h"

namespace quor::script {

// Messages of one job that may wait in the loop at once. A script that would
// go past either bound waits until the loop has taken some; a single message
// larger than the byte bound passes once nothing of its job is waiting.
constexpr uint64_t kMaxQueuedMessagesPerJob = 1024;
constexpr uint64_t kMaxQueuedBytesPerJob = 16u << 20;

class QuickJsHost final : public Host {
 public:
  QuickJsHost(EventLoop& loop, uint64_t memoryLimit);
  ~QuickJsHost() override;
  QuickJsHost(const QuickJsHost&) = delete;
  QuickJsHost& operator=(const QuickJsHost&) = delete;

  void setSink(Sink sink) override;
  void postRun(std::string message) override;
  void postReply(std::string message) override;
  void abortJob(uint64_t jobId) override;
  void setStore(std::shared_ptr<Store> store);

  // Jobs whose engine is alive between messages (waiting for replies).
  size_t liveJobs() const;

  struct Impl;
  struct JobContext;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::script

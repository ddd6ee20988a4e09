// The script host on QuickJS: one worker thread runs every job, each in a
// fresh runtime and context with its own memory limit, deadline and abort
// flag. The event-loop thread never runs JavaScript and never waits for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/event_loop.h"
#include "script/script_host.h"
#include "script/script_store.h"

namespace quor::script {

// Messages of one job that may wait in the loop at once; beyond either bound
// the excess is dropped with a log line (the done message always passes).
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

  struct Impl;
  struct JobContext;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::script

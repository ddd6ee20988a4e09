// Where scripts execute. The runner and a host speak only JSON text
// messages: run and reply messages go in, call and done messages come out
// through the sink, always on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quor::script {

class Host {
 public:
  using Sink = std::function<void(std::string)>;
  virtual ~Host() = default;
  virtual void setSink(Sink sink) = 0;
  virtual void postRun(std::string message) = 0;
  virtual void postReply(std::string message) = 0;
  // Stops a job, queued or running; nothing more is emitted for it.
  virtual void abortJob(uint64_t jobId) = 0;
};

}  // namespace quor::script

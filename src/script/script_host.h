// Where scripts execute. The runner and a host speak JSON messages: run and
// reply messages go in as text; call and done messages come out through the
// sink, always on the event-loop thread, each tagged by the host with the job
// whose engine sent it (never by what the script wrote).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace quor::script {

class Host {
 public:
  using Sink = std::function<void(uint64_t jobId, nlohmann::json message)>;
  virtual ~Host() = default;
  virtual void setSink(Sink sink) = 0;
  virtual void postRun(std::string message) = 0;
  virtual void postReply(std::string message) = 0;
  // Stops a job, queued or running; nothing more is emitted for it.
  virtual void abortJob(uint64_t jobId) = 0;
};

}  // namespace quor::script

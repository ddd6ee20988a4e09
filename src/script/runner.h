// Runs one script rule on the host: builds the run message, keeps a job
// record with its time limit, serves the script's calls (runner_ops.cc) and
// ends with exactly one Outcome. Event-loop thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/event_loop.h"
#include "script/outcome.h"
#include "script/script_host.h"
#include "script/script_rules.h"
#include "script/services.h"
#include "script/script_store.h"

namespace quor::script {

constexpr size_t kMaxRunningJobs = 8;
constexpr size_t kMaxQueuedJobs = 64;
constexpr size_t kMaxSleepTimersPerJob = 256;
constexpr uint64_t kMaxHttpInFlightPerJob = 20;
constexpr size_t kMaxKeptLogLines = 8;
constexpr size_t kMaxLogBytes = 4096;

class Runner {
 public:
  using Completion = std::function<void(Outcome)>;

  struct Job {
    std::string name;
    int32_t type = 0;
    bool debug = false;
    bool requiresBody = false;
    std::unordered_map<uint64_t, uint64_t> sleepTimers;  // call id -> timer id
    uint64_t httpInFlight = 0;
    std::string runMessage;
    Completion callback;
    uint64_t timeoutTimer = 0;
    int64_t startMs = 0;
    bool running = false;
    std::vector<std::string> logLines;
  };

  Runner(EventLoop& loop, std::unique_ptr<Host> host, Services* services, std::shared_ptr<Store> store);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void run(const Rule& rule, HttpInput input, Completion done);

  void sendReply(uint64_t jobId, uint64_t callId, bool ok, const nlohmann::json& data, const std::string& error);

  size_t runningCount() const { return runningCount_; }
  size_t queuedCount() const { return queue_.size(); }

 private:
  friend struct RunnerOps;

  void beginJob(uint64_t id);
  void onMessage(uint64_t jobId, const nlohmann::json& message);
  void onTimeout(uint64_t id);
  void finish(uint64_t id, Outcome outcome);
  void onLog(Job& job, const nlohmann::json& args);

  EventLoop& loop_;
  std::unique_ptr<Host> host_;
  Services* services_;
  std::shared_ptr<Store> store_;
  std::unordered_map<uint64_t, Job> jobs_;
  std::deque<uint64_t> queue_;
  size_t runningCount_ = 0;
  uint64_t lastJobId_ = 0;
  // Late host messages and HTTP answers hold this weakly and see the runner gone.
  std::shared_ptr<Runner*> alive_;
};

// The calls a running script makes, other than "log".
struct RunnerOps {
  static void onCall(Runner& runner, uint64_t jobId, Runner::Job& job, const std::string& op, uint64_t callId,
                     const nlohmann::json& args);
  static void sleepCall(Runner& runner, uint64_t jobId, Runner::Job& job, uint64_t callId, const nlohmann::json& args);
};

}  // namespace quor::script

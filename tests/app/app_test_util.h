// Helpers of the shell tests: a diagnostics collector view and a loop whose
// timers the test fires by hand (the temporary folder is the support one).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/event_loop.h"
#include "support/command_output.h"

namespace quor::test {

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> messages(const ConfigDiagnostics& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries) out.push_back(e.message);
  return out;
}

// Timers wait until fire(); the delays asked for are recorded in order.
class ManualLoop final : public EventLoop {
 public:
  struct Timer {
    uint64_t id;
    uint32_t delayMs;
    Task task;
  };

  Error watch(Socket, uint32_t, IoCallback) override { return Error::Io; }
  Error modify(Socket, uint32_t) override { return Error::Closed; }
  Error unwatch(Socket) override { return Error::Ok; }
  uint64_t addTimer(uint32_t delayMs, Task task) override {
    uint64_t id = nextId_++;
    delays.push_back(delayMs);
    queued.push_back({id, delayMs, std::move(task)});
    return id;
  }
  void cancelTimer(uint64_t id) override {
    for (auto it = queued.begin(); it != queued.end(); ++it) {
      if (it->id == id) {
        queued.erase(it);
        return;
      }
    }
  }
  void post(Task task) override { posted.push_back(std::move(task)); }
  void run() override {}
  void stop() override { stopped = true; }

  // Runs the timers queued now (not those they add); answers how many ran.
  size_t fire() {
    std::vector<Timer> now;
    now.swap(queued);
    for (auto& t : now) t.task();
    return now.size();
  }

  std::vector<uint32_t> delays;
  std::vector<Timer> queued;
  std::vector<Task> posted;
  bool stopped = false;

 private:
  uint64_t nextId_ = 1;
};

}  // namespace quor::test

// The device-sleep pause: latency tests, site-icon fetching and pooled
// sessions rest while the front end reports sleep, and a detector ends the
// pause when real traffic shows up (8 or more new connections in ~10 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace quor {
class EventLoop;
}

namespace quor::app {

// What the pause acts on; every member may be empty.
struct SleepHooks {
  std::function<void(bool asleep)> setIconsAsleep;  // site-icon service
  std::function<void()> pauseGroups;                 // selectors, then smart groups
  std::function<void()> resumeGroups;
  std::function<void()> closePooledSessions;         // every outbound, table order
  std::function<size_t()> autoGroupCount;            // selectors plus smart groups
  std::function<uint64_t()> connectionCount;         // connections recorded so far
};

class SleepDetector {
 public:
  static constexpr uint32_t kSampleMs = 2000;
  static constexpr size_t kMaxSamples = 5;
  static constexpr uint64_t kWakeConnections = 8;

  SleepDetector(EventLoop& loop, bool startPaused, SleepHooks hooks);

  void enterSleep();
  void leaveSleep();
  // Start-up with start-paused: log, new epoch, detector running.
  void startPaused();

  bool asleep() const { return asleep_; }
  bool startPausedHold() const { return startPausedHold_; }
  uint64_t epoch() const { return epoch_; }
  // Read by the outbound table when it starts groups.
  const bool* asleepFlag() const { return &asleep_; }
  const bool* startPausedFlag() const { return &startPausedHold_; }

 private:
  void sleepDetectorArm(uint64_t epoch, std::deque<uint64_t> samples);
  void sleepCheck(uint64_t epoch, std::deque<uint64_t> samples);
  void startDetector();
  size_t groupCount() const;
  uint64_t connections() const;

  EventLoop& loop_;
  SleepHooks hooks_;
  bool asleep_;
  bool startPausedHold_;
  uint64_t epoch_ = 0;
};

}  // namespace quor::app

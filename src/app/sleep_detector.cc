#include "app/sleep_detector.h"

#include "core/event_loop.h"
#include "core/log.h"

namespace quor::app {

SleepDetector::SleepDetector(EventLoop& loop, bool startPaused, SleepHooks hooks)
    : loop_(loop), hooks_(std::move(hooks)), asleep_(startPaused), startPausedHold_(startPaused) {}

size_t SleepDetector::groupCount() const { return hooks_.autoGroupCount ? hooks_.autoGroupCount() : 0; }
uint64_t SleepDetector::connections() const { return hooks_.connectionCount ? hooks_.connectionCount() : 0; }

void SleepDetector::enterSleep() {
  if (asleep_) return;
  asleep_ = true;
  if (hooks_.setIconsAsleep) hooks_.setIconsAsleep(true);
  ++epoch_;
  if (hooks_.pauseGroups) hooks_.pauseGroups();
  // Pools close from a fresh loop turn; a wake before it runs keeps them.
  loop_.addTimer(0, [this] {
    if (asleep_ && hooks_.closePooledSessions) hooks_.closePooledSessions();
  });
  logInfo("[sleep] device sleeping: pausing latency tests and subscription auto-updates for {} auto group(s)",
          groupCount());
  startDetector();
}

void SleepDetector::leaveSleep() {
  if (!asleep_) return;
  asleep_ = false;
  if (hooks_.setIconsAsleep) hooks_.setIconsAsleep(false);
  startPausedHold_ = false;
  if (hooks_.resumeGroups) hooks_.resumeGroups();
  logInfo("[sleep] woke up: resuming auto group latency tests");
}

void SleepDetector::startPaused() {
  if (!asleep_) return;
  logInfo("[sleep] start-paused: skipping first latency round for {} auto group(s) until wake", groupCount());
  ++epoch_;
  startDetector();
}

void SleepDetector::startDetector() { sleepDetectorArm(epoch_, std::deque<uint64_t>{connections()}); }

void SleepDetector::sleepDetectorArm(uint64_t epoch, std::deque<uint64_t> samples) {
  loop_.addTimer(kSampleMs, [this, epoch, samples = std::move(samples)]() mutable {
    sleepCheck(epoch, std::move(samples));
  });
}

void SleepDetector::sleepCheck(uint64_t epoch, std::deque<uint64_t> samples) {
  if (!asleep_ || epoch != epoch_) return;  // a wake or a newer sleep replaced this chain
  uint64_t now = connections();
  uint64_t oldest = samples.empty() ? now : samples.front();
  uint64_t grown = now >= oldest ? now - oldest : 0;
  if (grown < kWakeConnections) {
    samples.push_back(now);
    while (samples.size() > kMaxSamples) samples.pop_front();
    sleepDetectorArm(epoch, std::move(samples));
    return;
  }
  logInfo("[sleep] {} new request(s) in {} s, device considered awake", grown, 10);
  leaveSleep();
}

}  // namespace quor::app

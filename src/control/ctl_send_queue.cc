#include "control/ctl_send_queue.h"

#include <utility>

namespace quor {

// While the writer is idle the oldest frame is about to go, so it does not
// count: a single large reply never makes a client "behind".
uint64_t CtlSendQueue::behind() const {
  uint64_t b = queued_ + missed_;
  if (!writing_ && !frames_.empty()) b -= frames_.front().bytes.size();
  return b;
}

CtlSendQueue::Push CtlSendQueue::push(uint64_t client, std::string bytes, bool droppable) {
  const uint64_t size = bytes.size();
  if (droppable && queued_ + size > droppableBacklog_) {
    missed_ += size;
    return behind() > clientBacklog_ ? Push::Overflow : Push::Dropped;
  }
  const uint64_t b = behind();
  const bool countsNow = writing_ || !frames_.empty();
  if (countsNow && b + size > clientBacklog_) return Push::Overflow;
  queued_ += size;
  frames_.push_back(Frame{client, std::move(bytes)});
  return Push::Queued;
}

CtlSendQueue::Frame CtlSendQueue::take() {
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  queued_ -= f.bytes.size();
  writing_ = true;
  return f;
}

void CtlSendQueue::finished(bool written) {
  writing_ = false;
  if (written) missed_ = 0;
}

void CtlSendQueue::keepOnly(uint64_t client) {
  std::deque<Frame> keep;
  for (Frame& f : frames_) {
    if (client != 0 && f.client == client) keep.push_back(std::move(f));
  }
  frames_.swap(keep);
  queued_ = 0;
  for (const Frame& f : frames_) queued_ += f.bytes.size();
  missed_ = 0;
}

}  // namespace quor

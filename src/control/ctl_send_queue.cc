#include "control/ctl_send_queue.h"

#include <algorithm>
#include <utility>

namespace quor {

namespace {

void addPeak(std::deque<uint64_t>& peaks, uint64_t size) {
  while (!peaks.empty() && peaks.back() < size) peaks.pop_back();
  peaks.push_back(size);
}

}  // namespace

uint64_t CtlSendQueue::largestOwed() const { return std::max(writing_, peaks_.empty() ? 0 : peaks_.front()); }

CtlSendQueue::Push CtlSendQueue::push(uint64_t client, std::string bytes, bool droppable) {
  const uint64_t size = bytes.size();
  if (droppable && queued_ + size > droppableBacklog_) {
    missed_ += size;
    return behind() > clientBacklog_ ? Push::Overflow : Push::Dropped;
  }
  if (owed() + size - std::max(largestOwed(), size) > clientBacklog_) return Push::Overflow;
  queued_ += size;
  addPeak(peaks_, size);
  frames_.push_back(Frame{client, std::move(bytes)});
  return Push::Queued;
}

CtlSendQueue::Frame CtlSendQueue::take() {
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  queued_ -= f.bytes.size();
  if (!peaks_.empty() && peaks_.front() == f.bytes.size()) peaks_.pop_front();
  writing_ = f.bytes.size();
  return f;
}

void CtlSendQueue::finished(bool written) {
  writing_ = 0;
  if (written) missed_ = 0;
}

void CtlSendQueue::keepOnly(uint64_t client) {
  std::deque<Frame> keep;
  for (Frame& f : frames_) {
    if (client != 0 && f.client == client) keep.push_back(std::move(f));
  }
  frames_.swap(keep);
  queued_ = 0;
  peaks_.clear();
  for (const Frame& f : frames_) {
    queued_ += f.bytes.size();
    addPeak(peaks_, f.bytes.size());
  }
  missed_ = 0;
}

}  // namespace quor

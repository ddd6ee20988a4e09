// The frames the control channel's writer still owes the connected client,
// and when to give up on a client that does not read them. Events that may
// be dropped are once the waiting frames pass their bound; a client that
// falls further behind than the client bound, counting what it missed since
// it last took a frame, is to be disconnected. Not locked: the server holds
// its queue mutex around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace quor {

class CtlSendQueue {
 public:
  struct Frame {
    uint64_t client = 0;
    std::string bytes;
  };
  enum class Push { Queued, Dropped, Overflow };

  CtlSendQueue(uint64_t droppableBacklog, uint64_t clientBacklog)
      : droppableBacklog_(droppableBacklog), clientBacklog_(clientBacklog) {}

  // Overflow: the frame is not queued and the client has to go.
  Push push(uint64_t client, std::string bytes, bool droppable);
  bool empty() const { return frames_.empty(); }
  // Writer: takes the oldest frame, then says whether it got through.
  Frame take();
  void finished(bool written);
  // Forgets every queued frame not meant for `client` (0: every frame) and
  // what was missed.
  void keepOnly(uint64_t client);
  // Bytes of the frames waiting, and how far behind the client is.
  uint64_t queuedBytes() const { return queued_; }
  uint64_t behind() const { return owed() - largestOwed(); }

 private:
  // Waiting and in-write bytes plus what was missed, and the largest frame
  // among the waiting and the one in the write.
  uint64_t owed() const { return queued_ + missed_ + writing_; }
  uint64_t largestOwed() const;

  uint64_t droppableBacklog_;
  uint64_t clientBacklog_;
  std::deque<Frame> frames_;
  uint64_t queued_ = 0;
  // Droppable bytes discarded since the writer last got a frame through.
  uint64_t missed_ = 0;
  // Size of the frame the writer has taken and not finished; 0 when idle.
  uint64_t writing_ = 0;
  // Sizes of waiting frames that no later one outgrows, largest first: the
  // front is the largest waiting frame.
  std::deque<uint64_t> peaks_;
};

}  // namespace quor

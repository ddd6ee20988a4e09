#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/stream.h"

namespace quor {

// Writes the unsent tail of `queue` (from `sent`) to `stream`. On Again the
// sent head is dropped once it reaches `compactAt`, so a slow stream does not
// keep the whole history; once everything went out the queue is emptied.
// Answers the stream's flush result, Again, or the first write error.
inline Error flushSendQueue(Stream& stream, std::vector<uint8_t>& queue, size_t& sent, size_t compactAt) {
  Error f = stream.flush();
  if (f != Error::Ok && f != Error::Again) return f;
  while (sent < queue.size()) {
    IoResult w = stream.write(queue.data() + sent, queue.size() - sent);
    if (w.error == Error::Again) {
      if (sent >= compactAt) {
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
        sent = 0;
      }
      return Error::Again;
    }
    if (w.error != Error::Ok) return w.error;
    sent += w.bytes;
  }
  queue.clear();
  sent = 0;
  return f;
}

}  // namespace quor

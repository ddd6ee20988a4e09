#include "proxy/prefixed_stream.h"

namespace quor {

Error PrefixedStream::flushPending() {
  if (!inner_) return Error::Closed;
  while (headerWritten_ < header_.size()) {
    IoResult r = inner_->write(header_.data() + headerWritten_, header_.size() - headerWritten_);
    if (r.error != Error::Ok) return r.error;
    headerWritten_ += r.bytes;
  }
  return Error::Ok;
}

IoResult PrefixedStream::write(const void* data, size_t len) {
  if (!inner_) return IoResult::fail(Error::Closed);
  if (Error e = flushPending(); e != Error::Ok) return IoResult::fail(e);
  if (len == 0) return IoResult::ok(0);
  return inner_->write(data, len);
}

Error PrefixedStream::flush() {
  if (!inner_) return Error::Closed;
  Error e = flushPending();
  if (e != Error::Ok && e != Error::Again) return e;
  Error f = inner_->flush();
  return headerSent() ? f : Error::Again;
}

uint32_t PrefixedStream::pending() const {
  uint32_t p = inner_ ? inner_->pending() : 0;
  if (!headerSent()) p |= Event::Writable;
  return p;
}

void PrefixedStream::setInterest(uint32_t events) {
  if (inner_) inner_->setInterest(events | pending());
}

}  // namespace quor

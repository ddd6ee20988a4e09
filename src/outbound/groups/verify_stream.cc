#include "outbound/groups/verify_stream.h"

namespace quor {

namespace {

bool isFailure(Error e) { return e != Error::Ok && e != Error::Again && e != Error::Eof; }

}  // namespace

void VerifyStream::fail(Error e) {
  FailFn fn = std::move(onFail_);
  settle();
  if (fn) fn(e);
}

IoResult VerifyStream::read(void* buf, size_t len) {
  IoResult r = WrappedStream::read(buf, len);
  if (settled_) return r;
  if ((r.isOk() && r.bytes > 0) || r.error == Error::Eof) {
    // A clean end before any byte is the peer's choice, not a broken member.
    settle();
  } else if (isFailure(r.error)) {
    fail(r.error);
  }
  return r;
}

IoResult VerifyStream::write(const void* data, size_t len) {
  IoResult r = WrappedStream::write(data, len);
  if (!settled_ && isFailure(r.error)) fail(r.error);
  return r;
}

Error VerifyStream::flush() {
  Error e = WrappedStream::flush();
  if (!settled_ && isFailure(e)) fail(e);
  return e;
}

}  // namespace quor

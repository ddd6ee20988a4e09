#include "tunnel/snell/snell_conn.h"

namespace quor {

Error SnellConn::flushOut() {
  while (outSent < out.size()) {
    IoResult r = stream->write(out.data() + outSent, out.size() - outSent);
    if (r.error != Error::Ok) {
      if (r.error == Error::Again && outSent >= kCompact) {
        out.erase(out.begin(), out.begin() + static_cast<ptrdiff_t>(outSent));
        outSent = 0;
      }
      return r.error;
    }
    outSent += r.bytes;
  }
  out.clear();
  outSent = 0;
  return Error::Ok;
}

void SnellConn::consume(size_t n) {
  inUsed += n;
  if (inUsed == in.size()) {
    in.clear();
    inUsed = 0;
  } else if (inUsed >= kCompact) {
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(inUsed));
    inUsed = 0;
  }
}

}  // namespace quor

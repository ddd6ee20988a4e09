// Drives a client Stream on a real loop for the tests: writes everything
// given, reads until enough has arrived or the stream ends.
#pragma once

#include <string>

#include "core/event_loop.h"
#include "core/stream.h"
#include "support/live_net.h"

namespace quor::testing {

struct Pumped {
  std::string in;
  Error end = Error::Ok;  // Eof, an error, or Ok when `want` bytes arrived first
  size_t largestWrite = 0;
};

inline Pumped pump(EventLoop& loop, Stream& s, const std::string& out, size_t want, int timeoutMs = 10000) {
  Pumped p;
  size_t sent = 0;
  bool over = false;
  auto interest = [&] {
    return Event::Readable | ((sent < out.size() || (s.pending() & Event::Writable)) ? Event::Writable : 0);
  };
  std::function<void()> step = [&] {
    if (over) return;
    while (sent < out.size()) {
      IoResult w = s.write(out.data() + sent, out.size() - sent);
      if (w.error == Error::Again) break;
      if (w.error != Error::Ok) {
        p.end = w.error;
        over = true;
        return;
      }
      p.largestWrite = std::max<size_t>(p.largestWrite, w.bytes);
      sent += w.bytes;
    }
    s.flush();
    char buf[65536];
    while (p.in.size() < want) {
      IoResult r = s.read(buf, sizeof(buf));
      if (r.error == Error::Again) break;
      if (r.error != Error::Ok) {
        p.end = r.error;
        over = true;
        return;
      }
      p.in.append(buf, r.bytes);
    }
    if (p.in.size() >= want && sent == out.size()) over = true;
  };
  if (s.isVirtual()) {
    s.setReadyCallback([&](uint32_t) {
      step();
      if (!over) s.setInterest(interest());
    });
    s.setInterest(interest());
  } else {
    loop.watch(s.pollHandle(), interest(), [&](Socket, uint32_t) {
      step();
      if (!over) loop.modify(s.pollHandle(), interest());
    });
  }
  loop.addTimer(0, [&] { step(); });
  runUntil(loop, [&] { return over; }, timeoutMs);
  if (s.isVirtual()) {
    s.setInterest(0);
    s.setReadyCallback({});
  } else {
    loop.unwatch(s.pollHandle());
  }
  return p;
}

}  // namespace quor::testing

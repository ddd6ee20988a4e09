// What the look-up worker of a ProcessCache does in one pass of its own.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "core/event_loop.h"
#include "dispatch/process_cache.h"
#include "support/live_net.h"

namespace quor::testing {

// The exact queries the worker makes in a pass of its own after those it is
// busy with: a look-up of no connection, which costs one query itself.
inline uint64_t queriesOfNextPass(EventLoop& loop, ProcessCache& cache) {
  auto probe = [&] {
    bool done = false;
    cache.lookup(Endpoint::fromIp("127.0.0.1", 1, false), Endpoint::fromIp("127.0.0.1", 2, false),
                 [&](std::optional<ProcessInfo>, uint64_t) { done = true; });
    EXPECT_TRUE(runUntil(loop, [&] { return done; }, 5000));
  };
  probe();  // its pass is the first to see what was set before it
  const uint64_t before = cache.socketQueries();
  probe();
  return cache.socketQueries() - before;
}

}  // namespace quor::testing

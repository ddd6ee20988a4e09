#include "core/random.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <vector>

#include "core/config_diagnostics.h"
#include "core/log.h"

namespace quor {
namespace {

TEST(FillRandom, FillsTheWholeViewWithFreshBytes) {
  std::vector<uint8_t> a(4096, 0), b(4096, 0);
  fillRandom(a);
  fillRandom(b);
  EXPECT_NE(a, b);
  // Every 256-byte stretch got bytes, including the end of the view.
  for (size_t off = 0; off < a.size(); off += 256) {
    EXPECT_TRUE(std::any_of(a.begin() + off, a.begin() + off + 256, [](uint8_t x) { return x != 0; })) << off;
  }
  fillRandom({});  // an empty view is fine
}

TEST(FillRandomDeathTest, FailingGeneratorEndsTheProcessWithALogLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [] {
    // The log goes to stdout; mirror it to stderr where the check looks.
    setLogTap([](LogLevel, std::string_view line) { fprintf(stderr, "%.*s\n", int(line.size()), line.data()); });
    setRandomSourceForTest([](uint8_t* buf, size_t len) {
      std::fill(buf, buf + len, uint8_t{0});
      return -2;
    });
    ConfigDiagnostics collecting;  // must not swallow the line
    std::vector<uint8_t> key(32, 0xAA);
    fillRandom(key);
    fprintf(stderr, "returned with %02x\n", key[0]);  // never reached
  };
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGABRT), "secure random generator failed, aborting");
}

}  // namespace
}  // namespace quor

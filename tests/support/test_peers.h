// Test peers built outside the checkout by scripts/build-peers.sh, which
// writes their paths to <build>/test-peers.env as KEY=VALUE lines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace quor::test {

// The value of KEY, or "" when the peers were never built.
inline std::string testPeer(const std::string& key) {
  std::ifstream in(std::string(QUOR_BINARY_DIR) + "/test-peers.env");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  }
  return "";
}

}  // namespace quor::test

// Binds VAR to the peer KEY. Without it a CI run fails; a developer's run
// that has not built the peers skips, saying how to build them.
#define QUOR_REQUIRE_PEER(var, key)                                               \
  const std::string var = ::quor::test::testPeer(key);                         \
  if (var.empty()) {                                                              \
    if (std::getenv("CI") != nullptr) FAIL() << "test peer '" key "' missing";   \
    GTEST_SKIP() << "test peer '" key "' not built: run scripts/build-peers.sh"; \
  }

// The per-test state a run owns for its NAT and transfer tests.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/dialer.h"
#include "core/endpoint.h"
#include "core/stream.h"
#include "diag/stun_codec.h"

namespace quor::diag {

struct NatState {
  uint64_t serverIndex = 0;
  std::optional<Endpoint> fallbackMapped;
  Endpoint server;
  std::optional<Endpoint> otherAddress;
  std::optional<Endpoint> mapped1, mapped2;
  int test = 0;
  StunTransactionId transactionId{};
  Endpoint destination;
  bool changeIp = false, changePort = false;
  uint64_t resendTimer = 0, deadlineTimer = 0;
  std::mt19937 random{std::random_device{}()};
};

struct XferLane {
  uint64_t quota = 0;
  uint64_t leftover = 0;
  StreamPtr stream;
  bool isVirtual = false;
  bool watched = false;
  std::string request;
  uint64_t written = 0;
  uint64_t bodySent = 0;
  std::string header;
  bool headerDone = false;
  int32_t status = 0;
  int64_t contentLength = -1;
  uint64_t received = 0;
  bool done = false;
};

struct XferState {
  bool upload = false;
  std::string url;
  std::string host, path;
  uint16_t port = 0;
  Dialer* dialer = nullptr;
  uint64_t total = 0;
  uint32_t durationMs = 0;
  std::vector<XferLane> lanes;
  uint64_t transferred = 0;
  uint64_t startedAtUs = 0;
  uint64_t progressTimer = 0, secondTimer = 0, durationTimer = 0;
  uint32_t seconds = 0;
  uint64_t intervalBase = 0;
  std::vector<uint64_t> perSecond;
  uint64_t lastProgressBytes = 0;
  uint64_t lastProgressAtMs = 0;
  bool statusLogged = false;  // "HTTP {} received" goes out once
};

}  // namespace quor::diag

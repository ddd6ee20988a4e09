// One DNS-over-TCP connection answered locally only (fake IP or local PTR):
// the first query gets its reply, then the connection ends. A query that
// cannot be answered here closes the connection so the client falls back.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/endpoint.h"
#include "core/event_loop.h"
#include "core/stream.h"

namespace quor {

class FakeIpPool;
class DnsQueryLog;

class DnsTcpHijack {
 public:
  using Done = std::function<void(DnsTcpHijack*)>;
  // A client that sends no complete query this long after connecting is
  // closed (BIND and Unbound wait 30 s for a first query; one local query
  // needs far less).
  static constexpr uint32_t kQueryDeadlineMs = 10000;

  DnsTcpHijack(EventLoop& loop, StreamPtr stream, FakeIpPool* pool, Done done);
  ~DnsTcpHijack();
  DnsTcpHijack(const DnsTcpHijack&) = delete;
  DnsTcpHijack& operator=(const DnsTcpHijack&) = delete;

  void setQueryLog(DnsQueryLog* log, Endpoint client) {
    queryLog_ = log;
    client_ = std::move(client);
  }
  Error start();

 private:
  void onEvent(uint32_t events);
  void onReadable();
  void flush();
  void finish();

  EventLoop& loop_;
  StreamPtr stream_;
  FakeIpPool* pool_;
  Done done_;
  DnsQueryLog* queryLog_ = nullptr;
  Endpoint client_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  size_t written_ = 0;
  bool finished_ = false;
  bool watched_ = false;
  uint64_t doneTimer_ = 0;
  uint64_t deadlineTimer_ = 0;
};

}  // namespace quor

// The line sink and measurement record of one diagnostics run, shared by
// the run and the trace dialers of the outbound built for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/endpoint.h"
#include "diag/diag_types.h"

namespace quor::diag {

class Context {
 public:
  Context(std::string runId, LineSink sink) : runId(std::move(runId)), sink_(std::move(sink)) {}

  // Stamps and delivers the line; dropped once the run has finished.
  void emit(Line line);
  void log(const char* level, std::string text);
  void logProgress(std::string text, uint64_t bytes, uint64_t bps);
  void logInterval(std::string text, uint64_t bytes, uint64_t bps, uint32_t from, uint32_t to,
                   uint64_t intervalBytes);

  std::optional<uint32_t> resolveMs;
  std::optional<uint32_t> connectMs;
  std::optional<uint32_t> handshakeMs;
  std::string address;  // peer of the last traced TCP connection
  std::string iface;    // adapter owning that connection's local address
  uint64_t connectedAtUs = 0;
  std::string failure;  // the first failed step, as one sentence
  std::string runId;
  bool finished = false;

 private:
  LineSink sink_;
};

uint64_t monotonicUs();
// Milliseconds since t0 (monotonic microseconds).
double elapsedMsSince(uint64_t t0Us);
// The first IPv4 answer, else the first one; null for none.
const Endpoint* preferIpv4(const std::vector<Endpoint>& answers);
// An address endpoint for an IP literal, else a host-name one.
Endpoint endpointForHost(const std::string& host, uint16_t port);
// "host:port", "[v6]:port" or a bare host with defaultPort; none when malformed.
std::optional<Endpoint> parseHostPort(std::string_view text, uint16_t defaultPort);

}  // namespace quor::diag

// Status codes, results and readiness bits shared by every subsystem.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor {

enum class Error : int32_t {
  Ok = 0,
  Again = 1,
  Eof = 2,
  Closed = 3,
  Proto = 4,
  Mem = 5,
  Io = 6,
  Timeout = 7,
  Config = 8,
  Route = 9,
  Rejected = 10,
  BodyTooLarge = 11,
  // The peer's host answered that nothing listens there (ICMP port
  // unreachable on a connected socket).
  Refused = 12,
};

std::string_view errorName(Error e);

// Byte count plus status of one stream or datagram read or write.
struct IoResult {
  uint64_t bytes = 0;
  Error error = Error::Ok;

  static IoResult ok(uint64_t n) { return {n, Error::Ok}; }
  static IoResult fail(Error e) { return {0, e}; }
  bool isOk() const { return error == Error::Ok; }
};

// Readiness / interest bit set.
namespace Event {
constexpr uint32_t Readable = 1;
constexpr uint32_t Writable = 2;
// Reported with Readable or Writable, never asked for: the socket has an
// error or hang-up pending (a connect that failed, a reset).
constexpr uint32_t Failed = 4;
}  // namespace Event

}  // namespace quor

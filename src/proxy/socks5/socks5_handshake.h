// The client side of a SOCKS5 exchange (RFC 1928 with RFC 1929
// username/password): greeting, optional authentication, then one request
// (CONNECT or UDP ASSOCIATE). Reads exactly the replies, never past them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/endpoint.h"
#include "core/stream.h"
#include "proxy/credentials.h"
#include "proxy/stream_handshake.h"

namespace quor {

class Socks5Handshake final : public StreamHandshake {
 public:
  enum class State { Greeting, MethodReply, AuthRequest, AuthReply, Request, Reply, Done };
  static constexpr uint8_t kConnect = 1;
  static constexpr uint8_t kUdpAssociate = 3;

  Socks5Handshake(Stream& stream, Endpoint target, uint8_t command, Credentials credentials);

  Error step() override;
  uint32_t interest() const override;
  // BND.ADDR and BND.PORT of the final reply; valid once step answered Ok.
  const Endpoint& bound() const { return bound_; }
  State state() const { return state_; }

 private:
  Error flushOut();
  Error readExact(size_t n);

  Stream& stream_;
  Endpoint target_;
  uint8_t command_;
  Credentials credentials_;
  State state_ = State::Greeting;
  std::vector<uint8_t> out_;
  uint64_t sent_ = 0;
  std::vector<uint8_t> in_;
  uint64_t need_ = 0;
  Endpoint bound_;
};

// REP of a failed request to an Error.
Error socks5ReplyError(uint8_t rep);

}  // namespace quor

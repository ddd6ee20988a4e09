// HTTP obfuscation of Snell versions 4 and 5: the first upstream bytes go
// behind a WebSocket-style GET request, and the server's response head is
// skipped before anything is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/wrapped_stream.h"
#include "tunnel/snell/snell_config.h"

namespace quor {

class SnellObfsHttpStream final : public WrappedStream {
 public:
  static constexpr size_t kHeadReadSize = 4096;

  SnellObfsHttpStream(StreamPtr inner, std::string host);

  IoResult read(void* buf, size_t len) override;
  IoResult write(const void* data, size_t len) override;
  Error shutdownWrite() override;
  Error flush() override;
  uint32_t pending() const override;
  void setInterest(uint32_t events) override;

 private:
  // Ok when all own output is written, else Again or the error.
  Error pushOut();

  std::string host_;
  std::vector<uint8_t> out_;
  size_t outSent_ = 0;
  bool requestSent_ = false;
  bool responseSeen_ = false;
  int matched_ = 0;
  std::vector<uint8_t> leftover_;
  size_t leftoverRead_ = 0;
};

namespace snell {

// The default Host of the obfuscation request when obfs-host is empty.
inline constexpr const char* kDefaultObfsHost = "www.bing.com";

// The process-wide identity every obfuscated connection shows: made once
// from random bytes on first use.
struct ObfsIdentity {
  std::string userAgent;
  std::string webSocketKey;
};
const ObfsIdentity& obfsIdentity();

// The stream wrapped when cfg.obfs is on, else the stream itself.
StreamPtr wrapObfs(StreamPtr stream, const SnellConfig& cfg);

}  // namespace snell
}  // namespace quor

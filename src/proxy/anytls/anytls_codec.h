// AnyTLS's bytes: the frame (command, stream id, length, data), the
// authentication preamble and the settings text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/anytls/anytls_padding.h"

namespace quor::anytls {

enum class Cmd : uint8_t {
  Waste = 0,
  Open = 1,
  Data = 2,
  Fin = 3,
  Settings = 4,
  Alert = 5,
  PaddingUpdate = 6,
  OpenResult = 7,
  HeartbeatRequest = 8,
  HeartbeatReply = 9,
  ServerSettings = 10,  // a version-2 server's answer to our settings
};

constexpr size_t kFrameHeader = 7;
constexpr size_t kMaxFrameData = 65535;
constexpr std::string_view kClientName = "quor/0.1";

struct Frame {
  uint8_t cmd = 0;
  uint32_t streamId = 0;
  std::span<const uint8_t> data;
};

// data must be at most kMaxFrameData bytes.
void appendFrame(std::vector<uint8_t>& out, Cmd cmd, uint32_t streamId, std::span<const uint8_t> data = {});
// 7 + data length when a whole frame is at the front, else 0.
size_t parseFrame(std::span<const uint8_t> in, Frame& out);

// SHA-256 of the password, the padding length and that many zero bytes.
std::vector<uint8_t> buildAuth(std::string_view password, const PaddingScheme& scheme, uint64_t& rng);
std::string buildSettings(const PaddingScheme& scheme);

// Text from the server made fit for one log line: escaped and cut.
std::string serverText(std::span<const uint8_t> data);

}  // namespace quor::anytls

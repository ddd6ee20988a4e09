// First-bytes parsers: the TLS server name or HTTP Host of a client's first
// bytes, and a short protocol label for the first payload of a flow.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quor {

namespace sniff {
enum class Proto : int32_t { None = 0, Tls = 1, Http = 2 };
}

struct SniffResult {
  int32_t status = 0;  // 0 need more bytes, 1 no host, 2 host found
  sniff::Proto proto = sniff::Proto::None;
  std::string host;
};

SniffResult sniffHost(std::span<const uint8_t> bytes);
SniffResult sniffTls(std::span<const uint8_t> bytes);
SniffResult sniffHttp(std::span<const uint8_t> bytes);
bool isValidSniHost(std::string_view name);

// "tls", "http", "quic", "stun", "dns" or empty.
std::string_view classifyPayload(std::span<const uint8_t> bytes, bool isUdp, uint16_t port);

}  // namespace quor

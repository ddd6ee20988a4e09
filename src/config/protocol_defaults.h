// Defaults of the protocol settings records that [Proxy] entries fill: the
// records live with their protocols, their default constructors take these.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor::protocol_defaults {

// Hysteria2
constexpr uint16_t kHy2Port = 443;
constexpr std::string_view kHy2Alpn = "h3";
constexpr uint32_t kHy2HopIntervalMs = 30000;
constexpr bool kHy2Udp = true;
constexpr uint32_t kHy2StreamWindow = 2097152;
constexpr uint32_t kHy2ConnectionWindow = 8388608;
constexpr uint32_t kHy2MaxUniStreams = 8;
constexpr uint32_t kHy2IdleTimeoutMs = 30000;
constexpr uint32_t kHy2HandshakeTimeoutMs = 10000;
constexpr uint32_t kHy2KeepAliveMs = 15000;

// Fenk: key-schedule domain-separation labels; client and server must agree.
constexpr std::string_view kFenkTcpCarrierLabel = "quor/fenk-tcp-v1";
constexpr std::string_view kFenkTlsNoiseCarrierLabel = "quor/fenk-tls-noise-v1";
constexpr bool kFenkFastOpen = true;
static_assert(kFenkTcpCarrierLabel.size() == 16);
static_assert(kFenkTlsNoiseCarrierLabel.size() == 22);

// Snell: version 0 and everything else empty or zero, i.e. value-initialised.

}  // namespace quor::protocol_defaults
